#include "praxle/git/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "git_test_fixture.hpp"
#include "praxle/git/secret_attributes.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;

class RunGitTest : public testing::GitTest {
  protected:
    // A `git` that answers by its subcommand (the first argument after the fixed leading pairs).
    void use_fake_git() {
        fs::path bin = dir / "fakebin";
        write_file(bin / "git",
                   "#!/bin/sh\nshift 6\ncase \"$1\" in\n"
                   "hints) printf 'hint: try this\\n\\n  error: the message  \\nhint: more\\r\\n' "
                   ">&2; exit 1;;\n"
                   "crlf) printf 'fatal: one\\r\\nfatal: two\\r\\n' >&2; echo out; exit 1;;\n"
                   "silent) exit 128;;\n"
                   "stdout) echo '  only on stdout '; exit 2;;\n"
                   "partial) echo partial; exit 1;;\n"
                   "status|commit) sleep 30;;\n"
                   "esac\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
    }
};

TEST_F(RunGitTest, FailuresCarryGitsOwnMessageLines) {
    use_fake_git();
    struct Case {
        const char* sub;
        const char* text;
    } cases[] = {
        {"hints", "error: the message"},
        {"crlf", "fatal: one fatal: two"},
        {"silent", "git exited with code 128"},
        {"stdout", "only on stdout"},
        {"partial", "partial"},
    };
    for (const Case& c : cases) {
        auto result = run_git(dir.path(), {.args = {c.sub}});
        ASSERT_FALSE(result) << c.sub;
        EXPECT_EQ(result.error(), GitError::failed(c.text)) << c.sub;
    }

    // Accepted exit codes: only the first two count.
    auto accepted = run_git(dir.path(), {.args = {"partial"}, .ok_codes = {1}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->stdout, "partial\n");
    EXPECT_EQ(accepted->exit_code, 1);
    EXPECT_FALSE(run_git(dir.path(), {.args = {"partial"}, .ok_codes = {5, 7, 1}}));
}

TEST_F(RunGitTest, TimeLimitAndStopEndTheRun) {
    use_fake_git();
    auto timed_out =
        run_git(dir.path(), {.args = {"status"}, .time_limit = std::chrono::seconds(1)});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), GitError::failed("git status timed out"));

    // A stop wins over a limit that has passed too.
    GitRunOptions options;
    options.cancel = new_stop_flag();
    options.cancel->store(true);
    auto stopped =
        run_git(dir.path(),
                {.args = {"commit"}, .time_limit = std::chrono::seconds(0), .options = options});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), GitError::failed("git commit was stopped"));
}

TEST_F(RunGitTest, GitIsFoundOnlyThroughAbsolutePathEntries) {
    use_fake_git();
    // A git in a relative PATH entry (here the working folder) is never run.
    env.set("PATH", "fakebin:.");
    ASSERT_EQ(::chdir((dir / "fakebin").c_str()), 0);
    auto missing = run_git(dir.path(), {.args = {"silent"}});
    ASSERT_EQ(::chdir("/"), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, GitErrorKind::NotInstalled);
    EXPECT_EQ(missing.error().display(), "Git is not installed or not on PATH");

    // Once git is found, a missing folder is the system's error, not "not installed".
    use_fake_git();
    auto gone = run_git(dir / "gone", {.args = {"silent"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), GitError::failed("No such file or directory (os error 2)"));
}

TEST_F(RunGitTest, EveryRunCarriesTheSafetyPairsAndOnlyTheAllowedEnvironment) {
    fs::path repo = dir / "repo";
    make_repository(repo);
    std::optional<fs::path> real_git = find_git_program();
    ASSERT_TRUE(real_git);
    fs::path log = dir / "git.log";
    test_support::write_recording_git(dir / "rec", log, *real_git);
    env.set("PATH", (dir / "rec").string() + ":relative::/usr/bin:/bin:/usr/bin");
    env.set("PRAXLE_NOT_FOR_GIT", "1");
    env.set("HTTPS_PROXY", "http://127.0.0.1:9");
    env.set("GIT_SSH_COMMAND", "ssh -v");

    const std::set<std::string> passed{
        "PATH", "HOME", "USER", "LOGNAME", "TZ", "TMPDIR", "TEMP", "TMP", "XDG_CONFIG_HOME",
        "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_EXEC_PATH",
        "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL",
        "SSH_AUTH_SOCK", "GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY", "SystemRoot", "ComSpec",
        "PATHEXT", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "ProgramData",
        "ProgramFiles",
        // set by every run
        "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS", "GIT_NO_LAZY_FETCH", "LC_ALL",
        "GIT_CONFIG_COUNT",
        // the wrapper's own shell
        "PWD", "OLDPWD", "SHLVL", "_"};
    // clang-format off
    const std::set<std::string> network_only{
        "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "DISPLAY", "WAYLAND_DISPLAY",
        "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GIT_SSL_CAINFO",
        "GIT_SSL_CAPATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTP_PROXY",
        "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy",
        "no_proxy", "GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GIT_ALLOW_PROTOCOL"};
    // clang-format on

    for (bool network : {false, true}) {
        std::filesystem::remove(log);
        GitRunOptions options;
        options.network = network;
        auto output = run_git(repo, {.args = {"rev-parse", "HEAD"}, .options = options});
        ASSERT_TRUE(output) << output.error().display();
        std::vector<ConfigPair> pairs = run_git_pairs(repo, options);

        std::vector<test_support::RecordedGitRun> runs = test_support::read_git_records(log);
        auto run = std::find_if(runs.begin(), runs.end(), [](const auto& r) {
            return r.args.size() > 1 && r.args[1] == "core.quotepath=false";
        });
        ASSERT_NE(run, runs.end());
        EXPECT_EQ(run->args,
                  (std::vector<std::string>{"-c", "core.quotepath=false", "-c", "color.ui=false",
                                            "-c", "core.pager=cat", "rev-parse", "HEAD"}));
        EXPECT_EQ(run->env.at("GIT_CONFIG_COUNT"), std::to_string(pairs.size()));
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(run->env.at("GIT_CONFIG_KEY_" + std::to_string(i)), pairs[i].key);
            EXPECT_EQ(run->env.at("GIT_CONFIG_VALUE_" + std::to_string(i)), pairs[i].value);
        }
        EXPECT_FALSE(run->env.contains("GIT_CONFIG_KEY_" + std::to_string(pairs.size())));
        EXPECT_EQ(run->env.at("PATH"), (dir / "rec").string() + ":/usr/bin:/bin");
        EXPECT_EQ(run->env.at("LC_ALL"), "C");
        for (const auto& [name, value] : run->env) {
            bool allowed = passed.contains(name) || name.starts_with("GIT_CONFIG_KEY_") ||
                           name.starts_with("GIT_CONFIG_VALUE_") ||
                           (network && network_only.contains(name));
            EXPECT_TRUE(allowed) << name << " reached git (network " << network << ")";
        }
        EXPECT_EQ(run->env.contains("HTTPS_PROXY"), network);
        if (network) {
            EXPECT_EQ(run->env.at("GIT_ALLOW_PROTOCOL"), "https:http:ssh:file");
        }

        if (!network) {
            // The default run adds exactly ten pairs to the safety configuration.
            std::vector<ConfigPair> safety = repo_safety_config(repo, {}, true, false);
            ASSERT_EQ(pairs.size(), safety.size() + 10);
            EXPECT_TRUE(std::equal(safety.begin(), safety.end(), pairs.begin()));
            std::vector<ConfigPair> added(pairs.begin() + static_cast<long>(safety.size()),
                                          pairs.end());
            EXPECT_EQ(added, (std::vector<ConfigPair>{
                                 {"core.hooksPath", "/dev/null"},
                                 {"color.diff", "false"},
                                 {"color.status", "false"},
                                 {"color.branch", "false"},
                                 {"color.grep", "false"},
                                 {"color.decorate", "false"},
                                 {"color.showBranch", "false"},
                                 {"credential.helper", ""},
                                 {"core.askPass", ""},
                                 {"core.sshCommand", "false"},
                             }));
        }
    }
}

TEST_F(RunGitTest, OutputOverTheCapIsCutAndFlagged) {
    fs::path repo = dir / "repo";
    std::string big(5'000'000, 'a');
    make_repository(repo, {{"big", big}});
    auto output = run_git(repo, {.args = {"cat-file", "blob", "HEAD:big"}});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->truncated);
    EXPECT_EQ(output->stdout.size(), 4'194'304u);

    // Input is fed while git answers: a long path list for check-attr cannot deadlock.
    std::string paths;
    for (int i = 0; i < 60'000; ++i)
        paths += "some/long/path/name/number-" + std::to_string(i) + ".txt\n";
    auto answered = run_git(repo, {.args = {"check-attr", "--stdin", "diff"},
                                   .input = paths,
                                   .time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(std::count(answered->stdout.begin(), answered->stdout.end(), '\n'), 60'000);
}

TEST_F(RunGitTest, AStoppedCommitLeavesNoIndexLockButAnOlderLockStays) {
    fs::path repo = dir / "repo";
    make_repository(repo);
    fs::path started = dir / "hook-started";
    write_file(repo / ".git/hooks/pre-commit",
               "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 60\n");
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);

    GitRunOptions options;
    options.hooks = true;
    options.runs_filters = true;
    options.cancel = new_stop_flag();
    std::thread stopper([&] {
        EXPECT_TRUE(
            test_support::wait_until("the hook to start", [&] { return fs::exists(started); }));
        options.cancel->store(true);
    });
    auto commit = run_git(repo, {.args = {"commit", "--allow-empty", "-m", "x"},
                                 .time_limit = std::chrono::seconds(120),
                                 .options = options});
    stopper.join();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error(), GitError::failed("git commit was stopped"));
    EXPECT_TRUE(fs::exists(started));
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));

    // A lock from before the run is someone else's.
    write_file(repo / ".git/index.lock", "");
    struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo / ".git/index.lock").c_str(), old, 0), 0);
    options.cancel = new_stop_flag();
    options.cancel->store(true);
    set_local(repo, "alias.hang", "!sleep 60");
    auto hang = run_git(
        repo, {.args = {"hang"}, .time_limit = std::chrono::seconds(120), .options = options});
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error(), GitError::failed("git hang was stopped"));
    EXPECT_TRUE(fs::exists(repo / ".git/index.lock"));
}

TEST(CheckGitPath, RefusesEmptyRootedAndParentPaths) {
    for (std::string_view path :
         {"", "/etc/passwd", "\\x", "C:\\x", "c:/x", "..", "../x", "a/../b", "a\\..\\b", "a/.."}) {
        auto result = check_git_path(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), GitError::invalid("invalid path " + std::string(path)));
    }
    for (std::string_view path :
         {"a", "a/b.txt", "...", "..a", "a..", "a/.../b", "dir\\file", ".git-like", "ab:c.txt"})
        EXPECT_TRUE(check_git_path(path)) << path;
}

TEST_F(RunGitTest, FindGitDirAnswersTheWorkTreeRoot) {
    fs::path repo = dir / "repo";
    make_repository(repo);
    fs::create_directories(repo / "sub/deeper");
    // A linked work tree: ".git" is a file, found without reading it.
    git_in(repo, {"worktree", "add", "-q", (dir / "linked").string()});
    fs::create_directories(dir / "linked/inner");
    // A ".git" folder without objects is not a repository: the enclosing one answers.
    fs::create_directories(repo / "fake/.git/refs");
    write_file(repo / "fake/.git/HEAD", "ref: refs/heads/main\n");
    // A HEAD that names no ref and no commit is not one either.
    fs::create_directories(repo / "odd/.git/objects");
    fs::create_directories(repo / "odd/.git/refs");
    write_file(repo / "odd/.git/HEAD", "not a head\n");
    // A detached HEAD of 40 hex digits is.
    fs::create_directories(repo / "detached/.git/objects");
    fs::create_directories(repo / "detached/.git/refs");
    write_file(repo / "detached/.git/HEAD", std::string(40, 'A') + "\n");
    fs::create_directories(dir / "plain");

    struct Case {
        fs::path folder;
        std::optional<fs::path> answer;
    } cases[] = {
        {repo, repo},
        {repo / "sub/deeper", repo},
        {dir / "linked/inner", dir / "linked"},
        {repo / "fake", repo},
        {repo / "odd", repo},
        {repo / "detached", repo / "detached"},
        {dir / "plain", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_git_dir(c.folder), c.answer) << c.folder;
}

TEST_F(RunGitTest, APinnedWorkTreeHoldsARepositoryToWhereItWasFound) {
    fs::path repo = dir / "repo";
    make_repository(repo);
    EXPECT_EQ(find_pinned_work_tree(repo), std::nullopt);
    fs::create_directories(dir / "elsewhere");
    set_local(repo, "core.worktree", (dir / "elsewhere").string());
    EXPECT_EQ(find_pinned_work_tree(repo / ".git/.."), repo / ".git/..");
    EXPECT_EQ(find_pinned_work_tree(dir / "plain-none"), std::nullopt);
}

TEST_F(RunGitTest, ReadingConfigurationWithoutAFolderSkipsEveryRepository) {
    fs::path repo = dir / "repo";
    make_repository(repo);
    set_local(repo, "test.local", "1");
    set_global("test.global", "2");
    ASSERT_EQ(::chdir(repo.c_str()), 0);
    std::vector<ConfigEntry> outside = read_config_regexp(std::nullopt, "^test\\.");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(outside, (std::vector<ConfigEntry>{{"global", "test.global", "2"}}));
    EXPECT_EQ(
        read_config_regexp(repo, "^test\\."),
        (std::vector<ConfigEntry>{{"global", "test.global", "2"}, {"local", "test.local", "1"}}));
    EXPECT_TRUE(read_config_regexp(repo, "^nothing\\.").empty());
}

TEST(ConvertGitError, CodesAndTexts) {
    struct Case {
        GitError error;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {GitError::not_installed(), ErrorCode::Git, "Git is not installed or not on PATH"},
        {GitError::not_repo(), ErrorCode::NotFound, "this folder is not a Git repository"},
        {GitError::invalid("invalid path .."), ErrorCode::InvalidInput, "invalid path .."},
        {GitError::failed("fatal: x"), ErrorCode::Git, "fatal: x"},
        {GitError::output_too_large("status"), ErrorCode::Git,
         "git status output is too large; ignore or clean up large untracked folders"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert_git_error(c.error), (CommandError{c.code, c.message}));
}

}  // namespace
}  // namespace praxle::git
