// GitHub requests honour the environment's proxy; model-server requests never do.
#include <gtest/gtest.h>

#include "praxle/github/client.hpp"
#include "praxle/providers/http.hpp"
#include "praxle/test_support/fake_github_api.hpp"
#include "praxle/test_support/recording_proxy.hpp"
#include "praxle/test_support/scoped_env.hpp"

namespace praxle::github {
namespace {

using test_support::RecordingProxy;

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
    ASSERT_EQ(transfer.wait_head(deadline_after(test_support::kHangBound)),
              providers::HttpTransfer::Wait::ready);
    EXPECT_EQ(transfer.status(), 401);
    EXPECT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(api.requests().size(), 2u);
}

}  // namespace
}  // namespace praxle::github
