// GitHub requests honour the environment's proxy; model-server requests never do. The proxy
// here records each request and forwards it only to loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "praxle/github/client.hpp"
#include "praxle/providers/http.hpp"
#include "praxle/test_support/fake_github_api.hpp"
#include "praxle/test_support/scoped_env.hpp"

namespace praxle::github {
namespace {

using test_support::RawTcpServer;

// Forwards one absolute-form request ("GET http://127.x.y.z:port/path HTTP/1.1") to its loopback
// host and relays the whole answer (the upstream closes after it).
class RecordingProxy {
  public:
    RecordingProxy()
        : server_([this](RawTcpServer::Connection& connection) { serve(connection); }) {}

    std::string url() const { return server_.url(); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

  private:
    void serve(RawTcpServer::Connection& connection) {
        std::string request = connection.read_request();
        std::string line = request.substr(0, request.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(line);
        }
        constexpr std::string_view kPrefix = "http://127.";
        std::size_t at = line.find(' ');
        std::string target = line.substr(at + 1, line.rfind(' ') - at - 1);
        if (!target.starts_with(kPrefix)) {
            connection.send(
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string rest = target.substr(7);
        std::string host_port = rest.substr(0, rest.find('/'));
        std::string path = rest.substr(host_port.size());
        std::string host = host_port.substr(0, host_port.find(':'));
        int port = std::stoi(host_port.substr(host_port.find(':') + 1));
        std::string forwarded = line.substr(0, at + 1) + path + line.substr(line.rfind(' ')) +
                                request.substr(request.find("\r\n"));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        ::send(fd, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        connection.send(answer);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    RawTcpServer server_;
};

TEST(GithubProxyTest, GithubRequestsGoThroughTheProxyModelRequestsDoNot) {
    test_support::FakeGithubApi api(test_support::BindAddress{.keep_alive = false});
    RecordingProxy proxy;
    test_support::ScopedEnv env;
    env.set("http_proxy", proxy.url());
    env.unset("no_proxy");
    env.unset("NO_PROXY");

    GitHubClient client = new_github_client("ghp_fake_token", api.base());
    auto user = github_get(client, "/user");
    ASSERT_TRUE(user) << fmt_github_error(user.error());
    EXPECT_EQ((*user)["login"], "octocat");
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], "GET " + api.base() + "/user HTTP/1.1");

    // A model server's client turns proxies off whatever the environment says.
    providers::HttpClient model_client(providers::HttpSettings{});
    providers::HttpRequest request;
    request.url = api.base() + "/user";
    providers::HttpTransfer transfer(model_client, request, CancellationToken());
    ASSERT_EQ(transfer.wait_head(deadline_after(std::chrono::seconds(10))),
              providers::HttpTransfer::Wait::ready);
    EXPECT_EQ(transfer.status(), 401);
    EXPECT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(api.requests().size(), 2u);
}

}  // namespace
}  // namespace praxle::github
