#include "praxle/test_support/https_git_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "praxle/test_support/programs.hpp"

namespace praxle::test_support {
namespace {

namespace fs = std::filesystem;

// A CA and a leaf for DNS:github.com signed by it, made with the openssl program.
void make_certificates(const fs::path& dir) {
    const std::string d = shell_quote(dir.string());
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=praxle-test-ca 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=github.com 2>/dev/null"
        " && printf 'subjectAltName=DNS:github.com\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
        "-days 2 -extfile leaf.ext 2>/dev/null";
    run_command(script);
}

}  // namespace

HttpsGitServer::HttpsGitServer(fs::path root, const fs::path& work) : root_(std::move(root)) {
    fs::create_directories(work);
    make_certificates(work);
    ca_ = work / "ca.pem";
    server_ = std::make_unique<httplib::SSLServer>((work / "leaf.pem").c_str(),
                                                   (work / "leaf.key").c_str());
    if (!server_->is_valid())
        return;
    std::random_device random;
    address_ = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) +
               "." + std::to_string(2 + random() % 250);
    server_->set_payload_max_length(64 * 1024 * 1024);
    auto serve = [this, work](const httplib::Request& req, httplib::Response& res) {
        static std::atomic<int> counter{0};
        const fs::path body = work / ("body-" + std::to_string(++counter));
        std::ofstream(body, std::ios::binary) << req.body;
        std::string query;
        if (auto q = req.target.find('?'); q != std::string::npos)
            query = req.target.substr(q + 1);
        std::string command =
            "GIT_PROJECT_ROOT=" + shell_quote(root_.string()) + " GIT_HTTP_EXPORT_ALL=1" +
            " REQUEST_METHOD=" + shell_quote(req.method) + " PATH_INFO=" + shell_quote(req.path) +
            " QUERY_STRING=" + shell_quote(query) +
            " CONTENT_TYPE=" + shell_quote(req.get_header_value("Content-Type")) +
            " CONTENT_LENGTH=" + std::to_string(req.body.size()) +
            " HTTP_CONTENT_ENCODING=" + shell_quote(req.get_header_value("Content-Encoding")) +
            " GIT_PROTOCOL=" + shell_quote(req.get_header_value("Git-Protocol")) +
            " REMOTE_USER=test REMOTE_ADDR=127.0.0.1 git http-backend < " +
            shell_quote(body.string());
        CommandOutput out = run_command(command);
        fs::remove(body);
        std::size_t split = out.out.find("\r\n\r\n");
        std::size_t skip = 4;
        if (split == std::string::npos) {
            split = out.out.find("\n\n");
            skip = 2;
        }
        if (split == std::string::npos) {
            res.status = 500;
            return;
        }
        std::istringstream head(out.out.substr(0, split));
        std::string content_type = "application/octet-stream";
        res.status = 200;
        for (std::string line; std::getline(head, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "Status")
                res.status = std::stoi(value);
            else if (name == "Content-Type")
                content_type = value;
            else
                res.set_header(name, value);
        }
        res.set_content(out.out.substr(split + skip), content_type);
    };
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    if (!server_->bind_to_port(address_, 443))
        return;
    listening_ = true;
    // bind_to_port listens already: connections wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpsGitServer::~HttpsGitServer() {
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
}

void HttpsGitServer::configure_git_global() const {
    run_command("git config --global http.curloptResolve " +
                shell_quote("github.com:443:" + address_) +
                " && git config --global http.sslCAInfo " + shell_quote(ca_.string()));
}

}  // namespace praxle::test_support
