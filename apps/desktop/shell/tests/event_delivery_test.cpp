// Events from back-end threads to a real page, in the real window under a private Xvfb and
// session bus. The outer test starts those and runs this binary's inner test inside them; the
// inner one opens the window on a small page that records every event and reports through
// commands. Leaks are not checked in the inner run: GTK and WebKit keep what they keep.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/tests/packed_table.hpp"
#include "gtk_shell.hpp"
#include "praxle/base/text.hpp"
#include "praxle/test_support/hang_bound.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::shell {
namespace {

using nlohmann::json;
using test_support::read_line;
using test_support::start_program;

// Records every app event; runs the steps the C++ side drives, reporting what it saw at once.
constexpr const char* kPage = R"JS(
const bridge = window.__PRAXLE__;
const seen = [], streamed = [];
await bridge.listen("praxle://event", (envelope) => {
  seen.push(envelope.event);
  if (envelope.streamed) streamed.push(envelope.event.message.id);
});
await bridge.listen("test://hidden-done", () => {
  bridge.invoke("t_report", { step: "hidden", seen: seen.splice(0) });
});
await bridge.invoke("t_burst", {});
// Nothing may be waited for between the answer and this look at what arrived.
const atAnswer = seen.splice(0);
await bridge.invoke("t_report", { step: "burst", seen: atAnswer });
await bridge.invoke("t_report", { step: "streamed", seen: streamed });
await bridge.invoke("t_hidden", {});
await bridge.invoke("t_done", {});
)JS";

desktop::AppEvent delta(const std::string& message, const std::string& content,
                        std::uint32_t& content_at, const std::string& reasoning,
                        std::uint32_t& reasoning_at) {
    desktop::ChatDelta d{"s", message, content, reasoning, content_at, reasoning_at};
    content_at += utf16_len(content);
    reasoning_at += utf16_len(reasoning);
    return d;
}

// What the inner run hands back to the outer test, as JSON on standard error.
struct Inner {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, json> reports;
    std::vector<json> emitted;    // every event of the burst, as the page would read it
    bool hidden_in_time = false;  // the hidden window's events came with no answer to wait for
};

// The events in a form that does not depend on how deltas were joined: between two other
// events, each message's text and reasoning with the offset where they start, in the order the
// messages first appear; the other events as they are.
std::vector<json> canonical(const std::vector<json>& events) {
    std::vector<json> out;
    std::vector<json> segment;
    auto close = [&] {
        out.insert(out.end(), segment.begin(), segment.end());
        segment.clear();
    };
    for (const json& e : events) {
        if (e["type"] != "chat_delta") {
            close();
            out.push_back(e);
            continue;
        }
        json* run = nullptr;
        for (json& r : segment) {
            if (r["message_id"] == e["message_id"])
                run = &r;
        }
        if (run == nullptr) {
            segment.push_back(e);
            continue;
        }
        EXPECT_EQ(e["content_at"].get<std::uint64_t>(),
                  (*run)["content_at"].get<std::uint64_t>() +
                      utf16_len((*run)["content"].get<std::string>()));
        EXPECT_EQ(e["reasoning_at"].get<std::uint64_t>(),
                  (*run)["reasoning_at"].get<std::uint64_t>() +
                      utf16_len((*run)["reasoning"].get<std::string>()));
        (*run)["content"] = (*run)["content"].get<std::string>() + e["content"].get<std::string>();
        (*run)["reasoning"] =
            (*run)["reasoning"].get<std::string>() + e["reasoning"].get<std::string>();
    }
    close();
    return out;
}

TEST(EventDelivery, DISABLED_Inner) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    desktop::testing::PackedTable page(
        {{"index.html",
          "<html><body><script type=\"module\" src=\"/assets/t.js\"></script>"
          "</body></html>"},
         {"assets/t.js", kPage}});
    desktop::testing::PackedTable icons(
        std::map<std::string, std::string>{{"16.png", "not an image"}});
    GtkShell shell(page.table(), icons.table(), ShellOptions{});
    Executor executor;
    desktop::App app(shell, shell, executor);
    shell.attach(app);
    Inner inner;
    auto& table = app.commands();

    // Deltas of two messages with another event among them, from a worker thread, in groups
    // with pauses far longer than a flush between them (so a message's deltas on either side
    // of a pause come in different batches); answered right after the last.
    table.add("t_burst", desktop::Runs::async, [&](desktop::App& a, std::string_view) {
        std::uint32_t a_at = 0, a_rat = 0, b_at = 0, b_rat = 0;
        std::string a_text, a_reasoning, b_text;
        for (int group = 0; group < 6; ++group) {
            for (int i = 0; i < 40; ++i) {
                std::string piece = i % 9 == 0 ? "😀" : "t" + std::to_string(i);
                (i % 3 == 0 ? a_reasoning : i % 3 == 1 ? a_text : b_text) += piece;
                desktop::AppEvent e = i % 3 == 0   ? delta("a", "", a_at, piece, a_rat)
                                      : i % 3 == 1 ? delta("a", piece, a_at, "", a_rat)
                                                   : delta("b", piece, b_at, "", b_rat);
                inner.emitted.push_back(json::parse(desktop::serialize_event_envelope(e))["event"]);
                desktop::emit_app_event(a, std::move(e));
                if (i == 17) {
                    desktop::AppEvent other = desktop::GitChanged{"w" + std::to_string(i)};
                    inner.emitted.push_back(
                        json::parse(desktop::serialize_event_envelope(other))["event"]);
                    desktop::emit_app_event(a, std::move(other));
                }
            }
            if (group < 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        // Message a finishes with exactly the text it streamed, which the page is not sent
        // again; b with another, which it is.
        for (auto [id, content, reasoning] :
             {std::tuple{"a", a_text, a_reasoning}, std::tuple{"b", b_text + "!", std::string()}}) {
            storage::ChatMessageRecord message;
            message.id = id;
            message.session_id = "s";
            message.role = storage::ChatRole::Assistant;
            message.content = content;
            message.reasoning = reasoning;
            message.created_at = "2026-01-01T00:00:00Z";
            desktop::AppEvent e = desktop::ChatFinished{std::move(message)};
            inner.emitted.push_back(json::parse(desktop::serialize_event_envelope(e))["event"]);
            desktop::emit_app_event(a, std::move(e));
        }
        return desktop::CommandResult("null");
    });
    // With the window hidden: events and then a sign, with no answer to wait for; the page's
    // report comes back before this call is answered.
    table.add("t_hidden", desktop::Runs::async, [&](desktop::App& a, std::string_view) {
        (void)a.shell().hide_main_window();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 3; ++i)
            desktop::emit_app_event(a, desktop::WorkspaceClosed{"h" + std::to_string(i)});
        a.events().emit("test://hidden-done", "null");
        std::unique_lock lock(inner.mutex);
        inner.hidden_in_time = inner.changed.wait_for(
            lock, test_support::kHangBound, [&] { return inner.reports.count("hidden") > 0; });
        return desktop::CommandResult("null");
    });
    table.add("t_report", desktop::Runs::sync, [&](desktop::App&, std::string_view args) {
        json report = json::parse(args);
        std::lock_guard lock(inner.mutex);
        inner.reports[report["step"]] = report["seen"];
        inner.changed.notify_all();
        return desktop::CommandResult("null");
    });
    table.add("t_done", desktop::Runs::sync, [&](desktop::App& a, std::string_view) {
        a.shell().exit(0);
        return desktop::CommandResult("null");
    });
    // A page that never gets this far ends the run.
    g_timeout_add_seconds(
        60,
        [](gpointer s) {
            static_cast<GtkShell*>(s)->exit(3);
            return G_SOURCE_REMOVE;
        },
        &shell);
    char name[] = "event_delivery_test";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(shell.run(1, argv), 0) << "the page did not finish its steps";

    std::lock_guard lock(inner.mutex);
    ASSERT_TRUE(inner.reports.count("burst"));
    const std::vector<json> burst = inner.reports["burst"];
    EXPECT_EQ(canonical(burst), canonical(inner.emitted))
        << "every event of the burst arrived before its answer, in order";
    EXPECT_LT(burst.size(), inner.emitted.size()) << "deltas were joined";
    EXPECT_GT(burst.size(), canonical(inner.emitted).size())
        << "the pauses split the burst into batches";
    EXPECT_EQ(inner.reports["streamed"], json::array({"a"}))
        << "only the message that finished with the text it streamed came without it";
    ASSERT_TRUE(inner.hidden_in_time) << "the hidden window got no events";
    EXPECT_EQ(inner.reports["hidden"].size(), 3u);
}

TEST(EventDelivery, ReachThePageInOrderBeforeAnswersAndWhileHidden) {
    test_support::TempDir home("praxle-shell-test");
    int fd;
    pid_t xvfb = start_program(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x900x24"}, {}, 3, fd);
    ASSERT_GT(xvfb, 0);
    const std::string display = ":" + read_line(fd, "");
    close(fd);
    pid_t bus =
        start_program({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, 3, fd);
    ASSERT_GT(bus, 0);
    const std::string address = read_line(fd, "");
    close(fd);
    const std::string h = home.path().string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Both output streams into the pipe on standard error: gtest reports on standard output.
    pid_t run = start_program(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=EventDelivery.DISABLED_Inner"},
        {"HOME=" + h, "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address,
         "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache",
         "XDG_CONFIG_HOME=" + h + "/config", "XDG_RUNTIME_DIR=" + h, "PATH=/usr/bin:/bin",
         "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GIO_USE_VFS=local",
         "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"},
        2, fd);
    std::string output;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 90'000) <= 0) {
            kill(run, SIGKILL);
            break;
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    int status = 0;
    waitpid(run, &status, 0);
    for (pid_t pid : {bus, xvfb}) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ":\n"
                                                               << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace praxle::shell
