// A Git server over HTTPS on loopback, for tests that install and update skill packs without
// the network: `git http-backend` behind a small TLS server, with a certificate authority made
// for this run. Bare repositories live in the root folder (tests make them, push to them and
// rewrite their history there directly); every request is appended to `requests.log` in the root
// as "METHOD /path?query", and what the backend writes on standard error to `backend-errors.log`.
//
//   praxle_git_https_serve --root DIR [--address 127.0.0.1] [--port 0]
//                          [--cert-name NAME] [--dns NAME]... [--ip ADDRESS]...
//
// It writes `ca.pem` (give it to git as GIT_SSL_CAINFO) and the server's key and certificate into
// the root, prints "port N" as its first line and serves until its standard input closes. The
// certificate is made for the names given (by default DNS:localhost and IP:127.0.0.1).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The request's query as it was sent.
std::string query_of(const httplib::Request& request) {
    std::size_t question = request.target.find('?');
    return question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

struct Options {
    fs::path root;
    std::string address = "127.0.0.1";
    int port = 0;
    std::string cert_name = "localhost";
    std::vector<std::string> dns;
    std::vector<std::string> ips;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "praxle_git_https_serve: " << message << "\n";
    std::exit(2);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr)
        die("cannot make a key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        die("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    return cert;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        die("cannot write " + path.string());
    if (cert != nullptr)
        PEM_write_X509(file, cert);
    if (key != nullptr)
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

void make_certificates(const Options& options) {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "Praxle test CA", nullptr);
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, options.cert_name, ca);
    std::string names;
    for (const std::string& dns : options.dns)
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : options.ips)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, ca, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
    add_extension(cert, ca, NID_subject_alt_name, names);
    add_extension(cert, ca, NID_authority_key_identifier, "keyid");
    X509_sign(cert, ca_key, EVP_sha256());

    write_pem(options.root / "ca.pem", ca, nullptr);
    write_pem(options.root / "server-cert.pem", cert, nullptr);
    write_pem(options.root / "server-key.pem", nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
}

struct CgiAnswer {
    int status = 500;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Runs git http-backend for one request.
CgiAnswer run_backend(const Options& options, const std::string& git,
                      const httplib::Request& request) {
    std::vector<std::string> env{
        "GIT_PROJECT_ROOT=" + options.root.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_NOSYSTEM=1",
        "HOME=" + options.root.string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + request.path,
        "QUERY_STRING=" + query_of(request),
        "CONTENT_TYPE=" + request.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(request.body.size()),
        "REMOTE_ADDR=" + request.remote_addr,
    };
    if (request.has_header("Git-Protocol"))
        env.push_back("GIT_PROTOCOL=" + request.get_header_value("Git-Protocol"));
    std::vector<char*> envp;
    for (std::string& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string errors = (options.root / "backend-errors.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::string program = git;
    std::string sub = "http-backend";
    char* argv[] = {program.data(), sub.data(), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, git.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return {};
    }
    std::thread writer([fd = in_pipe[1], &body = request.body] {
        std::size_t done = 0;
        while (done < body.size()) {
            ssize_t n = ::write(fd, body.data() + done, body.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::string output;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);

    CgiAnswer answer;
    answer.status = 200;
    std::size_t end = output.find("\r\n\r\n");
    std::size_t skip = 4;
    if (end == std::string::npos) {
        end = output.find("\n\n");
        skip = 2;
    }
    if (end == std::string::npos)
        return {};
    std::string head = output.substr(0, end);
    answer.body = output.substr(end + skip);
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t line_end = head.find('\n', start);
        std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "Status")
                answer.status = std::atoi(value.c_str());
            else
                answer.headers.emplace_back(name, value);
        }
        if (line_end == std::string::npos)
            break;
        start = line_end + 1;
    }
    return answer;
}

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--root")
            options.root = value();
        else if (arg == "--address")
            options.address = value();
        else if (arg == "--port")
            options.port = std::atoi(value().c_str());
        else if (arg == "--cert-name")
            options.cert_name = value();
        else if (arg == "--dns")
            options.dns.push_back(value());
        else if (arg == "--ip")
            options.ips.push_back(value());
        else
            die("unknown option " + arg);
    }
    if (options.root.empty())
        die("--root is required");
    if (options.dns.empty() && options.ips.empty()) {
        options.dns.push_back("localhost");
        options.ips.push_back("127.0.0.1");
    }
    return options;
}

std::string find_git() {
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= entries.size()) {
        std::size_t colon = entries.find(':', start);
        std::string dir =
            entries.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir.front() == '/' && ::access((dir + "/git").c_str(), X_OK) == 0)
            return dir + "/git";
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "/usr/bin/git";
}

}  // namespace

int main(int argc, char** argv) {
    Options options = read_options(argc, argv);
    fs::create_directories(options.root);
    make_certificates(options);
    const std::string git = find_git();

    httplib::SSLServer server((options.root / "server-cert.pem").c_str(),
                              (options.root / "server-key.pem").c_str());
    if (!server.is_valid())
        die("the TLS server could not be set up");
    std::mutex log_mutex;
    auto handle = [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(log_mutex);
            std::ofstream log(options.root / "requests.log", std::ios::app);
            std::string query = query_of(request);
            log << request.method << " " << request.path << (query.empty() ? "" : "?") << query
                << "\n";
        }
        CgiAnswer answer = run_backend(options, git, request);
        response.status = answer.status;
        std::string type = "application/octet-stream";
        for (auto& [name, value] : answer.headers) {
            if (name == "Content-Type")
                type = value;
            else if (name != "Content-Length")
                response.set_header(name, value);
        }
        response.set_content(answer.body, type);
    };
    server.Get(".*", handle);
    server.Post(".*", handle);

    int port = options.port;
    if (port == 0)
        port = server.bind_to_any_port(options.address);
    else if (!server.bind_to_port(options.address, port))
        port = -1;
    if (port <= 0)
        die("cannot listen on " + options.address);
    std::cout << "port " << port << std::endl;
    std::atomic<bool> listen_returned{false};
    std::thread serving([&] {
        server.listen_after_bind();
        listen_returned = true;
    });
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // stop() does nothing until the listening loop runs: a test that ends before this thread got
    // there would otherwise leave the server in accept() for ever (and the test waiting for it).
    while (!server.is_running() && !listen_returned)
        std::this_thread::yield();
    server.stop();
    serving.join();
    return 0;
}
