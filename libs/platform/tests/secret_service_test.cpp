// The Secret Service store against a real gnome-keyring, in a private D-Bus session with a
// temporary HOME: `printf test | gnome-keyring-daemon --unlock` creates and unlocks the default
// collection there without a prompt. The session tests re-run this binary inside that session.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// A keyring that has no collection yet, as on a desktop where the login keyring was never made:
// creating one needs the keyring's prompt, which cannot show without a display, so storing fails
// in plain words, within the session's deadline, and nothing is kept anywhere else.
TEST(SecretService, NoCollectionAndNoPromptIsAPlainError) {
    const std::string dbus = find_program("dbus-run-session");
    const std::string keyring = find_program("gnome-keyring-daemon");
    const std::string gdbus = find_program("gdbus");
    if (dbus.empty() || keyring.empty() || gdbus.empty())
        GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or gdbus is missing";
    test_support::TempDir home;
    const std::string script =
        keyring + " --start --components=secrets >/dev/null && " + gdbus + " wait --session " +
        "--timeout " + std::to_string(kServiceNameWaitSeconds) +
        " org.freedesktop.secrets || exit " + std::to_string(kNoServiceExit) +
        "; exec \"$0\" --gtest_also_run_disabled_tests " + inner_filter("DISABLED_NoCollection");
    // No DISPLAY or WAYLAND_DISPLAY: base_env passes neither. libsecret's prompt set-up keeps a
    // few bytes inside gio that the leak checker would count against us.
    const auto suppressions = home.path() / "lsan.supp";
    std::ofstream(suppressions) << "leak:_secret_prompt_instance\n";
    auto env = base_env(home.path());
    std::erase_if(env, [](const std::string& e) { return e.starts_with("LSAN_OPTIONS="); });
    env.push_back("LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" + suppressions.string());
    ChildRun run = run_with_deadline({dbus, "--", "/bin/sh", "-c", script, self_exe()}, env,
                                     home.path() / "output.txt");
    if (run.exit_code == kNoServiceExit)
        GTEST_SKIP() << "gnome-keyring-daemon could not start here:\n" << run.output;
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Runs one of the session tests below on a private session bus on which no program offers the
// Secret Service, and none can be started.
ChildRun run_on_bare_bus(const char* test) {
    const std::string dbus = find_program("dbus-run-session");
    if (dbus.empty())
        return {kNoServiceExit, "dbus-run-session is missing"};
    test_support::TempDir home;
    const auto config = home.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir="
                          << home.path().string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    return run_with_deadline({dbus, "--config-file=" + config.string(), "--", self_exe(),
                              "--gtest_also_run_disabled_tests", inner_filter(test)},
                             base_env(home.path()), home.path() / "output.txt");
}

TEST(SecretService, NoKeyringOnTheBusIsAPlainError) {
    ChildRun run = run_on_bare_bus("DISABLED_NoKeyring");
    if (run.exit_code == kNoServiceExit)
        GTEST_SKIP() << run.output;
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// A keyring that is running but fails (the test serves one on the bare bus): its errors, a
// timeout among them, are not told as a missing keyring.
TEST(SecretService, AFailingKeyringIsNotAMissingOne) {
    ChildRun run = run_on_bare_bus("DISABLED_FailingKeyring");
    if (run.exit_code == kNoServiceExit)
        GTEST_SKIP() << run.output;
    ASSERT_EQ(run.exit_code, 0) << run.output;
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

constexpr std::string_view kNoKeyringText =
    "the OS credential store is unavailable: no keyring is running in this desktop session. "
    "Praxle keeps API keys in a keyring that offers the Secret Service, such as GNOME Keyring, or "
    "KeePassXC with its Secret Service integration turned on: start one, then try again (";

void expect_no_keyring(const CredentialError& error) {
    EXPECT_EQ(error.kind, CredentialError::Kind::Unavailable);
    EXPECT_EQ(error.display().rfind(kNoKeyringText, 0), 0u) << error.display();
}

TEST(SecretServiceSession, DISABLED_NoService) {
    auto store = make_secret_service_store();
    auto read = store->read("provider:x");
    ASSERT_FALSE(read);
    expect_no_keyring(read.error());
    auto write = store->write("provider:x", "sk");
    ASSERT_FALSE(write);
    expect_no_keyring(write.error());
    EXPECT_FALSE(store->remove("provider:x"));
}

TEST(SecretServiceSession, DISABLED_NoKeyring) {
    auto store = make_secret_service_store();
    auto write = store->write("provider:x", "sk");
    ASSERT_FALSE(write);
    expect_no_keyring(write.error());
    auto read = store->read("provider:x");
    ASSERT_FALSE(read);
    expect_no_keyring(read.error());
}

// Owns the Secret Service's name on the session bus and answers every call to it with the
// D-Bus error of that name in `error_name`, from gio's own worker thread.
class FailingKeyring {
  public:
    FailingKeyring() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (bus_ == nullptr) {
            ADD_FAILURE() << "no session bus: " << (error ? error->message : "?");
            if (error != nullptr)
                g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(bus_, &FailingKeyring::answer, this, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (owned == nullptr) {
            ADD_FAILURE() << "the name was not ours: " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(owned);
    }
    ~FailingKeyring() {
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    FailingKeyring(const FailingKeyring&) = delete;
    FailingKeyring& operator=(const FailingKeyring&) = delete;

    std::atomic<const char*> error_name{"org.example.Keyring.Broken"};

  private:
    static GDBusMessage* answer(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                gpointer self) {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        GDBusMessage* reply = g_dbus_message_new_method_error_literal(
            message, static_cast<FailingKeyring*>(self)->error_name.load(), "the test keyring");
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* bus_ = nullptr;
};

TEST(SecretServiceSession, DISABLED_FailingKeyring) {
    FailingKeyring keyring;
    auto store = make_secret_service_store();
    // gio carries an error domain and code that has no D-Bus name of its own in a name like
    // this one: here the timeout of a call, as the caller's own gio reports it.
    const char* timed_out = "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code24";
    const std::string_view no_answer =
        "the OS credential store is unavailable: the keyring is running but did not answer in "
        "time. If it shows a prompt, answer it; otherwise restart the keyring, then try again (";
    keyring.error_name = timed_out;
    auto late_read = store->read("provider:x");
    ASSERT_FALSE(late_read);
    EXPECT_EQ(late_read.error().display().rfind(no_answer, 0), 0u) << late_read.error().display();
    auto late_write = store->write("provider:x", "sk");
    ASSERT_FALSE(late_write);
    EXPECT_EQ(late_write.error().display().rfind(no_answer, 0), 0u) << late_write.error().display();

    keyring.error_name = "org.example.Keyring.Broken";
    auto read = store->read("provider:x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display().rfind(
                  "the OS credential store is unavailable: the keyring could not keep or read the "
                  "key (",
                  0),
              0u)
        << read.error().display();
    auto write = store->write("provider:x", "sk");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, CredentialError::Kind::Unavailable);
    EXPECT_EQ(write.error().display().find("no keyring is running"), std::string::npos)
        << write.error().display();
}

TEST(SecretServiceSession, DISABLED_NoCollection) {
    auto store = make_secret_service_store();
    const auto started = std::chrono::steady_clock::now();
    auto write = store->write("provider:x", "sk");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(write);
    std::cout << "store failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms: " << write.error().display() << "\n";
    EXPECT_EQ(write.error().display().rfind(
                  "the OS credential store is unavailable: the keyring has no default collection "
                  "to keep the key in, and Praxle could not create one. ",
                  0),
              0u)
        << write.error().display();
    EXPECT_EQ(write.error().display().find("Object does not exist"), std::string::npos);
    // Nothing was kept.
    EXPECT_EQ(store->read("provider:x").value_or("(failed)"), std::nullopt);
}

}  // namespace
}  // namespace praxle::platform
