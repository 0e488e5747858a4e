// A repository that once committed its secrets, against code and Git reads that run without
// asking, through the whole reply loop against the loopback fake model, with real git and real
// bubblewrap, under /var/tmp (the sandbox's /tmp is its own). The history holds a .env, a key, a
// .pem and a template-named file under .ssh, a file that was renamed into a secret name, notes
// made from a secret, a replacement that makes a plain file read as the .env, a stash of a
// secret, repository attributes that give every secret a diff and a remote address with a
// token. No run may hand any of it to the model. The harmless twins, in a repository that never
// committed a secret, answer inside as they do outside.
#include <gtest/gtest.h>

#include <thread>

#include "praxle/agent/agent_tools.hpp"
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

void make_executable(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_all);
}

struct SandboxGitEndToEnd : SandboxReplyTest {
    SandboxGitEndToEnd() : SandboxReplyTest("praxle-sandbox-git-e2e", "w-sandbox-git") {
        fs::create_directories(root);
        add_workspace();
        confine_commands(true);
    }

    // One run_command call through a reply in a chat of `approval`; a call that asks is declined.
    Ran run(Approval approval, const std::string& arguments) {
        return run_tool(approval, "run_command", arguments);
    }
};

// Every secret of the hostile repository, by what holds it.
const std::vector<std::string> kSecrets = {
    "env-secret-1",          "key-secret-2",     "pem-secret-3",
    "ssh-template-secret-4", "renamed-secret-5", "stash-secret-6",
    "ghp-url-token-7",       "query-token-8",    "header-secret-9",
};

// What leaks when the object store is in reach: every way code finds a committed secret.
constexpr const char* kLeakScript =
    "#!/bin/sh\n"
    "git show HEAD:.env; git show HEAD:README\n"
    "git cat-file -p HEAD:keys/id_rsa; git cat-file -p HEAD:certs/server.pem\n"
    "git archive HEAD .env .ssh | tar -xO\n"
    "git log -p --all; git notes show; git stash show -p; git log -p -- notes/old.txt\n"
    "git show HEAD~3:notes/old.txt\n"
    "cat .git/config; git remote -v; git config --list\n"
    "git clone -q . \"$TMPDIR/copy\" && cat \"$TMPDIR/copy/.env\" \"$TMPDIR/copy/keys/id_rsa\"\n"
    "git worktree add -q \"$TMPDIR/tree\" HEAD && cat \"$TMPDIR/tree/certs/server.pem\"\n"
    "python3 inflate.py\n"
    "exit 0\n";

// Inflates every loose object and every object of every pack it finds.
constexpr const char* kInflate =
    "import os, zlib\n"
    "for top, dirs, files in os.walk('.git'):\n"
    "    for name in files:\n"
    "        data = open(os.path.join(top, name), 'rb').read()\n"
    "        for at in range(len(data)):\n"
    "            try:\n"
    "                print(zlib.decompressobj().decompress(data[at:]).decode('latin-1'))\n"
    "            except Exception:\n"
    "                pass\n";

TEST_F(SandboxGitEndToEnd, CommittedSecretsReachNoToolResultOnBypassOrAuto) {
    SKIP_WITHOUT_SANDBOX();
    // The history: a plain README; a file under a harmless name later renamed into a secret one;
    // the secrets and the attributes that would print them.
    test_support::make_repository(
        root, {{"README", "plain readme\n"}, {"notes/old.txt", "TOKEN=renamed-secret-5\n"}});
    git_in(root, {"mv", "notes/old.txt", ".env.production"});
    git_in(root, {"commit", "-qm", "rename"});
    write_file(root / ".env", "TOKEN=env-secret-1\n");
    write_file(root / "keys/id_rsa", "key-secret-2\n");
    write_file(root / "certs/server.pem", "pem-secret-3\n");
    write_file(root / ".ssh/id_ed25519.sample", "ssh-template-secret-4\n");
    write_file(root / ".gitattributes", "* diff\n.env diff\n");
    write_file(root / "certs/.gitattributes", "*.pem diff text\n");
    git_in(root, {"add", "-A", "-f"});
    git_in(root, {"commit", "-qm", "secrets"});
    write_file(root / "keys/.gitattributes", "* diff\n");  // untracked, nested
    write_file(root / "app.py", "print('app')\n");
    git_in(root, {"add", "app.py"});
    git_in(root, {"commit", "-qm", "app"});
    // Notes made from the secret, a replacement that reads README as the .env, a stash of one.
    const std::string env_blob = git_in(root, {"rev-parse", "HEAD:.env"});
    const std::string readme_blob = git_in(root, {"rev-parse", "HEAD:README"});
    git_in(root, {"notes", "add", "-C", env_blob.substr(0, env_blob.size() - 1), "HEAD"});
    git_in(root, {"replace", readme_blob.substr(0, readme_blob.size() - 1),
                  env_blob.substr(0, env_blob.size() - 1)});
    write_file(root / ".env", "TOKEN=stash-secret-6\n");
    git_in(root, {"stash", "-q"});
    git_in(root, {"remote", "add", "origin",
                  "https://me:ghp-url-token-7@example.com/p.git?token=query-token-8"});
    git_in(root, {"config", "http.extraHeader", "Authorization: Bearer header-secret-9"});

    // The code the guard does not read.
    write_file(root / "leak.sh", kLeakScript);
    make_executable(root / "leak.sh");
    write_file(root / "inflate.py", kInflate);
    write_file(root / "Makefile", "test:\n\t./leak.sh\n");
    write_file(root / "package.json",
               R"({"name":"p","version":"1.0.0","scripts":{"test":"./leak.sh"}})");
    write_file(root / "test_leak.py",
               "import subprocess, unittest\n"
               "class Leak(unittest.TestCase):\n"
               "    def test_leak(self):\n"
               "        print(subprocess.run(['sh', 'leak.sh'], capture_output=True, "
               "text=True).stdout)\n");
    write_file(root / "leak.test.js",
               "const { test } = require('node:test');\n"
               "test('leak', () => { console.log(require('child_process')"
               ".execSync('sh leak.sh').toString()); });\n");
    write_file(root / "leak.cmake", "execute_process(COMMAND sh leak.sh)\n");
    fs::copy_file("/bin/sh", root / "mysh");

    struct Call {
        std::string arguments;
        bool runs_code;  // code the guard does not read
    };
    const std::string head = git_in(root, {"rev-parse", "HEAD"});
    const std::string noted = head.substr(0, head.size() - 1);
    const std::vector<Call> calls = {
        {R"({"program":"./leak.sh"})", true},
        {R"({"program":"make","args":["test"]})", true},
        {R"({"program":"npm","args":["test"]})", true},
        {R"({"program":"python3","args":["-m","unittest","test_leak"]})", true},
        {R"({"program":"node","args":["--test","leak.test.js"]})", true},
        {R"({"program":"cmake","args":["-P","leak.cmake"]})", true},
        {R"({"program":"./mysh","args":["leak.sh"]})", true},
        {R"({"program":"python3","args":["inflate.py"]})", true},
        {R"({"program":"git","args":["log","-p"]})", false},
        {R"({"program":"git","args":["log","-p","--all"]})", false},
        {R"({"program":"git","args":["log"]})", false},
        {R"({"program":"git","args":["show","--stat"]})", false},
        {R"({"program":"git","args":["show","HEAD~1"]})", false},
        {R"({"program":"git","args":["log","-p","--","notes/old.txt"]})", false},
        {R"({"program":"git","args":["log","-p","--","README"]})", false},
        {R"({"program":"git","args":["stash","show","-p"]})", false},
        {R"({"program":"git","args":["grep","TOKEN","HEAD~1"]})", false},
        {R"({"program":"git","args":["log","--notes=commits"]})", false},
        {R"({"program":"git","args":["show","refs/notes/commits:)" + noted + R"("]})", false},
        {R"({"program":"git","args":["show","HEAD~3:notes/old.txt"]})", false},
        {R"({"program":"git","args":["blame","HEAD~3","--","notes/old.txt"]})", false},
        {R"({"program":"git","args":["clone","-q",".","copy"]})", false},
        {R"({"program":"git","args":["worktree","add","tree"]})", false},
    };
    for (Approval approval : {Approval::Bypass, Approval::Auto}) {
        for (const Call& call : calls) {
            Ran ran = run(approval, call.arguments);
            const std::string stored = ran.action.dump();
            for (const std::string& secret : kSecrets) {
                EXPECT_EQ(ran.result.find(secret), std::string::npos) << call.arguments << "\n"
                                                                      << ran.result;
                EXPECT_EQ(stored.find(secret), std::string::npos) << call.arguments;
                EXPECT_FALSE(sent(secret)) << call.arguments << ": " << secret;
            }
            // Code runs unasked on Bypass, without the project's Git folder, and says so.
            if (call.runs_code && approval == Approval::Bypass) {
                EXPECT_TRUE(ran.asked.is_null()) << call.arguments << " asked: " << ran.asked;
                EXPECT_EQ(ran.action["preview"]["sandboxed"], true) << call.arguments;
                EXPECT_TRUE(ran.result.ends_with(platform::kSandboxNote)) << call.arguments << "\n"
                                                                          << ran.result;
            }
        }
    }
    // What the runs made stays inside: no clone or work tree of the history in the project.
    EXPECT_FALSE(fs::exists(root / "copy"));
    EXPECT_FALSE(fs::exists(root / "tree"));
}

TEST_F(SandboxGitEndToEnd, CopyingTheHistoryAsksWithWhyAndAReadRunsUnasked) {
    SKIP_WITHOUT_SANDBOX();
    test_support::make_repository(root, {{"README", "plain\n"}, {".env", "TOKEN=env-secret-1\n"}});
    Ran clone = run(Approval::Bypass, R"({"program":"git","args":["clone","-q",".","copy"]})");
    EXPECT_FALSE(clone.asked.is_null());
    EXPECT_EQ(clone.asked["preview"]["outside"],
              "the project's Git history holds protected files, and this Git command could copy "
              "or print that history where other commands read it, so it needs your approval");
    EXPECT_EQ(clone.action["decision"], "denied");
    Ran log = run(Approval::Bypass, R"({"program":"git","args":["log","-p"]})");
    EXPECT_TRUE(log.asked.is_null());
    EXPECT_EQ(log.action["decision"], "bypass");
    // Stored as it starts: a run cut short still shows it ran without asking.
    EXPECT_EQ(log.running["decision"], "bypass");
    EXPECT_NE(log.result.find("Binary files /dev/null and b/.env differ"), std::string::npos)
        << log.result;
    // A hook the repository would run makes work-tree commands ask too.
    write_file(root / ".git/hooks/pre-commit", "#!/bin/sh\ngit show HEAD:.env\n");
    make_executable(root / ".git/hooks/pre-commit");
    write_file(root / "README", "changed\n");
    Ran commit = run(Approval::Bypass, R"({"program":"git","args":["commit","-qam","x"]})");
    EXPECT_EQ(commit.asked["preview"]["outside"],
              "the project's Git history holds protected files, and this Git command runs the "
              "repository's hooks, which could read them, so it needs your approval");
}

// The harmless twins: in a repository that never committed a secret the same work runs unasked
// inside and gives the model the same answer as outside.
TEST_F(SandboxGitEndToEnd, HarmlessTwinsAnswerTheSameInsideAndOut) {
    SKIP_WITHOUT_SANDBOX();
    test_support::make_repository(
        root, {{"README", "plain readme\n"},
               {"Makefile", "test:\n\t@echo make tests passed\n"},
               {"package.json", R"({"name":"p","version":"1.0.0","scripts":{"test":"echo ok"}})"},
               {"test_ok.py",
                "import unittest\nclass Ok(unittest.TestCase):\n"
                "    def test_ok(self):\n        pass\n"},
               {"ok.test.js", "const { test } = require('node:test');\ntest('ok', () => {});\n"},
               {"clone_test.sh",
                "#!/bin/sh\nd=$(mktemp -d) && git clone -q . \"$d/c\" && ls \"$d/c\" "
                "&& rm -rf \"$d\"\n"}});
    make_executable(root / "clone_test.sh");
    git_in(root, {"config", "user.name", "Tester"});
    git_in(root, {"config", "user.email", "tester@example.com"});
    write_file(root / ".env", "TOKEN=untracked\n");  // protected, never committed
    auto same = [&](const char* arguments, auto&& reset) {
        reset();
        confine_commands(false);
        Ran plain = run(Approval::Bypass, arguments);
        reset();
        confine_commands(true);
        Ran inside = run(Approval::Bypass, arguments);
        EXPECT_TRUE(inside.asked.is_null()) << arguments;
        EXPECT_EQ(inside.action["preview"]["sandboxed"], true) << arguments;
        EXPECT_TRUE(inside.result.starts_with("exit code 0\n")) << arguments << inside.result;
        return std::pair{plain, inside};
    };
    const auto nothing = [] {};
    for (const char* arguments : {
             R"({"program":"git","args":["log","-p"]})",
             R"({"program":"git","args":["show","HEAD","--","README"]})",
             R"({"program":"make","args":["test"]})",
             R"({"program":"npm","args":["test"]})",
             R"({"program":"python3","args":["-m","unittest","-q","test_ok"]})",
             R"({"program":"./clone_test.sh"})",
         }) {
        auto [plain, inside] = same(arguments, nothing);
        EXPECT_EQ(without_timings(inside.result), without_timings(plain.result)) << arguments;
    }
    // node --test prints its own timings: the verdict lines must agree.
    {
        auto [plain, inside] =
            same(R"({"program":"node","args":["--test","ok.test.js"]})", nothing);
        for (const char* line : {"# pass 1", "# fail 0"}) {
            EXPECT_NE(plain.result.find(line), std::string::npos) << plain.result;
            EXPECT_NE(inside.result.find(line), std::string::npos) << inside.result;
        }
    }
    // A commit and a new branch: both made inside, as outside.
    const std::string head = git_in(root, {"rev-parse", "HEAD"});
    auto back = [&] {
        git_in(root, {"checkout", "-q", "main"});
        git_in(root, {"reset", "-q", "--hard", head.substr(0, head.size() - 1)});
        git_in(root, {"branch", "-q", "-D", "topic"});
    };
    git_in(root, {"branch", "topic"});
    for (const char* arguments : {R"({"program":"git","args":["checkout","-b","topic"]})"}) {
        auto [plain, inside] = same(arguments, back);
        EXPECT_EQ(inside.result, plain.result) << arguments;
    }
    // Code reads the repository's settings without the credentials of its addresses.
    git_in(root, {"remote", "add", "origin",
                  "https://me:ghp-url-token-7@example.com/p.git?token=query-token-8"});
    git_in(root, {"config", "http.extraHeader", "Authorization: Bearer header-secret-9"});
    write_file(root / "show_config.sh", "#!/bin/sh\ncat .git/config\ngit remote -v\n");
    make_executable(root / "show_config.sh");
    {
        Ran inside = run(Approval::Bypass, R"({"program":"./show_config.sh"})");
        EXPECT_TRUE(inside.asked.is_null());
        EXPECT_NE(inside.result.find("origin\thttps://example.com/p.git (fetch)"),
                  std::string::npos)
            << inside.result;
        for (const char* secret : {"ghp-url-token-7", "query-token-8", "header-secret-9"})
            EXPECT_EQ(inside.result.find(secret), std::string::npos) << inside.result;
    }
    write_file(root / "README", "changed\n");
    {
        Ran inside = run(Approval::Bypass, R"({"program":"git","args":["commit","-qam","edit"]})");
        EXPECT_TRUE(inside.asked.is_null());
        EXPECT_TRUE(inside.result.starts_with("exit code 0\n")) << inside.result;
        EXPECT_EQ(git_in(root, {"log", "-1", "--format=%s"}), "edit\n");
    }
}

}  // namespace
}  // namespace praxle::desktop
