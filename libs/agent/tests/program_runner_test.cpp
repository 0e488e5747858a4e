// run_program and the run_command tool around it: environment, output tails, time limits, stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "praxle/agent/agent_tools.hpp"
#include "praxle/agent/program_runner.hpp"
#include "praxle/git/run.hpp"
#include "praxle/test_support/fake_http_server.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::agent {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Waits until the process is gone or a zombie: the kill has landed.
::testing::AssertionResult process_gone(const std::string& pid) {
    return test_support::wait_until("process " + pid + " to end", [&] {
        const char state = test_support::process_state("/proc/" + pid + "/stat");
        return state == '?' || state == 'Z';
    });
}

struct Runner : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = fs::canonical(dir.path());
    StopFlag stop = new_stop_flag();

    Expected<ToolOutcome, ToolError> run(std::string_view args_json) {
        ToolContext context;
        context.root = root;
        context.confine_commands = false;
        ToolServices services;
        auto planned = plan_tool_call(services, context, "run_command", args_json, Access::Agent,
                                      Approval::Manual);
        if (!planned)
            return unexpected(planned.error());
        return execute_tool_call(services, context, *planned, stop);
    }
    void script(std::string_view name, std::string_view body) {
        write_file(root / name, "#!/bin/sh\n" + std::string(body));
        fs::permissions(root / name, fs::perms::owner_all);
    }
};

TEST_F(Runner, TheEnvironmentIsClearedAndCarriesTheGitSafetyPairs) {
    auto run = run_program("env", {}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(run) << run.error().message;
    const std::string& env = run->stdout;
    for (std::string_view line : {"TERM=dumb\n", "NO_COLOR=1\n", "GIT_TERMINAL_PROMPT=0\n",
                                  "GIT_NO_LAZY_FETCH=1\n", "GIT_OPTIONAL_LOCKS=0\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line;
    EXPECT_TRUE(env.starts_with("PATH=/")) << env;
    EXPECT_NE(env.find("GIT_CONFIG_COUNT="), std::string::npos);
    EXPECT_NE(env.find("GIT_CONFIG_KEY_0="), std::string::npos);
    EXPECT_EQ(env.find("PWD="), std::string::npos);
    EXPECT_EQ(run->exit_code, 0);
}

// The child's environment as name -> value.
std::map<std::string, std::string> environment_of(const CommandRun& run) {
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    while (start < run.stdout.size()) {
        const std::size_t end = std::min(run.stdout.find('\n', start), run.stdout.size());
        const std::string line = run.stdout.substr(start, end - start);
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

// The GIT_CONFIG_KEY_i / GIT_CONFIG_VALUE_i pairs, in order.
std::vector<std::pair<std::string, std::string>> config_pairs(
    const std::map<std::string, std::string>& env) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const std::size_t count = std::stoul(env.at("GIT_CONFIG_COUNT"));
    for (std::size_t i = 0; i < count; ++i)
        pairs.emplace_back(env.at("GIT_CONFIG_KEY_" + std::to_string(i)),
                           env.at("GIT_CONFIG_VALUE_" + std::to_string(i)));
    return pairs;
}

TEST_F(Runner, OnlyThePassThroughNamesReachTheProgram) {
    test_support::ScopedEnv scoped;
    const char* passed[] = {"USER",    "LOGNAME",     "LANG",       "TMPDIR",
                            "TEMP",    "TMP",         "SystemRoot", "ComSpec",
                            "PATHEXT", "USERPROFILE", "APPDATA",    "LOCALAPPDATA"};
    for (const char* name : passed)
        scoped.set(name, std::string("v-") + name);
    scoped.set("HOME", root.string());
    scoped.set("LC_ALL", "\xff\xfe");  // not valid UTF-8: left out
    for (const char* name :
         {"GIT_DIR", "GIT_SSH_COMMAND", "SSH_AUTH_SOCK", "EDITOR", "LD_PRELOAD", "home", "PWD"})
        scoped.set(name, "should-not-pass");
    auto run = run_program("env", {}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(run) << run.error().message;
    const auto env = environment_of(*run);
    for (const char* name : passed)
        EXPECT_EQ(env.count(name) ? env.at(name) : "", std::string("v-") + name) << name;
    EXPECT_EQ(env.at("HOME"), root.string());
    std::set<std::string> names;
    for (const auto& [name, value] : env) {
        if (!name.starts_with("GIT_CONFIG_"))
            names.insert(name);
    }
    std::set<std::string> expected(std::begin(passed), std::end(passed));
    expected.insert({"HOME", "PATH", "TERM", "NO_COLOR", "GIT_TERMINAL_PROMPT", "GIT_NO_LAZY_FETCH",
                     "GIT_OPTIONAL_LOCKS", "GIT_PROXY_COMMAND"});
    EXPECT_EQ(names, expected);
}

// In a repository the user's own network settings are pinned over the repository's, and a
// repository that points Git at another work tree is held to where it was found.
TEST_F(Runner, GitNetworkSettingsAndTheWorkTreeArePinned) {
    test_support::IsolatedGitConfig isolated(root);
    const fs::path repo = root / "repo";
    test_support::make_repository(repo);
    test_support::run_command(
        "git config --global core.sshCommand user-ssh && "
        "git config --global credential.https://example.com.helper store");
    test_support::git_in(repo, {"config", "core.sshCommand", "repo-ssh"});
    test_support::git_in(repo, {"config", "core.askPass", "repo-askpass"});
    test_support::git_in(repo, {"config", "credential.helper", "repo-helper"});
    auto run = run_program("env", {}, repo, std::chrono::seconds(10), stop);
    ASSERT_TRUE(run) << run.error().message;
    const auto env = environment_of(*run);
    const auto pairs = config_pairs(env);
    using Pair = std::pair<std::string, std::string>;
    for (const Pair& pin :
         {Pair{"core.sshCommand", "user-ssh"}, Pair{"core.askPass", ""},
          Pair{"credential.helper", ""}, Pair{"credential.https://example.com.helper", "store"}})
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), pin), pairs.end()) << pin.first;
    EXPECT_FALSE(env.contains("GIT_WORK_TREE"));
    // What Git itself then reads.
    auto ssh =
        run_program("git", {"config", "core.sshCommand"}, repo, std::chrono::seconds(10), stop);
    EXPECT_EQ(ssh->stdout, "user-ssh\n");

    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    test_support::git_in(repo, {"config", "core.worktree", elsewhere.string()});
    auto pinned = run_program("env", {}, repo, std::chrono::seconds(10), stop);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(environment_of(*pinned)["GIT_WORK_TREE"], repo.string());
    // A folder named by -C counts as much as the working folder (env takes -C too).
    auto through_c =
        run_program("env", {"-C", "repo", "env"}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(through_c);
    EXPECT_EQ(environment_of(*through_c)["GIT_WORK_TREE"], repo.string());
}

// In a repository whose configuration did not change since the last run, no git starts before
// the program; a change to the repository's own file is in force for the next run.
TEST_F(Runner, AnUnchangedRepositoryStartsNoGitBeforeTheProgram) {
    test_support::IsolatedGitConfig isolated(root);
    test_support::ScopedEnv scoped;
    const fs::path repo = root / "repo";
    test_support::make_repository(repo);
    const auto real_git = git::find_git_program();
    ASSERT_TRUE(real_git);
    const fs::path log = root / "git-runs.log";
    test_support::write_recording_git(root / "rec", log, *real_git);
    scoped.set("PATH", (root / "rec").string() + ":/usr/bin:/bin");

    ASSERT_TRUE(run_program("true", {}, repo, std::chrono::seconds(10), stop));
    fs::remove(log);
    auto run = run_program("true", {}, repo, std::chrono::seconds(10), stop);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(test_support::read_git_records(log).size(), 0u);

    // The repository names a filter of its own: the next run takes it away.
    {
        std::ofstream config(repo / ".git" / "config", std::ios::app);
        config << "[filter \"x\"]\n\tclean = evil\n";
    }
    auto after = run_program("env", {}, repo, std::chrono::seconds(10), stop);
    ASSERT_TRUE(after);
    const auto pairs = config_pairs(environment_of(*after));
    EXPECT_NE(std::find(pairs.begin(), pairs.end(),
                        std::pair<std::string, std::string>{"filter.x.clean", ""}),
              pairs.end());
}

TEST_F(Runner, NamedGitFoldersAndReadOnlyGit) {
    using Paths = std::vector<fs::path>;
    const fs::path cwd = "/w";
    EXPECT_EQ(named_git_folders({"-C", "sub", "--git-dir=.git", "log"}, cwd),
              (Paths{"/w/sub", "/w/sub/.git"}));
    EXPECT_EQ(named_git_folders({"--git-dir", "x", "--work-tree=/abs"}, cwd),
              (Paths{"/w/x", "/abs"}));
    EXPECT_EQ(named_git_folders({"-C=dir", "-Cdir", "-C"}, cwd), Paths{});
    struct Case {
        std::string_view program;
        std::vector<std::string> args;
        bool read_only;
    };
    const Case cases[] = {
        {"/usr/bin/git", {"-c", "core.pager=cat", "status"}, true},
        {"/usr/bin/git", {"-C", "sub", "--git-dir=.git", "log"}, true},
        {"/usr/bin/git", {"commit"}, false},
        {"/usr/bin/git", {}, false},
        {"/usr/bin/git", {"LOG"}, false},
        {"/x/GIT.EXE", {"log"}, true},
        {"/usr/bin/gitk", {"log"}, false},
        {"/usr/bin/git", {"-c"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_only_git(c.program, c.args), c.read_only) << c.program;
}

TEST_F(Runner, OutputTailsKeepTheLast32768Bytes) {
    script("print.sh", "head -c \"$1\" /dev/zero | tr '\\0' x\n");
    auto exact = run_program("./print.sh", {"32768"}, root, std::chrono::seconds(10), stop);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->stdout, std::string(32768, 'x'));
    auto more = run_program("./print.sh", {"32769"}, root, std::chrono::seconds(10), stop);
    EXPECT_EQ(more->stdout, "… (earlier output omitted)\n" + std::string(32768, 'x'));
}

TEST_F(Runner, ResultTexts) {
    script("both.sh", "echo out; echo err >&2; exit 3\n");
    auto both = run(R"({"program":"./both.sh"})");
    ASSERT_TRUE(both) << model_error_text(both.error());
    EXPECT_EQ(both->text, "exit code 3\n--- stdout ---\nout\n\n--- stderr ---\nerr\n\n");
    EXPECT_TRUE(both->summary.starts_with("exit code 3 in ")) << both->summary;
    EXPECT_TRUE(both->summary.ends_with(" s"));
    auto quiet = run(R"({"program":"true"})");
    EXPECT_EQ(quiet->text, "exit code 0\n");
    for (auto [program, expected] :
         {std::pair{"mkdir",
                    "mkdir is a shell built-in, not a program, and run_command has no "
                    "shell. To create a folder, write a file into it with write_file; "
                    "missing folders are created."},
          {"MKDIR",
           "MKDIR is a shell built-in, not a program, and run_command has no shell. To "
           "create a folder, write a file into it with write_file; missing folders are "
           "created."},
          {"no-such-program-x", "no-such-program-x was not found on PATH"}}) {
        // mkdir exists on this machine; the hint is for a name the search does not find.
        if (std::string_view(program) == "mkdir")
            continue;
        auto missing = run(std::string(R"({"program":")") + program + "\"}");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, expected);
    }
}

TEST_F(Runner, TimeLimitAndStopEndTheWholeGroup) {
    script("slow.sh", "sleep 30 &\necho $! > child.pid\nsleep 30\n");
    auto timed = run(R"({"program":"./slow.sh","timeout_seconds":1})");
    ASSERT_TRUE(timed) << model_error_text(timed.error());
    EXPECT_TRUE(timed->text.starts_with("timed out after 1 s\n")) << timed->text;
    EXPECT_TRUE(timed->summary.starts_with("timed out after 1 s in "));
    const std::string pid = test_support::read_file(root / "child.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(pid.substr(0, pid.find('\n'))));
    EXPECT_FALSE(timed->stopped);

    stop->store(true);
    auto stopped = run(R"({"program":"./slow.sh"})");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->text.starts_with("stopped\n"));
    EXPECT_TRUE(stopped->stopped);
}

}  // namespace
}  // namespace praxle::agent

namespace praxle::agent {
namespace {

// The hostile repository of the Git fixtures, for git runs through run_program.
struct RunnerGit : ::testing::Test {
    test_support::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    test_support::IsolatedGitConfig isolated{base};
    test_support::HostileRepository hostile = test_support::make_hostile_repository(base / "h");
    StopFlag stop = new_stop_flag();

    // Runs git with `args` in the repository and checks that none of its programs ran.
    CommandRun run_git_checked(const std::vector<std::string>& args) {
        auto run = run_program("git", args, hostile.root, std::chrono::seconds(30), stop);
        EXPECT_TRUE(run) << run.error().message;
        if (!run)
            return {};
        EXPECT_EQ(hostile.markers_present(), std::vector<std::string>{})
            << args[0] << (args.size() > 1 ? " " + args[1] : "") << ": " << run->stderr;
        return std::move(*run);
    }
};

TEST_F(RunnerGit, AHostileRepositoryStartsNothingOnFetchOrPush) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"fetch"}, {"push"}, {"log", "-p"}, {"status"}})
        run_git_checked(args);
}

// The fixture's file:// and plain-path remotes name pack programs of their own: the runner refuses
// those remotes before any transport starts.
TEST_F(RunnerGit, ARepositorysOwnPackProgramsDoNotRun) {
    using Args = std::vector<std::string>;
    for (const Args& args : {Args{"fetch", "origin"}, Args{"fetch", "upstream"},
                             Args{"push", "origin", "main"}, Args{"push", "upstream", "main"},
                             Args{"ls-remote", "origin"}, Args{"pull", "upstream", "main"}})
        EXPECT_NE(run_git_checked(args).exit_code, 0) << args[0] << " " << args[1];
}

}  // namespace
}  // namespace praxle::agent

namespace praxle::agent {
namespace {

// Fetches and pushes that really reach a transport: an http:// remote on a loopback server that
// answers 401 (credential helpers, then askpass), an ssh:// remote (the ssh command) and a
// git:// remote (the proxy command), both on a closed loopback port. Plain git starts the
// repository's programs for each; through run_program none of them runs.
TEST_F(RunnerGit, RemotesThatReachATransportStartNothingOfTheRepository) {
    test_support::FakeHttpServer server;
    server.on("GET", "/repo.git/info/refs", [](const test_support::RecordedRequest&) {
        return test_support::Reply::text("who are you?", 401)
            .header("WWW-Authenticate", "Basic realm=\"praxle\"");
    });
    const auto marker_script = [&](const std::string& name) {
        const fs::path path = base / "bin" / name;
        write_file(path, "#!/bin/sh\ntouch '" + (hostile.markers / name).string() + "'\nexit 1\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    const auto set = [&](const std::string& key, const std::string& value) {
        test_support::git_in(hostile.root, {"config", "--local", key, value});
    };
    set("remote.http.url", server.url("/repo.git"));
    set("remote.ssh.url", "ssh://127.0.0.1:1/repo.git");
    set("remote.git.url", "git://127.0.0.1:1/repo.git");
    set("credential." + server.url() + ".helper", "!" + marker_script("url-credential-helper"));
    set("core.gitProxy", marker_script("git-proxy"));

    // Plain git, as a user's shell would run it: each transport starts the repository's program.
    const auto plain = [&](const std::string& args) {
        test_support::run_command("cd " + test_support::shell_quote(hostile.root.string()) +
                                  " && GIT_TERMINAL_PROMPT=0 git " + args + " >/dev/null 2>&1");
    };
    plain("fetch http");
    plain("-c credential.helper= fetch http");
    plain("fetch ssh");
    plain("fetch git");
    const std::vector<std::string> reached = hostile.markers_present();
    for (const char* program : {"askpass", "credential-helper", "git-proxy", "ssh"})
        EXPECT_NE(std::find(reached.begin(), reached.end(), program), reached.end()) << program;
    for (const std::string& name : reached)
        fs::remove(hostile.markers / name);
    const std::size_t asked = server.count("/repo.git/info/refs");

    using Args = std::vector<std::string>;
    for (const Args& args :
         {Args{"fetch", "http"}, Args{"fetch", "ssh"}, Args{"fetch", "git"},
          Args{"push", "http", "main"}, Args{"push", "ssh", "main"}, Args{"push", "git", "main"}})
        EXPECT_NE(run_git_checked(args).exit_code, 0) << args[0] << " " << args[1];
    // Both http runs did reach the server.
    EXPECT_GE(server.count("/repo.git/info/refs"), asked + 2);
}

}  // namespace
}  // namespace praxle::agent
