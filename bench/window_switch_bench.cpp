// Switching chats and opening a large file in the real window under Xvfb, each in a fresh
// process. The chat switch goes from a short chat to one with a reply of about 200,000 tokens and
// to one of 2,000 messages, timed in the page from the click to the frame that shows the chat's
// last message at the end of the log; its reference is reading the chat's rows from SQLite alone.
// The file open goes from a click on a 2 MB file in the explorer to the frame that shows its
// first lines in the editor; its reference is the page's own `read_file` call for that file in a
// fresh process of its own. The texts are words of several scripts, not ASCII alone. Runs are
// interleaved and their medians reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "praxle/base/version.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/database.hpp"
#include "praxle/storage/sqlite.hpp"
#include "praxle/storage/workspace.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "window_session.hpp"

namespace praxle::bench {
namespace {

#ifdef PRAXLE_BIN_PATH

constexpr int kRuns = 3;

// A set-up step that failed ends the benchmark run at once.
void setup_check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chat switch benchmark set-up: %s failed\n", what);
        std::abort();
    }
}
constexpr int kManyMessages = 2000;
// About four bytes a token: a reply of about 200,000 tokens.
constexpr std::size_t kLongReplyBytes = 800'000;
// Just under the largest file `read_file` gives the text of (2 MiB).
constexpr std::size_t kLargeFileBytes = 2'000'000;
constexpr const char* kShortTitle = "Short chat";
constexpr const char* kLongTitle = "Long reply";
constexpr const char* kManyTitle = "Many messages";
constexpr const char* kLargeFile = "large.txt";
constexpr const char* kLastWords = "Ende der letzten Nachricht ✓ 終わり";

constexpr const char* kWords[] = {
    "the",    "Grüße",     "naïve",  "café",   "東京",    "Привет", "мир",   "λόγος",
    "change", "file",      "build",  "テスト", "données", "für",    "ñandú", "worker",
    "reply",  "Übersicht", "código", "数据",   "context", "stream", "über",  "résumé",
};

std::string words(std::size_t bytes, unsigned seed) {
    std::string out;
    out.reserve(bytes + 64);
    unsigned state = seed * 2654435761u + 1;
    int in_line = 0;
    while (out.size() < bytes) {
        state = state * 1103515245u + 12345u;
        out += kWords[(state >> 16) % std::size(kWords)];
        if (++in_line == 12) {
            out += '\n';
            in_line = 0;
        } else {
            out += ' ';
        }
    }
    return out;
}

// A long Markdown reply: paragraphs, now and then a heading or a list.
std::string long_reply() {
    std::string out;
    out.reserve(kLongReplyBytes + 1024);
    for (unsigned i = 0; out.size() < kLongReplyBytes; ++i) {
        if (i % 40 == 0)
            out += "## Abschnitt " + std::to_string(i / 40 + 1) + " — 部分\n\n";
        if (i % 17 == 5) {
            for (unsigned item = 0; item < 4; ++item)
                out += "- " + words(60, i * 4 + item) + "\n";
            out += '\n';
        }
        std::string paragraph = words(700, i);
        for (char& c : paragraph)
            c = c == '\n' ? ' ' : c;
        out += paragraph + "\n\n";
    }
    out += kLastWords;
    return out;
}

struct Chats {
    std::string short_id, long_id, many_id;
};

// Adds the long chats beside the one the set-up made, which becomes the short chat.
Chats fill_chats(const std::filesystem::path& database) {
    auto db = storage::open_database(database);
    setup_check(db.has_value(), "open the database");
    storage::Connection& conn = db->connection;
    auto workspaces = storage::load_recent_workspaces(conn, 10);
    setup_check(workspaces && workspaces->size() == 1, "the workspace");
    const std::string workspace = workspaces->front().id;
    auto sessions = storage::load_sessions(conn, workspace);
    setup_check(sessions && sessions->size() == 1, "the set-up chat");
    const storage::ChatSession first = sessions->front();
    auto add = [&](const char* title) {
        auto made = storage::insert_session(conn, workspace, *first.provider_id, first.model_id,
                                            title, first.mode, first.access, {});
        setup_check(made.has_value(), "a chat");
        return made->id;
    };
    Chats chats;
    chats.long_id = add(kLongTitle);
    {
        auto transaction = storage::Transaction::begin(conn);
        setup_check(transaction.has_value(), "a transaction");
        setup_check(storage::insert_message(conn, chats.long_id, storage::ChatRole::User,
                                            "Schreib mir bitte alles auf — 全部", false)
                        .has_value(),
                    "the question");
        setup_check(storage::insert_message(conn, chats.long_id, storage::ChatRole::Assistant,
                                            long_reply(), false)
                        .has_value(),
                    "the long reply");
        setup_check(transaction->commit().has_value(), "commit");
    }
    chats.many_id = add(kManyTitle);
    {
        auto transaction = storage::Transaction::begin(conn);
        setup_check(transaction.has_value(), "a transaction");
        for (int i = 0; i < kManyMessages; ++i) {
            const bool user = i % 2 == 0;
            std::string text = words(user ? 120 : 420, static_cast<unsigned>(i) + 7);
            if (i == kManyMessages - 1)
                text += kLastWords;
            setup_check(
                storage::insert_message(
                    conn, chats.many_id,
                    user ? storage::ChatRole::User : storage::ChatRole::Assistant, text, false)
                    .has_value(),
                "a message");
        }
        setup_check(transaction->commit().has_value(), "commit");
    }
    // The set-up chat last, so that it is the one the window opens with.
    auto renamed = storage::update_session_title(conn, first.id, kShortTitle);
    setup_check(renamed && renamed->has_value(), "the short chat");
    setup_check(
        storage::insert_message(conn, first.id, storage::ChatRole::User, "Kurz: hallo ✓", false)
            .has_value(),
        "the short chat's message");
    // A reply in it too: switching away from it is switching from a chat with replies.
    setup_check(
        storage::insert_message(conn, first.id, storage::ChatRole::Assistant,
                                "Hallo! Wie kann ich helfen? **Gern** — 喜んで 🙂", false)
            .has_value(),
        "the short chat's reply");
    chats.short_id = first.id;
    return chats;
}

// The chat's rows read from SQLite alone, on a connection of its own.
double read_rows_ms(const std::filesystem::path& database, const std::string& chat) {
    auto db = storage::open_database(database);
    setup_check(db.has_value(), "open the database");
    std::size_t bytes = 0;
    const double ms = ms_of([&] {
        auto rows = storage::load_session_messages(db->connection, chat);
        setup_check(rows.has_value(), "read the chat");
        for (const auto& row : *rows)
            bytes += row.content.size();
    });
    benchmark::DoNotOptimize(bytes);
    return ms;
}

// From the short chat to each long one and back, timed from the click to the frame that shows
// the chat's last message at the end of the log; marks "switch-<title>-<µs>".
constexpr const char* kSwitchProbe = R"JS(
  const config = @CONFIG@;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const until = (test, what) => new Promise((resolve, reject) => {
    const started = performance.now();
    const look = () => {
      if (test()) return resolve();
      if (performance.now() - started > 60000) return reject(new Error("waited for " + what));
      requestAnimationFrame(look);
    };
    look();
  });
  const opener = (title) => [...document.querySelectorAll(".chat-session-open")]
    .find((b) => b.querySelector(".chat-session-title")?.textContent === title);
  const lastShown = (words) => {
    const log = document.querySelector(".chat-log");
    const groups = log && log.querySelectorAll(".message-group");
    const last = groups && groups[groups.length - 1];
    if (!last || !last.textContent.includes(words)) return false;
    return log.scrollHeight - log.scrollTop - log.clientHeight < 2;
  };
  const open = async (title, words) => {
    const started = performance.now();
    opener(title).click();
    let shown = 0;
    await new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        if (shown || !lastShown(words)) return;
        shown = performance.now();
        seen.disconnect();
        resolve();
      });
      seen.observe(document.body, { childList: true, subtree: true, characterData: true });
      // Scrolling to the end may come in a frame of its own after the last change.
      until(() => shown || lastShown(words), title).then(() => {
        if (!shown) shown = performance.now();
        seen.disconnect();
        resolve();
      });
    });
    await frame();
    const painted = performance.now();
    const shownGroups = document.querySelectorAll(".chat-log .message-group");
    const groups = shownGroups.length;
    const units = shownGroups[groups - 1].textContent.length;
    // For the note, the same page asked once more with the chat shown: how long the back end and
    // the bridge take for it alone. (Asked during the switch, it would be read twice there.)
    const asked = performance.now();
    await bridge.invoke("list_message_page", { sessionId: config.ids[title] });
    const read = performance.now() - asked;
    await mark("switch-" + config.name[title] + "-" + Math.round((painted - started) * 1000));
    await mark("dom-" + config.name[title] + "-" + Math.round((shown - started) * 1000));
    await mark("groups-" + config.name[title] + "-" + groups + "-last-" + units);
    await mark("answered-" + config.name[title] + "-" + Math.round(read * 1000));
  };
  new Promise((resolve) => {
    const look = () => opener(config.short) && document.querySelector(".composer textarea") && resolve();
    new MutationObserver(look).observe(document, { childList: true, subtree: true });
  }).then(async () => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    for (const title of [config.long, config.many]) {
      opener(config.short).click();
      await until(() => lastShown(config.shortWords), "the short chat");
      await new Promise((resolve) => setTimeout(resolve, 500));
      await open(title, config.last);
    }
    await mark("done");
    await quit();
  }).catch((error) => mark("failed-" + String(error && error.message || error).replace(/\W+/g, "-")));
)JS";

// Opens the large file from the explorer, or (with `read`) only reads it with the page's own
// `read_file` call; marks "open-<µs>" or "read-<µs>".
constexpr const char* kFileProbe = R"JS(
  const config = @CONFIG@;
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const row = () => [...document.querySelectorAll(".tree-row")]
    .find((r) => r.querySelector(".tree-name")?.textContent === config.file);
  new Promise((resolve) => {
    const look = () => row() && document.querySelector(".composer textarea") && resolve();
    new MutationObserver(look).observe(document, { childList: true, subtree: true });
  }).then(async () => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    if (config.read) {
      const [workspace] = await bridge.invoke("list_workspaces", {});
      const started = performance.now();
      const read = await bridge.invoke("read_file", { workspaceId: workspace.id, path: config.file });
      const took = performance.now() - started;
      await mark("read-" + Math.round(took * 1000));
      await mark("units-" + read.text.length);
    } else {
      const started = performance.now();
      row().click();
      // Shown: the file's first lines are in the pane, drawn by the first screen or the editor.
      // Live: the editor itself shows them, and nothing stands over it.
      const has = (selector) => {
        const lines = document.querySelector(".ide-panel:not(.hidden) " + selector);
        return lines && lines.textContent.replace(/\u00a0/g, " ").includes(config.firstWords);
      };
      const until = (what, test) => new Promise((resolve, reject) => {
        const look = () => {
          if (test()) return resolve(performance.now());
          if (performance.now() - started > 60000) return reject(new Error("waited for " + what));
          requestAnimationFrame(look);
        };
        look();
      });
      const shown = await until("the file's lines", () => has(".editor-host"));
      await frame();
      const painted = performance.now();
      await until("the live editor", () =>
        has(".view-lines") && !document.querySelector(".ide-panel:not(.hidden) .first-screen"));
      await frame();
      await mark("open-" + Math.round((painted - started) * 1000));
      await mark("dom-" + Math.round((shown - started) * 1000));
      await mark("live-" + Math.round((performance.now() - started) * 1000));
    }
    await mark("done");
    await quit();
  }).catch((error) => mark("failed-" + String(error && error.message || error).replace(/\W+/g, "-")));
)JS";

// The number after `prefix` in the run's first mark that starts with it, in milliseconds
// (marks carry microseconds).
double marked_ms(WindowRun& run, const std::string& prefix) {
    if (!run.mark("done", std::chrono::seconds(120))) {
        std::fprintf(stderr, "a switch run did not finish:\n%s\n", run.output().c_str());
        return NAN;
    }
    auto name = run.mark_starting(prefix);
    if (!name)
        return NAN;
    return std::stod(name->substr(prefix.size())) / 1000.0;
}

void BM_WindowChatSwitch(benchmark::State& state) {
    Display display;
    test_support::FakeModelServer server(test_support::ServerFlavor::OpenAi);
    test_support::TempDir home("praxle-bench");
    const auto project = home.path() / "project";
    if (!set_up_app(display, home.path(), server.base_url(), project)) {
        state.SkipWithError("the chat switch set-up failed");
        return;
    }
    const auto database = home.path() / "data" / kAppIdentifier / "praxle.sqlite";
    const Chats chats = fill_chats(database);
    const nlohmann::json config = {
        {"short", kShortTitle},
        {"shortWords", "喜んで"},
        {"long", kLongTitle},
        {"many", kManyTitle},
        {"last", kLastWords},
        {"name", {{kLongTitle, "long"}, {kManyTitle, "many"}}},
        {"ids", {{kLongTitle, chats.long_id}, {kManyTitle, chats.many_id}}},
    };
    std::vector<double> long_ms, many_ms, long_dom, many_dom, long_rows, many_rows, long_answer,
        many_answer;
    std::string groups;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            long_rows.push_back(read_rows_ms(database, chats.long_id));
            many_rows.push_back(read_rows_ms(database, chats.many_id));
            WindowRun run(display, home.path(), with_config(kSwitchProbe, config.dump()));
            long_ms.push_back(marked_ms(run, "switch-long-"));
            many_ms.push_back(marked_ms(run, "switch-many-"));
            long_dom.push_back(marked_ms(run, "dom-long-"));
            many_dom.push_back(marked_ms(run, "dom-many-"));
            long_answer.push_back(marked_ms(run, "answered-long-"));
            many_answer.push_back(marked_ms(run, "answered-many-"));
            if (i == 0) {
                groups = run.mark_starting("groups-long-").value_or("?") + ", " +
                         run.mark_starting("groups-many-").value_or("?");
            }
            run.wait_exit(std::chrono::seconds(30));
        }
    }
    const std::string how = std::to_string(kRuns) + " runs, fresh process each, median";
    figure({.what = "chat switch to a ~200k-token reply: last screen shown",
            .value = median(long_ms),
            .unit = "ms",
            .reference = "the chat's rows read from SQLite",
            .reference_value = median(long_rows),
            .target = "<= 100 ms",
            .note = how + "; in the DOM " + std::to_string(median(long_dom)).substr(0, 5) +
                    " ms; its page read alone " + std::to_string(median(long_answer)).substr(0, 5) +
                    " ms; rendered " + groups});
    figure({.what = "chat switch to a 2,000-message chat: last screen shown",
            .value = median(many_ms),
            .unit = "ms",
            .reference = "the chat's rows read from SQLite",
            .reference_value = median(many_rows),
            .target = "<= 100 ms",
            .note = how + "; in the DOM " + std::to_string(median(many_dom)).substr(0, 5) +
                    " ms; its page read alone " + std::to_string(median(many_answer)).substr(0, 5) +
                    " ms"});
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowChatSwitch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WindowFileOpen(benchmark::State& state) {
    Display display;
    test_support::FakeModelServer server(test_support::ServerFlavor::OpenAi);
    test_support::TempDir home("praxle-bench");
    const auto project = home.path() / "project";
    if (!set_up_app(display, home.path(), server.base_url(), project)) {
        state.SkipWithError("the file open set-up failed");
        return;
    }
    const std::string text = words(kLargeFileBytes, 3);
    std::ofstream(project / kLargeFile, std::ios::binary) << text;
    const std::string first_words = text.substr(0, text.find(' ', 20));
    std::vector<double> open_ms, dom_ms, live_ms, read_ms;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            for (bool read : {true, false}) {
                const nlohmann::json config = {
                    {"file", kLargeFile}, {"firstWords", first_words}, {"read", read}};
                WindowRun run(display, home.path(), with_config(kFileProbe, config.dump()));
                if (read) {
                    read_ms.push_back(marked_ms(run, "read-"));
                } else {
                    open_ms.push_back(marked_ms(run, "open-"));
                    dom_ms.push_back(marked_ms(run, "dom-"));
                    live_ms.push_back(marked_ms(run, "live-"));
                }
                run.wait_exit(std::chrono::seconds(30));
            }
        }
    }
    figure({.what = "2 MB file opened in the editor: shown",
            .value = median(open_ms),
            .unit = "ms",
            .reference = "the page's read_file of it",
            .reference_value = median(read_ms),
            .target = "<= 1.5",
            .note = std::to_string(kRuns) + " interleaved runs, fresh process each, median; " +
                    "in the DOM " + std::to_string(median(dom_ms)).substr(0, 5) +
                    " ms; the editor live in its place " +
                    std::to_string(median(live_ms)).substr(0, 5) + " ms"});
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowFileOpen)->Iterations(1)->Unit(benchmark::kSecond);

#endif

}  // namespace
}  // namespace praxle::bench
