#include "praxle/base/web_url.hpp"

#include <gtest/gtest.h>

namespace praxle {
namespace {

TEST(WebUrlTest, ReadsHttpAndHttpsAndTellsOtherSchemesApart) {
    const struct {
        std::string_view in;
        std::string text;
        bool credentials;
    } read[] = {
        {"HTTPS://Skills.Example:443/a/./b/../Repo.GIT", "https://skills.example/a/Repo.GIT",
         false},
        {"https://h/a b?x y#f`g", "https://h/a%20b?x%20y#f%60g", false},
        {"https://user@h/r", "https://h/r", true},
        {"https://:pw@h/r", "https://h/r", true},
        {"https://@h/r", "https://h/r", false},
        {"http://[::FFFF:127.0.0.1]:8080", "http://[::ffff:7f00:1]:8080/", false},
    };
    for (const auto& c : read) {
        auto url = parse_web_url(c.in);
        ASSERT_TRUE(url) << c.in << ": " << url.error().text;
        EXPECT_EQ(url->text(), c.text);
        EXPECT_EQ(url->has_credentials, c.credentials) << c.in;
    }
    auto ssh = parse_web_url("SSH://git@h/r.git");
    ASSERT_FALSE(ssh);
    EXPECT_TRUE(ssh.error().other_scheme);
    EXPECT_EQ(ssh.error().text, "ssh");
    auto scp = parse_web_url("git@github.com:owner/repo.git");
    ASSERT_FALSE(scp);
    EXPECT_FALSE(scp.error().other_scheme);
    EXPECT_EQ(scp.error().text, "relative URL without a base");
    EXPECT_EQ(parse_web_url("https://h:99999/").error().text, "invalid port number");
}

}  // namespace
}  // namespace praxle
