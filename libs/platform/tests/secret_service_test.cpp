// The Secret Service store against a real gnome-keyring, in a private D-Bus session with a
// temporary HOME: `printf test | gnome-keyring-daemon --unlock` creates and unlocks the default
// collection there without a prompt. The session tests re-run this binary inside that session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "praxle/platform/credential_store.hpp"
#include "praxle/test_support/temp_dir.hpp"

extern char** environ;

namespace praxle::platform {
namespace {

constexpr auto kSessionDeadline = std::chrono::seconds(90);
constexpr int kNoServiceExit = 77;
// How long the session waits for the keyring daemon to own the Secret Service name.
constexpr int kServiceNameWaitSeconds = 10;

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

std::string self_exe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

struct ChildRun {
    int exit_code = -1;  // -1 when it had to be killed
    std::string output;
};

// Runs argv in a session of its own with the given environment, output to a file, and kills
// the whole group when it overruns the deadline.
ChildRun run_with_deadline(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const std::filesystem::path& output) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ChildRun run;
    if (rc != 0) {
        run.output = std::string("spawn failed: ") + std::strerror(rc);
        return run;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    const int ready =
        pidfd >= 0
            ? ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSessionDeadline).count()))
            : 0;
    if (ready <= 0)
        ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);  // a daemon left in the group goes too
    if (pidfd >= 0)
        ::close(pidfd);
    if (ready > 0 && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    std::ifstream in(output);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

std::vector<std::string> base_env(const std::filesystem::path& home) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::string inner_filter(const char* test) {
    return std::string("--gtest_filter=SecretServiceSession.") + test;
}

TEST(SecretService, RoundTripAgainstGnomeKeyring) {
    const std::string dbus = find_program("dbus-run-session");
    const std::string keyring = find_program("gnome-keyring-daemon");
    const std::string gdbus = find_program("gdbus");
    if (dbus.empty() || keyring.empty() || gdbus.empty()) {
        GTEST_SKIP() << "no Secret Service can start here: dbus-run-session, "
                        "gnome-keyring-daemon or gdbus is missing";
    }
    test_support::TempDir home;
    // The unlocking daemon goes on setting up in the background; until it owns the service's
    // name, a request would have the bus start a second daemon, which may find the login
    // keyring half written.
    const std::string script =
        "printf test | " + keyring + " --unlock --components=secrets >/dev/null && " + gdbus +
        " wait --session --timeout " + std::to_string(kServiceNameWaitSeconds) +
        " org.freedesktop.secrets || exit " + std::to_string(kNoServiceExit) +
        "; exec \"$0\" --gtest_also_run_disabled_tests " + inner_filter("DISABLED_RoundTrip");
    ChildRun run = run_with_deadline({dbus, "--", "/bin/sh", "-c", script, self_exe()},
                                     base_env(home.path()), home.path() / "output.txt");
    if (run.exit_code == kNoServiceExit) {
        GTEST_SKIP() << "no Secret Service could start here (gnome-keyring-daemon failed):\n"
                     << run.output;
    }
    ASSERT_EQ(run.exit_code, 0) << "the session run failed or overran its deadline:\n"
                                << run.output;
}

TEST(SecretService, NoReachableServiceIsAnErrorNotAFallback) {
    test_support::TempDir home;
    auto env = base_env(home.path());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string());
    ChildRun run = run_with_deadline(
        {self_exe(), "--gtest_also_run_disabled_tests", inner_filter("DISABLED_NoService")}, env,
        home.path() / "output.txt");
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// ---- Run inside the sessions above ----

TEST(SecretServiceSession, DISABLED_RoundTrip) {
    auto store = make_secret_service_store();
    const std::string account = "test:" + std::to_string(::getpid());
    ASSERT_EQ(store->read(account).value(), std::nullopt);
    ASSERT_TRUE(store->write(account, "sk-first"))
        << store->write(account, "sk-first").error().display();
    EXPECT_EQ(store->read(account).value(), std::optional<std::string>("sk-first"));
    ASSERT_TRUE(store->write(account, "sk-zweite \xc3\xbc"));
    EXPECT_EQ(store->read(account).value(), std::optional<std::string>("sk-zweite \xc3\xbc"));
    ASSERT_TRUE(store->remove(account));
    EXPECT_EQ(store->read(account).value(), std::nullopt);
    EXPECT_TRUE(store->remove(account)) << "a missing entry counts as removed";

    ASSERT_TRUE(store->write(account, ""));
    EXPECT_EQ(store->read(account).value(), std::optional<std::string>(""))
        << "an empty secret is a secret";

    // The limit counts UTF-16 bytes: 1280 characters fit, 1281 do not.
    ASSERT_TRUE(store->write(account, std::string(1280, 'k')));
    auto too_long = store->write(account, std::string(1281, 'k'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, CredentialError::Kind::Unavailable);
    EXPECT_NE(too_long.error().display().find("2560"), std::string::npos);
    EXPECT_EQ(store->read(account).value(), std::optional<std::string>(std::string(1280, 'k')));
}

TEST(SecretServiceSession, DISABLED_NoService) {
    auto store = make_secret_service_store();
    auto read = store->read("provider:x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, CredentialError::Kind::Unavailable);
    EXPECT_EQ(read.error().display().rfind(
                  "the OS credential store is unavailable: Platform secure storage failure: ", 0),
              0u)
        << read.error().display();
    EXPECT_FALSE(store->write("provider:x", "sk"));
    EXPECT_FALSE(store->remove("provider:x"));
}

}  // namespace
}  // namespace praxle::platform
