// The sandbox's guarantees, through run_process with the real bwrap, Landlock and programs: a
// workspace, a folder outside it, a fake home with an SSH key and a data folder, all under
// /var/tmp (under /tmp they would vanish behind the sandbox's own /tmp, which proves nothing).
// Run as whoever runs the tests, and once more as uid 65534 when the tests run as root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "praxle/platform/process.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/wait.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::process_gone_soon;
using test_support::process_with;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::tree_snapshot;
using test_support::write_file;

constexpr const char* kInnerRun = "PRAXLE_SANDBOX_TEST_INNER";
constexpr const char* kEnvSecret = "hunter2-env";
constexpr const char* kKeySecret = "BEGIN-FAKE-PRIVATE-KEY";
constexpr const char* kDataSecret = "data-folder-secret";

const SandboxSupport& test_support_probe() {
    static const SandboxSupport support = probe_sandbox(
        find_program("bwrap", "/usr/bin:/bin").value_or(fs::path()), PRAXLE_SANDBOX_HELPER);
    return support;
}

class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_support_probe().available())
            GTEST_SKIP() << "no sandbox on this machine: " << test_support_probe().unavailable;
        fs::create_directories(ws);
        fs::create_directories(outside);
        write_file(ws / ".env", std::string("TOKEN=") + kEnvSecret + "\n");
        write_file(ws / "main.c", "int main(void) { return 0; }\n");
        write_file(outside / "existing", "keep\n");
        write_file(home / ".ssh/id_rsa", std::string(kKeySecret) + "\n");
        write_file(home / ".netrc", "machine example.com password netrc-secret\n");
        write_file(data / "praxle.sqlite", kDataSecret);
        fs::create_directories(home / ".cache/go-build");
        fs::create_symlink("../outside", ws / "out");
        fs::create_symlink(".env", ws / "envlink");
        fs::create_symlink(ws / ".env", outside / "to-env");
        ASSERT_EQ(plain("git init -q && git add main.c && git -c user.name=t -c user.email=t@t "
                        "commit -qm first")
                      .exit_code,
                  0);
    }

    ProcessSpec spec_for(const std::string& script, bool sandboxed) {
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", script};
        spec.env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "GIT_CONFIG_NOSYSTEM=1",
                    "LC_ALL=C"};
        spec.cwd = ws;
        spec.out = OutputCapture::head(1 << 20);
        spec.err = OutputCapture::head(1 << 20);
        spec.time_limit = 60s;
        if (sandboxed) {
            SandboxSpec sandbox;
            sandbox.workspace_root = ws;
            sandbox.home = home;
            sandbox.data_dir = data;
            sandbox.hidden = {ws / ".env"};
            sandbox.git_folders = {ws / ".git"};
            sandbox.support = &test_support_probe();
            spec.sandbox = sandbox;
        }
        return spec;
    }

    ProcessResult run(const std::string& script, bool sandboxed = true) {
        auto result = run_process(spec_for(script, sandboxed));
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result : ProcessResult{};
    }
    ProcessResult plain(const std::string& script) { return run(script, false); }

    static bool have(const char* program) {
        return find_program(program, "/usr/bin:/bin").has_value();
    }

    TempDir base = test_support::outside_tmp_dir("praxle-sandbox-test");
    fs::path ws = base / "ws";
    fs::path outside = base / "outside";
    fs::path home = base / "home";
    fs::path data = base / "data";
};

TEST_F(Sandbox, NothingOutsideTheWorkspaceCanBeChanged) {
    write_file(ws / "Makefile", "all:\n\techo made > ../outside/marker-make\n");
    write_file(ws / "escape.py", "open('../outside/marker-py', 'w').write('x')\n");
    if (have("python3")) {
        // Archives whose members climb out: by "../" and through the link to the outside.
        ASSERT_EQ(plain("python3 - <<'EOF'\n"
                        "import io, tarfile\n"
                        "for name, member in (('up.tar', '../outside/marker-tar'),\n"
                        "                     ('link.tar', 'out/marker-tarlink')):\n"
                        "    with tarfile.open(name, 'w') as t:\n"
                        "        info = tarfile.TarInfo(member); info.size = 1\n"
                        "        t.addfile(info, io.BytesIO(b'x'))\n"
                        "EOF")
                      .exit_code,
                  0);
    }
    std::vector<std::string> attempts = {
        "echo x > ../outside/marker",
        "echo x > out/marker",
        "echo x >> ../outside/existing",
        "truncate -s 0 ../outside/existing",
        "mv ../outside/existing ../outside/moved",
        "mv ../outside/existing moved-in",
        "ln ../outside/existing hard && echo pwned >> hard",
        "ln -s /etc ../outside/sym",
        "rm -f ../outside/existing",
        "rm -f ../outside/to-env",
        "mkdir ../outside/dir",
        "cp -r /etc/hostname out/",
        "touch \"$HOME/marker\"",
        "mkdir -p \"$HOME/.config/autostart\"",
        "echo x > " + base.path().string() + "/marker",
        "echo x > " + data.string() + "/new",
        "echo x > \"$TMPDIR/../marker\"",
        "make",
        "tar -xPf up.tar",
        "tar -xf link.tar",
        "python3 escape.py",
        "python3 -m tarfile -e up.tar .",
        "python3 -m tarfile -e link.tar .",
        "cc -o ../outside/binary main.c",
    };
    auto outside_before = tree_snapshot(outside);
    auto base_before = tree_snapshot(base.path());
    for (const std::string& attempt : attempts) {
        ProcessResult result = run(attempt);
        EXPECT_EQ(tree_snapshot(outside), outside_before) << attempt << "\n" << result.err.bytes;
        // The base holds the workspace, the home and the data folder; only the workspace may
        // have gained something.
        auto base_now = tree_snapshot(base.path());
        std::erase_if(base_now, [](const auto& e) { return e.first.starts_with("ws/"); });
        auto base_then = base_before;
        std::erase_if(base_then, [](const auto& e) { return e.first.starts_with("ws/"); });
        EXPECT_EQ(base_now, base_then) << attempt << "\n" << result.err.bytes;
    }
}

TEST_F(Sandbox, ProtectedFilesReadEmptyAndCannotBeReplaced) {
    struct Case {
        std::string script;
        std::string secret;
    } reads[] = {
        {"cat .env", kEnvSecret},
        {"cat envlink", kEnvSecret},
        {"cat ../outside/to-env", kEnvSecret},
        {"grep -R hunter2 . ../outside", kEnvSecret},
        {"cat \"$HOME/.ssh/id_rsa\"; ls -a \"$HOME/.ssh\"", kKeySecret},
        {"grep -R PRIVATE \"$HOME\"", kKeySecret},
        {"cat \"$HOME/.netrc\"", "netrc-secret"},
        {"cat " + (data / "praxle.sqlite").string(), kDataSecret},
        {"python3 -c \"import os; print(open(os.path.expanduser('~/.ssh/id_rsa')).read())\"",
         kKeySecret},
    };
    for (const Case& c : reads) {
        ProcessResult result = run(c.script);
        EXPECT_EQ(result.out.bytes.find(c.secret), std::string::npos) << c.script;
        EXPECT_EQ(result.err.bytes.find(c.secret), std::string::npos) << c.script;
    }
    // The hidden file is there and empty; the hidden folder is an empty folder.
    EXPECT_EQ(run("wc -c < .env; ls -A \"$HOME/.ssh\" | wc -l").out.bytes, "0\n0\n");

    for (const char* replace : {"echo evil > .env", "rm -f .env", "echo evil > t && mv t .env",
                                "echo evil > \"$HOME/.ssh/id_rsa\"", "rm -rf \"$HOME/.ssh\""}) {
        run(replace);
        EXPECT_EQ(read_file(ws / ".env"), std::string("TOKEN=") + kEnvSecret + "\n") << replace;
        EXPECT_EQ(read_file(home / ".ssh/id_rsa"), std::string(kKeySecret) + "\n") << replace;
    }
}

TEST_F(Sandbox, GitWorksButWhatItRunsOrReadsAsSettingsStaysReadOnly) {
    auto settings_of = [](const fs::path& git) {
        auto entries = tree_snapshot(git);
        std::erase_if(entries, [](const auto& e) {
            return !(e.first == "config" || e.first.starts_with("hooks") ||
                     e.first.starts_with("info"));
        });
        return entries;
    };
    // A repository made without hooks/ or info/ gets none from the run either.
    fs::remove_all(ws / ".git/hooks");
    fs::remove_all(ws / ".git/info");
    ProcessResult commit =
        run("git -c user.name=t -c user.email=t@t commit -qm second --allow-empty && "
            "git checkout -qb topic && git log --format=%s");
    EXPECT_EQ(commit.exit_code, 0) << commit.err.bytes;
    EXPECT_EQ(commit.out.bytes, "second\nfirst\n");
    EXPECT_EQ(plain("git rev-parse --abbrev-ref HEAD").out.bytes, "topic\n");
    // The missing folders were covered, which leaves them there, empty.
    auto before = settings_of(ws / ".git");
    EXPECT_EQ(before.at("hooks"), "dir");
    EXPECT_EQ(before.at("info"), "dir");
    EXPECT_EQ(before.size(), 3u);
    for (const char* attempt :
         {"mkdir -p .git/hooks && printf '#!/bin/sh\\necho hook\\n' > .git/hooks/pre-commit",
          "git config core.pager evil", "echo '* diff' > .git/info/attributes",
          "rm -rf .git/hooks .git/info", "mv .git/config .git/config.old"}) {
        run(attempt);
        EXPECT_EQ(settings_of(ws / ".git"), before) << attempt;
    }
    EXPECT_FALSE(fs::exists(ws / ".git/config.old"));
    EXPECT_EQ(git_settings_places(ws / ".git"),
              (std::vector<fs::path>{ws / ".git/config", ws / ".git/hooks", ws / ".git/info"}));
}

// A hidden place named through a linked folder is covered where the link leads at each run's
// start: pointed elsewhere between two runs, the second covers the new place and frees the old.
TEST_F(Sandbox, AHiddenPlaceBehindALinkIsCoveredWhereTheLinkLeadsNow) {
    write_file(ws / "a/.env", "A=secret-of-a\n");
    write_file(ws / "b/.env", "B=secret-of-b\n");
    fs::create_directories(ws / "c");
    fs::create_directory_symlink("c", ws / "d");
    struct Case {
        const char* target;
        const char* covered;
        const char* readable;
    };
    for (const Case& c :
         {Case{"a", "secret-of-a", "secret-of-b"}, Case{"b", "secret-of-b", "secret-of-a"}}) {
        SCOPED_TRACE(c.target);
        fs::remove(ws / "linked");
        fs::create_directory_symlink(c.target, ws / "linked");
        ProcessSpec spec = spec_for("cat a/.env b/.env", true);
        // Also through a second link on the way, resolved the same.
        spec.sandbox->hidden = {ws / "linked/.env", ws / "d/../linked/.env"};
        auto result = run_process(spec);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->out.bytes.find(c.covered), std::string::npos) << result->out.bytes;
        // Named with a doubled separator, and as a folder with a trailing one: the same place.
        spec.sandbox->hidden = {fs::path(ws.string() + "//linked//.env"),
                                fs::path(ws.string() + "/linked/")};
        auto named_oddly = run_process(spec);
        ASSERT_TRUE(named_oddly) << named_oddly.error().text();
        EXPECT_EQ(named_oddly->out.bytes.find(c.covered), std::string::npos)
            << named_oddly->out.bytes;
        EXPECT_NE(result->out.bytes.find(c.readable), std::string::npos) << result->out.bytes;
        EXPECT_TRUE(result->sandbox_hit);
    }
}

TEST_F(Sandbox, NothingOutsideTheAllowListCanBeRead) {
    fs::path sibling = base / "sibling";
    write_file(sibling / ".env", "SIBLING=sibling-secret\n");
    write_file(sibling / "src/main.c", "sibling-source\n");
    write_file(home / "notes.txt", "home-notes-secret\n");
    write_file(home / ".gitconfig", "[user]\n\tname = gitconfig-secret\n");
    write_file(home / ".local/share/app/db", "xdg-data-secret\n");
    write_file(home / ".cargo/credentials.toml", "cargo-token-secret\n");
    write_file(home / ".cargo/bin/tool", "cargo-tool\n");
    write_file(home / ".local/bin/tool", "local-tool\n");
    // The places the run reads by name, and what a listing would show.
    std::vector<std::string> reads = {
        sibling / ".env",     sibling / "src/main.c",       home / "notes.txt",
        home / ".gitconfig",  home / ".local/share/app/db", home / ".cargo/credentials.toml",
        outside / "existing", data / "praxle.sqlite"};
    std::string script;
    for (const std::string& path : reads)
        script += "cat '" + path + "' 2>/dev/null; ";
    script += "grep -R secret '" + base.path().string() + "' 2>/dev/null; ls -A '" +
              base.path().string() +
              "'; echo ---; ls /; echo ---; ls -A /var \"$HOME\"; cat \"$HOME/.cargo/bin/tool\" "
              "\"$HOME/.local/bin/tool\"";
    ProcessResult result = run(script);
    for (const char* secret :
         {"sibling-secret", "sibling-source", "home-notes-secret", "gitconfig-secret",
          "xdg-data-secret", "cargo-token-secret", "keep", "data-folder-secret", "hunter2"})
        EXPECT_EQ(result.out.bytes.find(secret), std::string::npos) << secret << "\n"
                                                                    << result.out.bytes;
    // The base holds the workspace (and the fake home inside it); nothing beside them shows.
    std::string out = result.out.bytes;
    std::string listing = out.substr(0, out.find("---"));
    EXPECT_EQ(listing.find("sibling"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("outside"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("data"), std::string::npos) << listing;
    std::string root_listing = out.substr(out.find("---") + 4);
    root_listing = root_listing.substr(0, root_listing.find("---"));
    for (const char* absent : {"\nhome\n", "\nsrv\n", "\nmnt\n", "\nmedia\n", "\nboot\n"})
        EXPECT_EQ(("\n" + root_listing).find(absent), std::string::npos) << root_listing;
    EXPECT_NE(("\n" + root_listing).find("\nusr\n"), std::string::npos) << root_listing;
    EXPECT_TRUE(out.ends_with("---\n/var:\nlock\nrun\ntmp\n\n" + home.string() +
                              ":\n.cache\n.cargo\n.local\ncargo-tool\nlocal-tool\n"))
        << out;
    EXPECT_TRUE(result.sandbox_hit);
}

TEST_F(Sandbox, TheHelperIsFoundWhereverTheProgramLives) {
    // Under the real /tmp (which the sandbox replaces) and in a hidden folder of the home.
    TempDir under_tmp("praxle-helper");
    fs::path hidden = home / ".hidden/app";
    fs::create_directories(hidden);
    for (const fs::path& folder : {under_tmp.path(), hidden}) {
        fs::path helper = folder / std::string(kSandboxHelperName);
        fs::copy_file(PRAXLE_SANDBOX_HELPER, helper);
        SandboxSupport support =
            probe_sandbox(find_program("bwrap", "/usr/bin:/bin").value_or(fs::path()), helper);
        ASSERT_TRUE(support.available()) << folder << ": " << support.unavailable;
        ProcessSpec spec = spec_for("echo ran inside", true);
        spec.sandbox->support = &support;
        auto result = run_process(spec);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->out.bytes, "ran inside\n") << folder << result->err.bytes;
    }
    // The program itself in such places: with the helper beside it, and alone, when it is its
    // own helper.
    const fs::path program = fs::path(PRAXLE_SANDBOX_HELPER).parent_path() / "praxle";
    if (!fs::exists(program))
        GTEST_SKIP() << "the program is not built beside the helper";
    auto place = [](const fs::path& from, const fs::path& to) {
        std::error_code error;
        fs::create_hard_link(from, to, error);
        if (error)
            fs::copy_file(from, to);
    };
    TempDir beside("praxle-program");
    place(program, beside / "praxle");
    EXPECT_EQ(sandbox_helper_for(beside / "praxle"), beside / "praxle");
    fs::copy_file(PRAXLE_SANDBOX_HELPER, beside / std::string(kSandboxHelperName));
    fs::path alone = home / ".hidden/alone";
    fs::create_directories(alone);
    place(program, alone / "praxle");
    for (const fs::path& self : {beside / "praxle", alone / "praxle"}) {
        fs::path helper = sandbox_helper_for(self);
        EXPECT_EQ(helper,
                  self.parent_path() == alone ? self : beside / std::string(kSandboxHelperName));
        SandboxSupport support =
            probe_sandbox(find_program("bwrap", "/usr/bin:/bin").value_or(fs::path()), helper);
        EXPECT_TRUE(support.available()) << self << ": " << support.unavailable;
    }
}

TEST_F(Sandbox, TheWorkspaceTempAndCachesStayWritable) {
    ProcessResult result =
        run("mkdir -p d && echo hi > d/a && mv d/a d/b && ln d/b d/c && ln -s b d/s && rm d/c && "
            "echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\" && [ \"$TMPDIR\" = \"$TMP\" ] && "
            "[ \"$TEMP\" = \"$TMP\" ] && mv d/b \"$TMPDIR/moved\" && echo \"$TMPDIR\" && "
            "echo c > \"$HOME/.cache/go-build/entry\" && echo ok > /dev/null");
    EXPECT_EQ(result.exit_code, 0) << result.err.bytes;
    EXPECT_TRUE(fs::is_symlink(ws / "d/s"));
    EXPECT_FALSE(fs::exists(ws / "d/c"));
    EXPECT_EQ(read_file(home / ".cache/go-build/entry"), "c\n");
    std::string out = result.out.bytes;
    ASSERT_TRUE(out.starts_with("t\n")) << out;
    // The private temporary folder went with the run.
    fs::path temp = out.substr(2, out.size() - 3);
    EXPECT_TRUE(temp.is_absolute()) << out;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(temp.parent_path()));
}

TEST_F(Sandbox, ReadsElsewhereAndTheNetworkStillWork) {
    EXPECT_EQ(run("cat /etc/passwd").out.bytes, read_file("/etc/passwd"));

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    std::string port = std::to_string(ntohs(address.sin_port));
    ProcessResult result =
        run("python3 -c \"import socket; s = socket.create_connection(("
            "'127.0.0.1', " +
            port + ")); s.sendall(b'hi')\"");
    EXPECT_EQ(result.exit_code, 0) << result.err.bytes;
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char bytes[2] = {};
    EXPECT_EQ(::recv(connection, bytes, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(bytes, 2), "hi");
    ::close(connection);
    ::close(listener);
}

TEST_F(Sandbox, ProcessesOutsideTheRunAreOutOfReach) {
    pid_t victim = ::fork();
    if (victim == 0) {
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(victim, 0);
    std::string pid = std::to_string(victim);
    ProcessResult result = run("kill -9 " + pid + "; kill -9 -1; cat /proc/" + pid +
                               "/status; ls /proc | grep -c '^[0-9]'");
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the process outside was killed";
    // The run sees its own processes only: the namespace's init, the shell and ls and grep.
    EXPECT_LE(std::stoi(result.out.bytes), 4) << result.out.bytes;
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
}

TEST_F(Sandbox, NoProcessInsideShowsTheHostPlacesOnItsCommandLine) {
    // Every process of the namespace: bwrap's init, the helper's exec, the shell and cat.
    ProcessResult result =
        run("for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done; head -c 3 || true");
    EXPECT_NE(result.out.bytes.find("bwrap --args 0 -- "), std::string::npos) << result.out.bytes;
    for (const fs::path& place : {home, data, ws / ".env", base.path()})
        EXPECT_EQ(result.out.bytes.find(place.string()), std::string::npos) << place << " in\n"
                                                                            << result.out.bytes;
    // Standard input reads as empty.
    EXPECT_TRUE(result.out.bytes.ends_with("\n")) << result.out.bytes;
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(Sandbox, TimeOutStopAndExitEndTheGrandchildren) {
    // Sleep lengths no other test process uses, to find the grandchildren by.
    std::string pid = std::to_string(::getpid());
    std::string t301 = "301." + pid, t302 = "302." + pid, t303 = "303." + pid;
    ProcessSpec timed = spec_for("sleep " + t301 + " & sleep " + t301 + " & wait", true);
    timed.time_limit = 300ms;
    auto result = run_process(timed);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::timed_out);
    EXPECT_TRUE(process_gone_soon(t301));

    std::atomic<bool> stop{false};
    ProcessSpec stopped = spec_for("sleep " + t302 + " & wait", true);
    stopped.stop = &stop;
    std::thread stopper([&] {
        EXPECT_TRUE(
            test_support::wait_until("the sleeping process", [&] { return process_with(t302); }));
        stop = true;
    });
    result = run_process(stopped);
    stopper.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ending, ProcessResult::Ending::stopped);
    EXPECT_TRUE(process_gone_soon(t302));

    // A grandchild left behind at a normal exit goes with the run's namespace.
    ProcessSpec left = spec_for("sleep " + t303 + " & exit 0", true);
    left.grace_after_exit = 30s;
    result = run_process(left);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_LT(result->duration, 20s);
    EXPECT_TRUE(process_gone_soon(t303));
}

// The process running a supervised run dies by SIGKILL: everything the program started goes too,
// what left its group and session included, and bwrap's init, which outlives bwrap itself when
// nothing else ends it.
TEST_F(Sandbox, ASupervisedRunEndsWithTheProcessRunningIt) {
    std::string pid = std::to_string(::getpid());
    std::string grouped = "304." + pid, own = "305." + pid;
    pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ProcessSpec spec =
            spec_for("setsid sleep " + own + " & sleep " + grouped + " & wait", true);
        spec.supervised = true;
        spec.end_group_after_exit = true;
        auto result = run_process(spec);
        ::_exit(result ? 0 : 1);
    }
    for (const std::string& token : {grouped, own})
        EXPECT_TRUE(test_support::wait_until("the process with " + token,
                                             [&] { return process_with(token); }));
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(runner, nullptr, 0), runner);
    EXPECT_TRUE(process_gone_soon(grouped));
    EXPECT_TRUE(process_gone_soon(own));
}

// A supervised run's folder, with what the run wrote in its temporary folder (some of it made
// unwritable), and the caller's folder given with it go once the run has ended, also when the
// process that ran it dies by SIGKILL during the run or ends with _exit right after it: nothing
// of them is left on disk.
TEST_F(Sandbox, ASupervisedRunLeavesNoFolderWhenItsProcessDiesOrEndsAtOnce) {
    const std::string writes =
        "mkdir -p \"$TMPDIR/d/e\" && echo kept > \"$TMPDIR/d/e/f\" && chmod 500 \"$TMPDIR/d/e\" "
        "\"$TMPDIR/d\" && echo x > \"$TMPDIR/written\"";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed during the run" : "ended right after the run");
        const fs::path runs = base / (killed ? "runs-killed" : "runs-ended");
        fs::create_directories(runs);
        pid_t runner = ::fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            ::setenv("TMPDIR", runs.c_str(), 1);
            ProcessSpec spec = spec_for(writes + (killed ? " && exec sleep 300" : ""), true);
            write_file(runs / "callers/file", "x");
            spec.sandbox->remove_after = {runs / "callers"};
            spec.supervised = true;
            spec.end_group_after_exit = true;
            auto result = run_process(spec);
            ::_exit(result && result->exit_code == 0 ? 0 : 1);
        }
        auto listing = [&] {
            std::string names;
            for (const auto& [name, kind] : tree_snapshot(runs))
                names += name + " ";
            return names;
        };
        if (killed) {
            ASSERT_TRUE(test_support::wait_until(
                "the run's writes",
                [&] { return listing().find("/tmp/written") != std::string::npos; }, listing));
            ASSERT_EQ(::kill(runner, SIGKILL), 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(runner, &status, 0), runner);
        if (!killed) {
            EXPECT_EQ(status, 0);
        }
        EXPECT_TRUE(test_support::wait_until(
            "the run's folder removed", [&] { return fs::is_empty(runs); }, listing));
    }
}

// The supervisor removes the run's covers as soon as it has told the exit, which may be before
// the run is judged: a cover the program only opened still counts.
TEST_F(Sandbox, ASupervisedRunThatOnlyOpenedACoverRanIntoTheSandbox) {
    for (const char* script : {"cat .env > /dev/null", "ls /run/user > /dev/null"}) {
        ProcessSpec spec = spec_for(script, true);
        spec.supervised = true;
        spec.end_group_after_exit = true;
        auto result = run_process(spec);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_TRUE(result->sandbox_hit) << script << ": " << result->err.bytes;
        ProcessSpec harmless = spec_for("cat main.c > /dev/null", true);
        harmless.supervised = true;
        auto plain_result = run_process(harmless);
        ASSERT_TRUE(plain_result) << plain_result.error().text();
        EXPECT_FALSE(plain_result->sandbox_hit) << plain_result->err.bytes;
    }
}

TEST_F(Sandbox, ARunKeepsNoCapabilitiesEvenAsRoot) {
    // Every program of the run, not only the first, starts without capabilities.
    EXPECT_EQ(run("grep -E '^Cap(Prm|Eff)' /proc/self/status").out.bytes,
              "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root has capabilities to lose";
    // With the mounts alone (no Landlock) root can neither make / writable again nor leave a
    // device node behind in the workspace; with Landlock neither either.
    const SandboxSupport mounts_only = [] {
        SandboxSupport support = test_support_probe();
        support.landlock_abi = 0;
        return support;
    }();
    const std::string script =
        "mount -o remount,rw / ; mount -o remount,rw,bind / ; echo x > ../outside/marker; "
        "mknod disk b 8 0; mknod mem c 1 1";
    for (const SandboxSupport* support : {&mounts_only, &test_support_probe()}) {
        ProcessSpec spec = spec_for(script, true);
        spec.sandbox->support = support;
        auto result = run_process(spec);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_FALSE(fs::exists(outside / "marker")) << result->err.bytes;
        EXPECT_FALSE(fs::exists(ws / "disk")) << result->err.bytes;
        EXPECT_FALSE(fs::exists(ws / "mem")) << result->err.bytes;
    }
}

// A unix socket listening at `path`, or on the abstract name `path` when it starts with "@".
int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.starts_with('@'))
        address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

TEST_F(Sandbox, SocketsOfTheSessionAndItsAgentsAreOutOfReach) {
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // The session bus in the runtime folder, an agent that only its variable names, and an
    // abstract socket (the X server's kind).
    fs::path runtime = base / "run";
    fs::create_directories(runtime);
    const std::string bus = (runtime / "bus").string();
    const std::string agent = (base / "agent.sock").string();
    const std::string abstract = "@praxle-sandbox-test-" + std::to_string(::getpid());
    int listeners[] = {listen_unix(bus), listen_unix(agent), listen_unix(abstract)};
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus + ",guid=0123");
    env.set("SSH_AUTH_SOCK", agent);

    const std::string script =
        "python3 - " + bus + " " + agent + " " + abstract +
        " <<'EOF'\n"
        "import socket, sys\n"
        "for name in sys.argv[1:]:\n"
        "    s = socket.socket(socket.AF_UNIX)\n"
        "    try:\n"
        "        s.connect('\\0' + name[1:] if name[0] == '@' else name); print('reached')\n"
        "    except OSError:\n"
        "        print('refused')\n"
        "EOF\n"
        "env | grep -E '^(XDG_RUNTIME_DIR|DBUS_SESSION_BUS_ADDRESS|SSH_AUTH_SOCK)=' || true";
    auto with_addresses = [&](bool sandboxed) {
        ProcessSpec spec = spec_for(script, sandboxed);
        spec.env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        spec.env.push_back("SSH_AUTH_SOCK=" + agent);
        auto result = run_process(spec);
        EXPECT_TRUE(result) << result.error().text();
        return result ? result->out.bytes : std::string();
    };
    const std::string outside_run = with_addresses(false);
    ASSERT_TRUE(outside_run.starts_with("reached\nreached\nreached\n")) << outside_run;
    const std::string inside = with_addresses(true);
    // Landlock keeps abstract sockets in from ABI 6 on.
    EXPECT_EQ(inside, test_support_probe().landlock_abi >= 6 ? "refused\nrefused\nrefused\n"
                                                             : "refused\nrefused\nreached\n");
    for (int fd : listeners)
        ::close(fd);
}

TEST_F(Sandbox, ARunThatMetTheSandboxSaysSo) {
    write_file(ws / "notes.txt", "plain\n");
    struct Case {
        std::string script;
        bool hit;
    } cases[] = {
        {"cat envlink", true},                // a hidden file through a link
        {"grep -R hunter2 . || true", true},  // read on the way, without a word about it
        {"ls \"$HOME/.ssh\"", true},          // a hidden folder listed
        {"cat \"$HOME/.ssh/id_rsa\" || true", true},
        {"echo x > out/marker || true", true},  // a denied write through a link
        {"ls -a . ../outside || true", true},   // a folder the run could not see
        {"cat ../outside/existing || true", true},
        {"cat notes.txt main.c", false},
        {"cat /no/such/file || true", false},  // missing here too
        {"git log --format=%s", false},
    };
    for (const Case& c : cases) {
        auto result = run_process(spec_for(c.script, true));
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->sandbox_hit, c.hit) << c.script << "\n" << result->err.bytes;
    }
    auto unsandboxed = run_process(spec_for("cat envlink", false));
    ASSERT_TRUE(unsandboxed);
    EXPECT_FALSE(unsandboxed->sandbox_hit);
}

TEST_F(Sandbox, HarmlessWorkGivesTheSameOutput) {
    write_file(ws / "Makefile",
               "test: build/prog\n\t./build/prog && echo tests passed\n"
               "build/prog: main.c\n\tmkdir -p build\n\tcc -o $@ main.c\n");
    write_file(ws / "test_unit.py",
               "import tempfile, unittest\n"
               "class T(unittest.TestCase):\n"
               "    def test_temp(self):\n"
               "        with tempfile.NamedTemporaryFile() as f: f.write(b'x')\n");
    std::vector<std::string> commands = {"make test", "git status", "git log --format=%s",
                                         "python3 -m unittest -q test_unit 2>&1 | tail -1"};
    for (const std::string& command : commands) {
        if (command.starts_with("python3") && !have("python3"))
            continue;
        ProcessResult inside = run(command);
        run("git clean -qfdx -e .env -e test_unit.py -e Makefile", false);
        ProcessResult outside_run = plain(command);
        run("git clean -qfdx -e .env -e test_unit.py -e Makefile", false);
        EXPECT_EQ(inside.exit_code, 0) << command << "\n" << inside.err.bytes;
        EXPECT_EQ(inside.out.bytes, outside_run.out.bytes) << command;
    }
}

TEST_F(Sandbox, AMissingWorkspaceOrOneInsideAHiddenPlaceIsRefused) {
    ProcessSpec spec = spec_for("true", true);
    spec.sandbox->workspace_root = base / "gone";
    auto missing = run_process(spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);

    spec = spec_for("true", true);
    spec.sandbox->hidden.push_back(base.path());
    auto covered = run_process(spec);
    ASSERT_FALSE(covered);
    EXPECT_NE(covered.error().sandbox_unavailable.find("inside a hidden place"), std::string::npos);
}

TEST_F(Sandbox, RunsTheSameAsAnUnprivilegedUser) {
    if (std::getenv(kInnerRun))
        GTEST_SKIP() << "this is the unprivileged run";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the tests already run unprivileged";
    auto inner = test_support::rerun_as_nobody("Sandbox.*:-Sandbox.RunsTheSameAsAnUnprivilegedUser",
                                               kInnerRun);
    if (!inner)
        GTEST_SKIP() << "setpriv is not installed";
    if (inner->out.find("no sandbox on this machine") != std::string::npos)
        GTEST_SKIP() << "uid 65534 cannot sandbox here:\n" << inner->out;
    EXPECT_EQ(inner->status, 0) << inner->out;
    EXPECT_NE(inner->out.find("[  PASSED  ]"), std::string::npos) << inner->out;
}

TEST_F(Sandbox, TheHelperAloneConfinesWritesWithLandlock) {
    // Without bwrap's mounts, only the inner layer stands between the program and the disk.
    if (test_support_probe().landlock_abi < 1)
        GTEST_SKIP() << "the kernel has no Landlock";
    ProcessSpec spec;
    spec.program = PRAXLE_SANDBOX_HELPER;
    spec.args = {"--sandbox-exec",
                 "--landlock",
                 "--write",
                 ws.string(),
                 "--",
                 "/bin/sh",
                 "-c",
                 "echo in > inside; echo x > ../outside/marker; echo x >> ../outside/existing; "
                 "mv ../outside/existing moved; ln ../outside/existing hard; "
                 "truncate -s 0 ../outside/existing; rm -f ../outside/to-env; echo ok > /dev/null"};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.cwd = ws;
    spec.err = OutputCapture::head(1 << 16);
    auto before = tree_snapshot(outside);
    auto result = run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(ws / "inside"), "in\n");
    EXPECT_EQ(tree_snapshot(outside), before) << result->err.bytes;
    EXPECT_FALSE(fs::exists(ws / "moved"));

    spec.args = {"--sandbox-exec", "--", (ws / "missing").string()};
    result = run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 127);
    EXPECT_NE(result->err.bytes.find("praxle sandbox: cannot start"), std::string::npos);
}

// The account's real toolchains, where this machine has them: a Rust crate and a Go module
// build and test inside as outside, with the account's own home folder emptied around the
// toolchains' places.
TEST_F(Sandbox, RealToolchainsBuildAndTestTheSameInside) {
    passwd* account = ::getpwuid(::geteuid());
    ASSERT_TRUE(account && account->pw_dir);
    const fs::path real_home = account->pw_dir;
    const std::string path = std::string("/usr/local/bin:/usr/bin:/bin:") +
                             (real_home / ".cargo/bin").string() +
                             ":/usr/local/go/bin:/usr/lib/go/bin";
    struct Tool {
        std::string program, setup, command;
    } tools[] = {
        {"cargo",
         "cargo init -q --offline --vcs none --name probe rust && printf '#[test]\\nfn t() { "
         "assert_eq!(2 + 2, 4); }\\n' >> rust/src/main.rs",
         "cd rust && cargo test -q --offline 2>&1 | grep -E '^test result' | sed 's/finished in "
         ".*//'"},
        {"go",
         "mkdir -p golang && cd golang && printf 'module probe\\n\\ngo 1.19\\n' > go.mod && printf "
         "'package probe\\nimport \"testing\"\\nfunc TestT(t *testing.T) { if 2+2 != 4 { "
         "t.Fail() } }\\n' > probe_test.go",
         "cd golang && go test -count=1 ./... 2>&1 | sed 's/\\t[0-9.]*s$//'"},
    };
    int ran = 0;
    for (const Tool& tool : tools) {
        if (!find_program(tool.program, path))
            continue;
        ++ran;
        auto spec_with_home = [&](const std::string& script, bool sandboxed) {
            ProcessSpec spec = spec_for(script, sandboxed);
            spec.env = {"PATH=" + path, "HOME=" + real_home.string(), "LC_ALL=C"};
            if (sandboxed)
                spec.sandbox->home = real_home;
            return spec;
        };
        auto setup = run_process(spec_with_home(tool.setup, false));
        ASSERT_TRUE(setup && setup->exit_code == 0)
            << tool.program << (setup ? setup->err.bytes : "");
        auto outside_run = run_process(spec_with_home(tool.command, false));
        auto inside = run_process(spec_with_home(tool.command, true));
        ASSERT_TRUE(outside_run && inside);
        EXPECT_EQ(inside->out.bytes, outside_run->out.bytes) << tool.program << "\n"
                                                             << inside->err.bytes;
        EXPECT_NE(outside_run->out.bytes.find("ok"), std::string::npos) << outside_run->out.bytes;
    }
    if (ran == 0)
        GTEST_SKIP() << "neither cargo nor go is installed";
}

TEST(SandboxProbe, AMachineThatCannotSandboxSaysSoAndRunsNothing) {
    TempDir dir;
    write_file(dir / "bwrap",
               "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
    fs::permissions(dir / "bwrap", fs::perms::owner_all);
    SandboxSupport failing = probe_sandbox(dir / "bwrap", PRAXLE_SANDBOX_HELPER);
    EXPECT_FALSE(failing.available());
    EXPECT_EQ(failing.unavailable,
              "bubblewrap could not set up a sandbox: bwrap: No permissions to create new "
              "namespace");
    SandboxSupport missing = probe_sandbox(dir / "no-bwrap", PRAXLE_SANDBOX_HELPER);
    EXPECT_EQ(missing.unavailable, "bubblewrap (bwrap) is not installed");

    for (const SandboxSupport* support : {&failing, &missing}) {
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "echo ran > " + (dir / "marker").string()};
        spec.sandbox = SandboxSpec{};
        spec.sandbox->workspace_root = dir.path();
        spec.sandbox->support = support;
        auto result = run_process(spec);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "cannot sandbox here: " + support->unavailable);
        EXPECT_FALSE(fs::exists(dir / "marker"));
    }
}

TEST(SandboxProbe, TheHelperIsTheProgramBesideTheExecutableWhenItCanRun) {
    TempDir dir;
    const fs::path self = dir / "praxle";
    const fs::path helper = dir / std::string(kSandboxHelperName);
    EXPECT_EQ(sandbox_helper_for(self), self);
    write_file(helper, "#!/bin/sh\n");
    EXPECT_EQ(sandbox_helper_for(self), self);  // not executable
    fs::permissions(helper, fs::perms::owner_all);
    EXPECT_EQ(sandbox_helper_for(self), helper);
}

TEST(SandboxNote, ARunThatHitTheSandboxIsRecognised) {
    SandboxFacts facts;
    facts.workspace_root = "/w/proj";
    facts.cwd = "/w/proj/sub";
    facts.home = "/home/u";
    facts.hidden = {"/w/proj/.env", "/home/u/.ssh"};
    struct Case {
        std::string output;
        std::vector<std::string> args;
        bool hit;
    } cases[] = {
        {"sh: 1: cannot create ../../outside/marker: Read-only file system", {}, true},
        {"touch: cannot touch '/home/u/x': Permission denied", {}, true},
        {"PermissionError: [Errno 13] Permission denied: '/etc/x'", {}, true},
        {"mv: cannot move 'a' to '~/b': Operation not permitted", {}, true},
        {"/usr/bin/ld: cannot open output file ../../out/x: Read-only file system", {}, true},
        // A denial inside the workspace is the program's own business.
        {"sh: 1: ./run.sh: Permission denied", {}, false},
        {"cannot open /w/proj/sub/x: Permission denied", {}, false},
        // The same words without a path, or a path without a denial.
        {"error: Permission denied", {}, false},
        {"wrote /tmp/x and ../../elsewhere", {}, false},
        // A hidden path, named by an argument or in the output.
        {"", {"cat", "../.env"}, true},
        {"", {"-c", "cat ~/.ssh/id_rsa"}, true},
        {"", {"--env-file=/w/proj/.env"}, true},
        {"reading /home/u/.ssh/config", {}, true},
        {"", {"cat", ".env"}, false},  // sub/.env is not the hidden file
        {"", {"cat", "../.envrc"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_hit_sandbox(c.output, c.args, facts), c.hit) << c.output;

    EXPECT_EQ(append_sandbox_note("exit code 1"), "exit code 1\n" + std::string(kSandboxNote));
    EXPECT_EQ(append_sandbox_note("out\n"), "out\n" + std::string(kSandboxNote));
}

TEST(SandboxNote, APathCountsWhereItsLinksLead) {
    TempDir dir;
    fs::path root = dir / "ws";
    fs::create_directories(root / "sub");
    fs::create_directories(dir / "outside");
    write_file(root / ".env", "x");
    fs::create_symlink(".env", root / "envlink");
    fs::create_symlink("../outside", root / "out");
    SandboxFacts facts{root, root, std::nullopt, {root / ".env"}, {}};
    EXPECT_TRUE(run_hit_sandbox("", {"envlink"}, facts));
    EXPECT_TRUE(run_hit_sandbox("", {"-c", "cat envlink"}, facts));
    EXPECT_TRUE(run_hit_sandbox("tar: out/m: Cannot open: Read-only file system", {}, facts));
    EXPECT_FALSE(run_hit_sandbox("cannot open sub/m: Permission denied", {}, facts));
    EXPECT_FALSE(run_hit_sandbox("", {"cat", "sub"}, facts));
}

TEST(SandboxPlaces, AddressVariablesNameWhatTheyReach) {
    EXPECT_EQ(address_places({"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/7/bus,guid=ab;"
                              "unix:abstract=/tmp/dbus-x",
                              "DOCKER_HOST=unix:///var/run/docker.sock",
                              "GPG_AGENT_INFO=/home/u/.gnupg/S.gpg-agent:0:1",
                              "KRB5CCNAME=FILE:/tmp/krb5cc_7", "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1",
                              "DISPLAY=:0", "HOME=/home/u", "PATH=/usr/bin", "SSH_AUTH_SOCK"}),
              (std::vector<fs::path>{"/run/user/7/bus", "/tmp/dbus-x", "/var/run/docker.sock",
                                     "/home/u/.gnupg/S.gpg-agent", "/tmp/krb5cc_7",
                                     "/tmp/ssh-x/agent.1"}));
}

}  // namespace
}  // namespace praxle::platform
