#include "praxle/discovery/tailscale.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::discovery {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempDir;

const std::vector<std::string> kStatusArgs{"status", "--json"};

// The fake found as "tailscale" on a PATH of its own, after two candidates that do not exist.
struct FakeTailscale {
    TempDir dir{"praxle-tailscale"};
    ScopedEnv env;
    TailscaleOptions options;

    explicit FakeTailscale(std::string mode = "ok") {
        std::filesystem::create_directory(dir / "bin");
        std::filesystem::create_symlink(PRAXLE_FAKE_TAILSCALE, dir / "bin" / "tailscale");
        env.set("FAKE_TAILSCALE_MODE", mode);
        env.set("FAKE_TAILSCALE_LOG", (dir / "runs.log").string());
        env.unset("FAKE_TAILSCALE_STATUS");
        options.candidates = {"/nonexistent/praxle/tailscale", "tailscale"};
        options.path_value = (dir / "bin").string();
    }
    void status(const json& document) {
        test_support::write_file(dir / "status.json", document.dump());
        env.set("FAKE_TAILSCALE_STATUS", (dir / "status.json").string());
    }
    std::string runs() const {
        std::error_code ec;
        return std::filesystem::exists(dir / "runs.log", ec)
                   ? test_support::read_file(dir / "runs.log")
                   : std::string();
    }
};

TEST(TailscaleCli, NoCandidateIsNotInstalled) {
    TailscaleOptions options;
    options.candidates = {"/nonexistent/praxle/tailscale", "praxle-no-such-tailscale"};
    options.path_value = "/nonexistent/praxle";
    auto run = run_tailscale_cli(kStatusArgs, options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, TailscaleCliError::Kind::NotInstalled);
    auto self = read_tailscale_self(options);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error(), "Tailscale is not installed");
}

TEST(TailscaleCli, ReadsTheDocumentWhateverTheExitStatus) {
    for (std::string mode : {"ok", "exit1"}) {
        FakeTailscale fake(mode);
        auto run = run_tailscale_cli(kStatusArgs, fake.options);
        ASSERT_TRUE(run) << mode << ": " << run.error().text;
        EXPECT_EQ((*run)["BackendState"], "Running");
        EXPECT_EQ(fake.runs(), "status --json [TAILSCALE_BE_CLI=1]\n");
    }
}

TEST(TailscaleCli, FailureTexts) {
    struct Case {
        std::string mode;
        std::string text;
    };
    const std::vector<Case> cases{
        {"stderr", "failed to connect to local tailscaled; it doesn't appear to be running"},
        {"empty", "unreadable output"},
    };
    for (const Case& c : cases) {
        FakeTailscale fake(c.mode);
        auto run = run_tailscale_cli(kStatusArgs, fake.options);
        ASSERT_FALSE(run) << c.mode;
        EXPECT_EQ(run.error(), (TailscaleCliError{TailscaleCliError::Kind::Failed, c.text}));
        EXPECT_EQ(read_tailscale_self(fake.options).error(), c.text);
    }
    // Not JSON on standard output, nothing on standard error: its first line.
    FakeTailscale fake;
    test_support::write_file(fake.dir / "status.json", "\n  Logged out.  \nmore\n");
    fake.env.set("FAKE_TAILSCALE_STATUS", (fake.dir / "status.json").string());
    EXPECT_EQ(run_tailscale_cli(kStatusArgs, fake.options).error().text, "Logged out.");
}

// Output nested past the reader's limit, or longer than it reads, is refused with a short text
// (a line of it cut to 500 characters) and leaves nothing to recurse on.
TEST(TailscaleCli, NestedOrHugeOutputIsRefused) {
    struct Case {
        std::string name;
        std::string output;
        std::string text;
    };
    const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string object = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += R"({"Self":)";
        return text + "1" + std::string(100'000, '}');
    }();
    const std::vector<Case> cases{
        {"nested arrays", nested, std::string(500, '[') + "…"},
        {"nested objects", object, object.substr(0, 500) + "…"},
        {"huge", "{\"Peer\":\"" + std::string(17u << 20, 'x') + "\"}",
         "the output is larger than 16 MiB"},
        {"long line", std::string(100'000, 'y'), std::string(500, 'y') + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTailscale fake;
        test_support::write_file(fake.dir / "status.json", c.output);
        fake.env.set("FAKE_TAILSCALE_STATUS", (fake.dir / "status.json").string());
        auto run = run_tailscale_cli(kStatusArgs, fake.options);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().kind, TailscaleCliError::Kind::Failed);
        EXPECT_TRUE(run.error().text == c.text) << run.error().text.substr(0, 80);
    }
    // The same reader without the program: standard error's line comes first.
    auto read = read_tailscale_output(nested, "\n  not logged in\n");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "not logged in");
    auto deep_enough = read_tailscale_output(std::string(128, '[') + std::string(128, ']'), "");
    EXPECT_TRUE(deep_enough);
}

TEST(TailscaleCli, HangingProgramIsEndedAtTheDeadline) {
    FakeTailscale fake("hang");
    auto started = std::chrono::steady_clock::now();
    auto run = run_tailscale_cli(kStatusArgs, fake.options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, "tailscale status timed out");
    EXPECT_GE(took, kTailscaleDeadline);
}

TEST(TailscaleSelf, ReadsTheStatus) {
    FakeTailscale fake;
    auto self = read_tailscale_self(fake.options);
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(self->address.text(), "100.101.102.103");
    EXPECT_EQ(self->user_id, 4242u);
    EXPECT_EQ(self->dns_name, "workstation.tail1234.ts.net");
}

TEST(TailscaleSelf, StatusTexts) {
    auto running = [](json self, json extra = json::object()) {
        json doc = {{"BackendState", "Running"}, {"Self", std::move(self)}};
        doc.update(extra);
        return doc;
    };
    const json ips = json::array({"fd7a:115c:a1e0::9", "100.64.0.9"});
    struct Case {
        json status;
        std::string failure;  // empty: reads
        std::string address = {};
        std::optional<std::string> dns = std::nullopt;
    };
    const std::vector<Case> cases{
        {{{"BackendState", "Stopped"}}, "Tailscale is not connected (Stopped)"},
        {json::object(), "Tailscale is not connected (Unknown)"},
        {{{"BackendState", 3}}, "Tailscale is not connected (Unknown)"},
        {json::array(), "Tailscale is not connected (Unknown)"},
        {running(json::object()), "Tailscale gave this computer no address"},
        {running({{"TailscaleIPs", {"x", 7, "100.64"}}}),
         "Tailscale gave this computer no address"},
        {running({{"TailscaleIPs", ips}}), "Tailscale gave no user for this computer"},
        {running({{"TailscaleIPs", ips}, {"UserID", -1}}),
         "Tailscale gave no user for this computer"},
        {running({{"TailscaleIPs", ips}, {"UserID", 1.5}}),
         "Tailscale gave no user for this computer"},
        {running({{"TailscaleIPs", ips}, {"UserID", "7"}}),
         "Tailscale gave no user for this computer"},
        {running({{"TailscaleIPs", ips}, {"UserID", 0}}), "", "100.64.0.9"},
        {running({{"TailscaleIPs", {"fd7a:115c:a1e0::9", "fd7a:115c:a1e0::a"}}, {"UserID", 1}}), "",
         "fd7a:115c:a1e0::9"},
        {running({{"TailscaleIPs", ips}, {"UserID", 1}, {"DNSName", "box.ts.net..."}}), "",
         "100.64.0.9", "box.ts.net"},
        {running({{"TailscaleIPs", ips}, {"UserID", 1}, {"DNSName", "..."}}), "", "100.64.0.9"},
        {running({{"TailscaleIPs", ips}, {"UserID", 1}, {"DNSName", "box.ts.net."}},
                 {{"CurrentTailnet", {{"MagicDNSEnabled", false}}}}),
         "", "100.64.0.9"},
        {running({{"TailscaleIPs", ips}, {"UserID", 1}, {"DNSName", "box.ts.net."}},
                 {{"CurrentTailnet", {{"MagicDNSEnabled", "no"}}}}),
         "", "100.64.0.9", "box.ts.net"},
    };
    for (const Case& c : cases) {
        auto self = tailscale_self_from_status(c.status);
        if (!c.failure.empty()) {
            ASSERT_FALSE(self) << c.status.dump();
            EXPECT_EQ(self.error(), c.failure) << c.status.dump();
            continue;
        }
        ASSERT_TRUE(self) << c.status.dump() << ": " << self.error();
        EXPECT_EQ(self->address.text(), c.address) << c.status.dump();
        EXPECT_EQ(self->dns_name, c.dns) << c.status.dump();
    }
    EXPECT_EQ(trim_trailing_dots("a.b.."), "a.b");
    EXPECT_EQ(trim_trailing_dots("..."), "");
}

}  // namespace
}  // namespace praxle::discovery
