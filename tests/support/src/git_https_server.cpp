#include "praxle/test_support/git_https_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "praxle/base/text.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

extern char** environ;

namespace praxle::test_support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "git https server: %s\n", message.c_str());
    std::abort();
}

void commit_all(const fs::path& work, const std::string& message) {
    git_in(work, {"add", "-A"});
    git_in(work, {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q",
                  "--allow-empty", "-m", message});
}

}  // namespace

GitHttpsServer::GitHttpsServer(const fs::path& program, const fs::path& root,
                               const std::vector<std::string>& extra_args, bool must_listen)
    : root_(root) {
    fs::create_directories(root_);
    for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
        if (extra_args[i] == "--address")
            address_ = extra_args[i + 1];
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        stop("no pipes");
    std::vector<std::string> args{program.string(), "--root", root_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        stop("cannot start " + program.string());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    std::string line = read_line(out[0], "port ");
    ::close(out[0]);
    if (line.empty()) {
        if (must_listen)
            stop("the server did not start");
        ::close(stdin_fd_);
        stdin_fd_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

GitHttpsServer::~GitHttpsServer() {
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string GitHttpsServer::url(std::string_view path) const {
    return "https://" + address_ + ":" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<std::string> GitHttpsServer::requests() const {
    const std::string text = read_file(root_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text))
        lines.emplace_back(line);
    return lines;
}

fs::path GitHttpsServer::work_tree(const std::string& name) const {
    return root_.parent_path() / (root_.filename().string() + "-work") / name;
}

void GitHttpsServer::add_repository(const std::string& name,
                                    const std::map<std::string, std::string>& files) {
    const fs::path bare = root_ / name;
    fs::create_directories(bare);
    git_in(bare, {"init", "-q", "--bare", "-b", "main"});
    const fs::path work = work_tree(name);
    fs::create_directories(work);
    git_in(work, {"init", "-q", "-b", "main"});
    for (const auto& [path, content] : files)
        write_file(work / path, content);
    commit_all(work, "first");
    git_in(work, {"remote", "add", "origin", bare.string()});
    git_in(work, {"push", "-q", "origin", "main"});
}

void GitHttpsServer::push_commit(const std::string& name,
                                 const std::map<std::string, std::string>& files) {
    const fs::path work = work_tree(name);
    for (const auto& [path, content] : files)
        write_file(work / path, content);
    commit_all(work, "change");
    git_in(work, {"push", "-q", "origin", "main"});
}

void GitHttpsServer::rewrite_history(const std::string& name,
                                     const std::map<std::string, std::string>& files) {
    const fs::path work = work_tree(name);
    git_in(work, {"checkout", "-q", "--orphan", "rewritten"});
    git_in(work, {"rm", "-rq", "--cached", "."});
    for (const auto& [path, content] : files)
        write_file(work / path, content);
    commit_all(work, "rewritten");
    git_in(work, {"branch", "-q", "-M", "main"});
    git_in(work, {"push", "-q", "--force", "origin", "main"});
}

std::string GitHttpsServer::head(const std::string& name) const {
    std::string out = git_in(root_ / name, {"rev-parse", "main"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

namespace {

std::string global_config() {
    const char* global = std::getenv("GIT_CONFIG_GLOBAL");
    if (global == nullptr)
        stop("GIT_CONFIG_GLOBAL is not set");
    return global;
}

}  // namespace

void GitHttpsServer::route_in_config(const std::string& prefix) const {
    git_in(root_,
           {"config", "--file", global_config(), "--add", "url." + url("") + ".insteadOf", prefix});
}

void GitHttpsServer::resolve_in_config(const std::string& host) const {
    const std::string global = global_config();
    git_in(root_, {"config", "--file", global, "http.curloptResolve",
                   host + ":" + std::to_string(port_) + ":" + address_});
    git_in(root_, {"config", "--file", global, "http.sslCAInfo", ca_file().string()});
}

}  // namespace praxle::test_support
