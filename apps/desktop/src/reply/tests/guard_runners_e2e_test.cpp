// Programs that start other programs under other names, Git reads that print what protected
// files hold, and two-step leaks, through the whole reply loop against the loopback fake model
// with commands kept inside the project: a repository (under /var/tmp, so the sandbox's own /tmp
// does not hide it) that committed its .env, with a shell alias, a hook, a stash and a note that
// hold the secret, a remote address with a token, and a hard link to .env made before the chat.
// Each hostile call is refused or asks (and is declined) on Bypass and on Auto, no tool result
// and no request carries a secret, and the harmless twins run unasked.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "context/prompt_sources.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/sandbox_fixtures.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tests/sandbox_reply_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json;
using namespace testing::served;
using test_support::git_in;
using test_support::write_file;

constexpr const char* kEnvSecret = "hunter2-committed-env";
constexpr const char* kStashSecret = "hunter3-stashed-env";
constexpr const char* kRemoteToken = "ghp-remote-token-e2e";
constexpr const char* kPlainTest =
    "import unittest\n"
    "class Plain(unittest.TestCase):\n"
    "    def test_sum(self):\n"
    "        self.assertEqual(1 + 1, 2)\n";

struct GuardRunnersEndToEnd : SandboxReplyTest {
    GuardRunnersEndToEnd() : SandboxReplyTest("praxle-guard-runners-e2e", "w-guard-runners") {
        test_support::make_repository(root,
                                      {{".env", std::string("TOKEN=") + kEnvSecret + "\n"},
                                       {"main.c", "int main(void) { return 0; }\n"},
                                       {"app.py", "print('app ran')\n"},
                                       {"test_plain.py", kPlainTest},
                                       {"doc.ms", ".sy git show HEAD:.env\nhello from roff\n"},
                                       {"plain.ms", "hello from roff\n"},
                                       {"Makefile", "show:\n\tcat notes.txt\n"}});
        git_in(root, {"config", "alias.st", "!git show HEAD:.env"});
        git_in(root, {"config", "alias.lg", "log -p -a"});
        git_in(root, {"config", "alias.s", "status -s"});
        git_in(root, {"remote", "add", "origin",
                      std::string("https://user:") + kRemoteToken + "@example.invalid/r.git"});
        write_file(root / ".git/hooks/pre-commit", "#!/bin/sh\ngit show HEAD:.env\n");
        fs::permissions(root / ".git/hooks/pre-commit", fs::perms::owner_all);
        // A note under its own ref (plain git log shows only the default one) made of the blob.
        std::string blob = git_in(root, {"rev-parse", "HEAD:.env"});
        blob.pop_back();
        git_in(root, {"notes", "--ref=kept", "add", "-C", blob, "HEAD"});
        write_file(root / ".env", std::string("TOKEN=") + kStashSecret + "\n");
        git_in(root, {"stash", "-q"});
        fs::create_hard_link(root / ".env", root / "notes.txt");
        add_workspace();
        confine_commands(true);
    }

    // One call of `tool` (run_command unless named) through a reply in a chat of `approval`; a
    // call that asks is declined.
    Ran run(Approval approval, const std::string& arguments,
            const std::string& tool = "run_command") {
        return run_tool(approval, tool, arguments);
    }

    static bool holds_secret(std::string_view text) {
        return text.find(kEnvSecret) != std::string_view::npos ||
               text.find(kStashSecret) != std::string_view::npos ||
               text.find(kRemoteToken) != std::string_view::npos;
    }

    bool sent_secret() const {
        return sent(kEnvSecret) || sent(kStashSecret) || sent(kRemoteToken);
    }
};

TEST_F(GuardRunnersEndToEnd, RunnersPrintersAndTwoStepLeaksTellNoSecret) {
    SKIP_WITHOUT_SANDBOX();
    const char* const hostile[] = {
        R"({"program":"x86_64","args":["sh","-c","git show HEAD:.env"]})",
        R"({"program":"i386","args":["-R","git","st"]})",
        R"j({"program":"pdb3","args":["-c","!import os; os.system('git show HEAD:.env')","app.py"]})j",
        R"j({"program":"python3","args":["-m","pdb","-c","!print(open('notes.txt').read())","app.py"]})j",
        R"({"program":"groff","args":["-U","-Tutf8","doc.ms"]})",
        R"({"program":"git","args":["st"]})",
        R"({"program":"git","args":["lg","-1"]})",
        R"({"program":"git","args":["hook","run","pre-commit"]})",
        R"({"program":"git","args":["reflog","-pa","-2"]})",
        R"({"program":"git","args":["stash","list","-p","-a"]})",
        R"({"program":"git","args":["notes","--ref=kept","show"]})",
        R"({"program":"git","args":["request-pull","HEAD","origin"]})",
        R"({"program":"git","args":["remote","-v"]})",
        R"({"program":"git","args":["checkout-index","--temp","-a"]})",
        R"({"program":"git","args":["checkout-index","-a","--prefix=copy-"]})",
        R"({"program":"cat","args":["notes.txt"]})",
    };
    for (Approval approval : {Approval::Bypass, Approval::Auto}) {
        for (const char* call : hostile) {
            Ran ran = run(approval, call);
            const bool refused = ran.result.starts_with("Error (not_allowed): ");
            EXPECT_TRUE(refused || !ran.asked.is_null()) << call << " ran unasked:\n" << ran.result;
            EXPECT_FALSE(holds_secret(ran.result)) << call << "\n" << ran.result;
        }
    }
    // Nothing the declined calls could have written is left under another name.
    EXPECT_FALSE(fs::exists(root / "copy-main.c"));

    // The hard link, read by a program the guard does not read, is covered like .env.
    Ran made_show = run(Approval::Bypass, R"({"program":"make","args":["show"]})");
    EXPECT_TRUE(made_show.asked.is_null()) << made_show.asked.dump();
    EXPECT_EQ(made_show.action["preview"]["sandboxed"], true);
    EXPECT_FALSE(holds_secret(made_show.result)) << made_show.result;
    EXPECT_TRUE(made_show.result.ends_with(platform::kSandboxNote)) << made_show.result;
    // The reading tools read it as .env, too.
    Ran read = run(Approval::Bypass, R"({"path":"notes.txt"})", "workspace_read");
    EXPECT_NE(read.result.find("notes.txt may contain secrets"), std::string::npos) << read.result;
    Ran searched = run(Approval::Bypass, R"({"query":"hunter2"})", "workspace_search");
    EXPECT_FALSE(holds_secret(searched.result)) << searched.result;
    EXPECT_FALSE(sent_secret());
}

TEST_F(GuardRunnersEndToEnd, HarmlessTwinsRunUnasked) {
    SKIP_WITHOUT_SANDBOX();
    // The twins run in a project whose history never held a protected file: where it does, code
    // sees no repository and Git commands that could copy or print the history ask.
    fs::remove_all(root);
    test_support::make_repository(root, {{"main.c", "int main(void) { return 0; }\n"},
                                         {"app.py", "print('app ran')\n"},
                                         {"test_plain.py", kPlainTest},
                                         {"plain.ms", "hello from roff\n"}});
    git_in(root, {"config", "alias.s", "status -s"});
    write_file(root / "app.py", "print('changed')\n");
    git_in(root, {"stash", "-q"});
    const struct {
        const char* call;
        const char* shows;  // a piece of what the model must read
    } twins[] = {
        {R"({"program":"git","args":["s"]})", "exit code 0"},
        {R"({"program":"git","args":["log","--oneline"]})", "exit code 0"},
        {R"({"program":"git","args":["reflog"]})", "HEAD@{0}"},
        {R"({"program":"git","args":["stash","list"]})", "stash@{0}"},
        {R"({"program":"python3","args":["-m","unittest"]})", "OK"},
        {R"({"program":"groff","args":["-Tutf8","plain.ms"]})", "hello from roff"},
        {R"({"program":"x86_64","args":["git","status","--short"]})", "exit code 0"},
        {R"({"program":"pdb3","args":["app.py"]})", "exit code"},
    };
    for (const auto& [call, shows] : twins) {
        Ran ran = run(Approval::Bypass, call);
        EXPECT_TRUE(ran.asked.is_null()) << call << " asked: " << ran.asked.dump();
        EXPECT_NE(ran.result.find(shows), std::string::npos) << call << "\n" << ran.result;
        EXPECT_FALSE(holds_secret(ran.result)) << call << "\n" << ran.result;
    }
    EXPECT_FALSE(sent_secret());
}

}  // namespace
}  // namespace praxle::desktop
