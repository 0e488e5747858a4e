#pragma once
// Git's smart HTTP over TLS on loopback, for tests whose remotes name github.com: git
// http-backend serves the bare repositories below a root folder (every one exported, pushes
// allowed), on port 443 of an address of its own in 127.0.0.0/8, with a leaf certificate for
// DNS:github.com signed by a CA made for the server. Git reaches it through the test's global
// configuration: `configure_git_global` adds http.curloptResolve (github.com:443 to the address)
// and http.sslCAInfo, the user-level keys the Git runner leaves alone.
//
// Port 443 needs the right to bind it (the tests run as root here); `available()` says whether the
// server listens.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace praxle::test_support {

class HttpsGitServer {
  public:
    // `root`: the folder of the bare repositories ("octo/hello.git" below it); `work`: where the
    // certificates go.
    HttpsGitServer(std::filesystem::path root, const std::filesystem::path& work);
    ~HttpsGitServer();
    HttpsGitServer(const HttpsGitServer&) = delete;
    HttpsGitServer& operator=(const HttpsGitServer&) = delete;

    bool available() const { return listening_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& ca_file() const { return ca_; }

    // Adds the resolve mapping and the CA to the global Git configuration (GIT_CONFIG_GLOBAL).
    void configure_git_global() const;

  private:
    std::filesystem::path root_;
    std::filesystem::path ca_;
    std::string address_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    bool listening_ = false;
};

}  // namespace praxle::test_support
