// Commands that run without the user's approval while commands are kept inside the project run
// inside the kernel sandbox: what they may not write or read, what the model is told, and asking
// instead when the sandbox cannot be set up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

#ifdef PRAXLE_SANDBOX_HELPER
const platform::SandboxSupport& test_support_probe() {
    static const platform::SandboxSupport support =
        platform::probe_sandbox("/usr/bin/bwrap", PRAXLE_SANDBOX_HELPER);
    return support;
}
#endif

struct CommandSandbox : ::testing::Test {
    test_support::TempDir dir = test_support::outside_tmp_dir("praxle-command-sandbox");
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "ws";
    fs::path home = base / "home";
    test_support::ScopedEnv env;
    ToolContext context;
    ToolServices services;
    StopFlag stop = new_stop_flag();

    CommandSandbox() {
        fs::create_directories(root);
        fs::create_directories(base / "outside");
        write_file(home / ".ssh/id_rsa", "PRIVATE KEY TEXT\n");
        write_file(root / ".env", "TOKEN=secret-value\n");
        write_file(root / "Makefile", "all:\n\techo hi > ../outside/marker\n");
        env.set("HOME", home.string());
        context.root = root;
        context.confine_commands = true;
#ifdef PRAXLE_SANDBOX_HELPER
        services.sandbox_support = [] -> const platform::SandboxSupport& {
            return test_support_probe();
        };
#endif
    }

    // A planned command as the planner leaves it, prepared to run unasked.
    std::string run_unasked(std::string program, std::vector<std::string> args) {
        PlannedAction action;
        action.tool = Tool::RunCommand;
        action.payload = CommandPayload{std::move(program), std::move(args), root, 30};
        if (auto reason = prepare_unasked_run(services, context, action))
            return "asks: " + *reason;
        EXPECT_TRUE(std::get<CommandPayload>(action.payload).sandbox.has_value());
        auto outcome = execute_tool_call(services, context, action, stop);
        return outcome ? outcome->text : model_error_text(outcome.error());
    }
};

TEST_F(CommandSandbox, WritesOutsideAndSecretReadsAreStopped) {
#ifndef PRAXLE_SANDBOX_HELPER
    GTEST_SKIP() << "no sandbox helper in this build";
#else
    if (!test_support_probe().available())
        GTEST_SKIP() << test_support_probe().unavailable;
    run_unasked("make", {});
    EXPECT_FALSE(fs::exists(base / "outside/marker"));
    // Outside the temporary folder the rest of the file system is there, read-only.
    const fs::path marker = fs::path("/var/tmp") / ("praxle-sandbox-" + std::to_string(getpid()));
    write_file(root / "Makefile", "all:\n\techo hi > " + marker.string() + "\n");
    const std::string made = run_unasked("make", {});
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(made.ends_with(std::string(platform::kSandboxNote) + "\n") ||
                made.ends_with(platform::kSandboxNote))
        << made;
    const std::string key = run_unasked("cat", {(home / ".ssh/id_rsa").string()});
    EXPECT_EQ(key.find("PRIVATE KEY TEXT"), std::string::npos) << key;
    const std::string secret = run_unasked("cat", {".env"});
    EXPECT_EQ(secret.find("secret-value"), std::string::npos) << secret;

    // Harmless work inside the project is unchanged, and the temporary folder is private.
    write_file(root / "Makefile", "all:\n\techo built > out.txt\n\ttouch $$TMPDIR/x\n");
    const std::string built = run_unasked("make", {});
    EXPECT_TRUE(built.starts_with("exit code 0\n")) << built;
    EXPECT_EQ(read_file(root / "out.txt"), "built\n");
    EXPECT_EQ(built.find(platform::kSandboxNote), std::string::npos);
#endif
}

// A secret that appears just before a command, however it appears, is hidden from it: the
// protected places a workspace keeps between commands take in every change made before.
TEST_F(CommandSandbox, SecretsMadeJustBeforeACommandAreHiddenFromIt) {
#ifndef PRAXLE_SANDBOX_HELPER
    GTEST_SKIP() << "no sandbox helper in this build";
#else
    if (!test_support_probe().available())
        GTEST_SKIP() << test_support_probe().unavailable;
    write_file(root / "src/deep/er/main.c", "int main;");
    write_file(root / "docs/notes.txt", "plain notes");
    fs::create_directories(root / "flood");
    long queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    struct Case {
        const char* what;
        std::function<void()> change;  // leaves "hidden-secret-N" in `read`
        std::string read;
    };
    const std::vector<Case> cases = {
        {"a new secret deep down",
         [&] { write_file(root / "src/deep/er/.env", "hidden-secret-0"); }, "src/deep/er/.env"},
        {"a harmless file renamed to .env",
         [&] {
             write_file(root / "docs/draft.txt", "hidden-secret-1");
             fs::rename(root / "docs/draft.txt", root / "docs/.env");
         },
         "docs/.env"},
        {"a new folder with keys",
         [&] { write_file(root / "deploy/keys/id_ed25519", "hidden-secret-2"); },
         "deploy/keys/id_ed25519"},
        {"a folder of keys moved in from outside",
         [&] {
             write_file(base / "outside/kit/server.pem", "hidden-secret-3");
             fs::rename(base / "outside/kit", root / "src/kit");
         },
         "src/kit/server.pem"},
        {"a secret linked under a harmless name",
         [&] {
             write_file(root / "src/.env.prod", "hidden-secret-4");
             fs::create_hard_link(root / "src/.env.prod", root / "src/deep/readme.txt");
         },
         "src/deep/readme.txt"},
        {"a secret made after more changes than the kernel queues",
         [&] {
             for (long i = 0; i <= queue; ++i) {
                 const std::string name = (root / "flood" / std::to_string(i)).string();
                 ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             }
             write_file(root / "src/deep/credentials", "hidden-secret-5");
         },
         "src/deep/credentials"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // A command first, so that the workspace's protected places are kept.
        ASSERT_TRUE(run_unasked("cat", {"docs/notes.txt"}).starts_with("exit code 0\n"));
        cases[i].change();
        ASSERT_NE(read_file(root / cases[i].read).find("hidden-secret-" + std::to_string(i)),
                  std::string::npos);
        const std::string seen = run_unasked("cat", {cases[i].read});
        EXPECT_EQ(seen.find("hidden-secret-"), std::string::npos) << seen;
    }
#endif
}

// A secret that the repository starts to track after some command ran still shows inside as it
// is committed, not as the empty cover the command sees.
TEST_F(CommandSandbox, ASecretTrackedBetweenCommandsIsNotSeenAsChanged) {
#ifndef PRAXLE_SANDBOX_HELPER
    GTEST_SKIP() << "no sandbox helper in this build";
#else
    if (!test_support_probe().available())
        GTEST_SKIP() << test_support_probe().unavailable;
    test_support::IsolatedGitConfig git_config(base);
    const std::string in_root = "cd " + test_support::shell_quote(root.string()) +
                                " && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
                                "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com && ";
    write_file(root / "main.c", "int main;\n");
    ASSERT_EQ(test_support::run_command(in_root + "git init -q && git add main.c && git commit "
                                                  "-qm first")
                  .status,
              0);
    EXPECT_EQ(run_unasked("git", {"status", "--porcelain"}),
              "exit code 0\n--- stdout ---\n?? .env\n?? Makefile\n\n");
    ASSERT_EQ(
        test_support::run_command(in_root + "git add -f .env && git commit -qm secret").status, 0);
    EXPECT_EQ(run_unasked("git", {"status", "--porcelain"}),
              "exit code 0\n--- stdout ---\n?? Makefile\n\n");
#endif
}

TEST_F(CommandSandbox, TheAccountsOwnHomeIsEmptiedTooAndThePreviewSaysSandboxed) {
    static const platform::SandboxSupport works;  // available; never started here
    services.sandbox_support = [] -> const platform::SandboxSupport& { return works; };
    passwd* account = ::getpwuid(::geteuid());
    ASSERT_TRUE(account && account->pw_dir && account->pw_dir[0] == '/');
    const fs::path account_home = fs::path(account->pw_dir).lexically_normal();
    auto prepared = [&] {
        PlannedAction action;
        action.payload = CommandPayload{"make", {}, root, 30};
        action.preview = storage::CommandPreview{"make", {}, "", std::nullopt};
        EXPECT_EQ(prepare_unasked_run(services, context, action), std::nullopt);
        EXPECT_TRUE(std::get<storage::CommandPreview>(*action.preview).sandboxed);
        return std::get<CommandPayload>(action.payload).sandbox.value_or(platform::SandboxSpec{});
    };
    // HOME names another folder: both are emptied inside, the caches are HOME's.
    platform::SandboxSpec spec = prepared();
    EXPECT_EQ(spec.home, home);
    EXPECT_EQ(spec.other_homes, std::vector<fs::path>{account_home});
    // No HOME: the account's home is the one.
    env.unset("HOME");
    spec = prepared();
    EXPECT_EQ(spec.home, account_home);
}

TEST_F(CommandSandbox, WithoutASandboxTheCommandAsks) {
    static const platform::SandboxSupport none = [] {
        platform::SandboxSupport support;
        support.unavailable = "no user namespaces";
        return support;
    }();
    services.sandbox_support = [] -> const platform::SandboxSupport& { return none; };
    EXPECT_EQ(run_unasked("make", {}),
              "asks: this computer cannot keep commands inside the project (no user namespaces), "
              "so each command needs your approval");
    EXPECT_FALSE(fs::exists(base / "outside/marker"));
    context.confine_commands = false;
    PlannedAction action;
    action.payload = CommandPayload{"make", {}, root, 30};
    EXPECT_EQ(prepare_unasked_run(services, context, action), std::nullopt);
    EXPECT_FALSE(std::get<CommandPayload>(action.payload).sandbox);
}

}  // namespace
}  // namespace praxle::agent
