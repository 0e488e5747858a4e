#pragma once
// The loopback HTTPS Git server (the program praxle_git_https_serve) started for one test, with
// helpers that make and change its bare repositories directly. Git reaches it once GIT_SSL_CAINFO
// names ca_file(); `route_in_config` sends an address prefix to it through url.<base>.insteadOf,
// and `resolve_in_config` sends a host name to its address (for remotes that name a real host,
// such as https://github.com/ on port 443 of an address of its own in 127.0.0.0/8).
//
// The git helpers run the real git with this process's environment: put an IsolatedGitConfig in
// place first.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::test_support {

class GitHttpsServer {
  public:
    // Starts `program` serving the bare repositories of `root` (made when missing); `extra_args`
    // go to the program as they are (--dns, --ip, --cert-name, --address, --port). A server that
    // cannot listen stops the test unless `must_listen` is false; then `available()` says so.
    GitHttpsServer(const std::filesystem::path& program, const std::filesystem::path& root,
                   const std::vector<std::string>& extra_args = {}, bool must_listen = true);
    ~GitHttpsServer();
    GitHttpsServer(const GitHttpsServer&) = delete;
    GitHttpsServer& operator=(const GitHttpsServer&) = delete;

    bool available() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path ca_file() const { return root_ / "ca.pem"; }
    // "https://{address}:{port}/{path}".
    std::string url(std::string_view path) const;

    // The requests served so far, "METHOD /path?query" each.
    std::vector<std::string> requests() const;

    // A bare repository `name` (such as "pack.git") with one commit of `files` on "main".
    void add_repository(const std::string& name, const std::map<std::string, std::string>& files);
    // One more commit on "main" changing `files`.
    void push_commit(const std::string& name, const std::map<std::string, std::string>& files);
    // "main" replaced by a new history of one commit of `files` (a force push).
    void rewrite_history(const std::string& name, const std::map<std::string, std::string>& files);
    // The commit "main" points at.
    std::string head(const std::string& name) const;

    // Adds url.{url("")}.insteadOf = `prefix` to the global Git configuration.
    void route_in_config(const std::string& prefix) const;
    // Sets http.curloptResolve = {host}:{port}:{address} and http.sslCAInfo = ca_file() in the
    // global Git configuration.
    void resolve_in_config(const std::string& host) const;

  private:
    std::filesystem::path work_tree(const std::string& name) const;

    std::filesystem::path root_;
    std::string address_ = "127.0.0.1";
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace praxle::test_support
