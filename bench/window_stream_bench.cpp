// A reply of 200,000 one-token deltas streamed into the real window under Xvfb, from a fake
// model server on loopback, with the chat open in the page. The page-side probe counts the text
// the page receives (UTF-16 units, not events: deltas may arrive joined) and marks when all of it
// arrived, when the finished reply shows and when the page holds its whole text; it also keeps
// the longest time its main thread went without running a timer. Figures: send to the whole text
// in the page against `curl -N` reading the same stream, that longest stall, the delivery time
// against the back end's own (the windowless chain over the same server and body, and the back
// end's chat_finished in the same run), where the finish goes (the finished message's event, the
// finished reply in the document, the next frame and its layout), CPU per back-end delta of the
// main and web processes, the main process's memory before, at peak and after, and the web
// process's before sending and at peak. The same reply paced over a few seconds shows what the
// finish costs when the page showed the reply as it grew, and a long reply at a real model's
// pace (most of it at once, then 2,000 or 200 tokens a second) what the page's stalls are while
// it grows. The reference page is a bare WebKitGTK page that reads the same stream and lays out
// the same blocks. Runs are interleaved (curl, windowless, bare page, window, paced windows) and
// their medians reported.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/state.hpp"
#include "figures.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/database.hpp"
#include "praxle/storage/workspace.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "reply/live_reply.hpp"
#include "window_session.hpp"
#include "windowless_shell.hpp"

namespace praxle::bench {
namespace {

#ifdef PRAXLE_BIN_PATH

using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ServerFlavor;

constexpr int kDeltas = 200'000;
constexpr int kRuns = 3;
constexpr std::size_t kSocketPieceBytes = 16 * 1024;
// The same reply paced as a server that writes it over a few seconds: pieces of this size with a
// pause after each, so the page shows the growing reply several times before it ends.
constexpr std::size_t kPacedPieceBytes = 64 * 1024;
constexpr std::chrono::milliseconds kPacedPause{8};
// A long reply at a real model's pace: its first 150,000 tokens at once, then this many tokens a
// second for ten seconds.
constexpr int kRealRates[] = {2'000, 200};
constexpr int kRealStart = 150'000;
constexpr int kRealSeconds = 10;
constexpr std::chrono::milliseconds kRealTick{10};
constexpr const char* kCurlBody =
    R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"go"}]})";

// A reply's body as the server sends it: pieces, with a pause after each from `paced_from` on.
struct Pacing {
    std::vector<std::string> pieces;
    std::size_t paced_from = 0;
    std::chrono::milliseconds pause{0};
};

Pacing cut_body(const std::string& body, std::size_t piece, std::size_t paced_from_byte,
                std::chrono::milliseconds pause) {
    Pacing out;
    out.pause = pause;
    out.paced_from = body.size();
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (at >= paced_from_byte && out.paced_from == body.size())
            out.paced_from = out.pieces.size();
        out.pieces.push_back(body.substr(at, piece));
    }
    return out;
}

Pacing real_paced(int rate) {
    const int paced = rate * kRealSeconds;
    const std::vector<std::string> events =
        test_support::openai_sse(desktop::bench::one_token_reply(kRealStart + paced));
    // The last `paced` events go in groups, one group a tick; those before them at once.
    const std::size_t per_tick = static_cast<std::size_t>(rate) * kRealTick.count() / 1000;
    const std::size_t first_paced = events.size() - static_cast<std::size_t>(paced);
    std::string start;
    for (std::size_t i = 0; i < first_paced; ++i)
        start += events[i];
    Pacing out = cut_body(start, kSocketPieceBytes, start.size(), kRealTick);
    out.paced_from = out.pieces.size();
    for (std::size_t i = first_paced; i < events.size();) {
        std::string group;
        for (std::size_t n = 0; n < per_tick && i < events.size(); ++n)
            group += events[i++];
        out.pieces.push_back(std::move(group));
    }
    return out;
}

// The measured start: once the shell shows with the chat open, send one message and count the
// text of its reply as the page receives it.
constexpr const char* kStreamProbe = R"JS(
  const config = @CONFIG@;
  let units = 0, last = 0, replyId = null, sentAt = 0, firstDelta = 0;
  // The longest wait between two runs of a timer that asks to run at once, from the send until a
  // second after the whole text is in the page.
  let stall = 0, tickedAt = 0, ticking = false;
  const tick = () => {
    const now = performance.now();
    stall = Math.max(stall, now - tickedAt);
    tickedAt = now;
    if (ticking) setTimeout(tick, 0);
  };
  // The longest wait between two frames over the same span.
  let frameGap = 0, framedAt = 0;
  const frame = (now) => {
    if (framedAt) frameGap = Math.max(frameGap, now - framedAt);
    framedAt = now;
    if (ticking) requestAnimationFrame(frame);
  };
  // The first text of the streaming reply in the view, marked at the frame that shows it.
  const firstText = new MutationObserver(() => {
    const live = document.querySelector(".chat-message.role-assistant.status-streaming");
    const text = live && live.querySelector(".chat-reasoning-text, .markdown, .md-live");
    if (!sentAt || !text || text.textContent.length === 0) return;
    firstText.disconnect();
    requestAnimationFrame(() => {
      mark("first-text");
      mark("first-units-" + firstDelta);
    });
  });
  bridge.listen("praxle://event", (envelope) => {
    const event = envelope.event;
    if (event.type === "chat_delta") {
      if (!firstDelta) firstDelta = event.content.length + event.reasoning.length;
      units += event.content.length + event.reasoning.length;
      last = performance.now();
    } else if (event.type === "chat_finished" && event.message.id === replyId) {
      // All of the reply's text arrived with its last delta.
      const text = event.message.content.length + event.message.reasoning.length;
      mark("delivered", performance.now() - last);
      mark("units-" + units + "-of-" + text);
      // The finished reply in the view, with (nearly) all of its text laid out; then with all of
      // it (the reply is words without Markdown marks, shown as they are but for the blank
      // before the first).
      const started = performance.now();
      // Where the finish goes: the finished reply in the document (the end of the task that
      // rendered it), the next frame (the window lays out the new text before it), and the first
      // task after that frame.
      const finish = { committed: 0, frame: 0, laidOut: 0 };
      const committed = new MutationObserver(() => {
        if (!document.querySelector(`[data-message="${replyId}"] .status-complete`)) return;
        committed.disconnect();
        finish.committed = performance.now();
        requestAnimationFrame(() => {
          finish.frame = performance.now();
          setTimeout(() => (finish.laidOut = performance.now()), 0);
        });
      });
      committed.observe(document.body, { childList: true, subtree: true, attributes: true });
      const content = event.message.content.trim(), reasoning = event.message.reasoning;
      // The finished reply is looked at whenever the document changes, so "whole" is marked by
      // the change that completed it, not by a later look. Its text is read node by node against
      // the expected one: a copy of the whole text (textContent) would make the look itself cost
      // the page an allocation of megabytes, and a collection, on the path it measures.
      const compare = (root, expected) => {
        const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        let units = 0, same = true;
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const data = node.data;
          if (same && !expected.startsWith(data, units)) same = false;
          units += data.length;
        }
        return { units, same: same && units === expected.length };
      };
      let seen = false, whole = false;
      const lookAtReply = () => {
        if (whole) return;
        const done = document.querySelector(`[data-message="${replyId}"] .status-complete`);
        const text = done && done.querySelector(".markdown");
        const shownText = text ? compare(text, content) : { units: 0, same: false };
        if (!seen && shownText.units >= event.message.content.length * 0.95) {
          seen = true;
          mark("shown");
        }
        const thought = done && done.querySelector(".chat-reasoning-text");
        // Rendered, not only shown as written.
        const rendered = text && !text.querySelector(".md-live");
        if (!rendered || !shownText.same || (reasoning && !(thought && compare(thought, reasoning).same))) return;
        whole = true;
        watch.disconnect();
        clearTimeout(giveUp);
        mark("whole");
        const wholeAt = performance.now();
        // The whole text laid out: the first task after the next frame.
        requestAnimationFrame(() => setTimeout(() => mark("whole-laid-out"), 0));
        // The frame that shows the finished reply may come after this look.
        const report = () => {
          const now = performance.now();
          if (!finish.laidOut && now - wholeAt < 1000) return setTimeout(report, 10);
          mark("finish-event", now - started);
          if (finish.laidOut) {
            mark("finish-committed", now - finish.committed);
            mark("finish-frame", now - finish.frame);
            mark("finish-laid-out", now - finish.laidOut);
          }
        };
        report();
        setTimeout(() => {
          ticking = false;
          mark("stall-" + Math.round(stall));
          mark("frame-gap-" + Math.round(frameGap));
        }, 1000);
      };
      const watch = new MutationObserver(lookAtReply);
      watch.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      const giveUp = setTimeout(() => {
        if (whole) return;
        watch.disconnect();
        const done = document.querySelector(`[data-message="${replyId}"] .status-complete`);
        mark("not-shown-" + (done ? done.textContent.length : -1));
      }, 60000);
      lookAtReply();
    }
  });
  const look = () => {
    const open = document.querySelector(".shell") && !document.querySelector(".startup-screen") &&
      document.querySelector(".composer textarea");
    if (!open || look.done) return;
    look.done = true;
    setTimeout(async () => {
      await mark("sending");
      sentAt = performance.now();
      tickedAt = sentAt;
      ticking = true;
      tick();
      requestAnimationFrame(frame);
      firstText.observe(document.body, { childList: true, subtree: true, characterData: true });
      const answer = await bridge.invoke("send_message", { sessionId: config.session, content: "go" });
      replyId = answer.assistant.id;
    }, 1000);
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true });
)JS";

// The reference page: a bare WebKitGTK page (the floor program) with no project code, which reads
// the same stream as it comes, as curl does, and then puts the reply's text into the document as
// the blocks the chat lays it out in, with the same rules for them, and marks when the whole text
// is laid out (the first task after the next frame). The blocks wait in a template parsed before
// the send.
constexpr const char* kBarePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; font: 14px/1.5 sans-serif; }
#log { max-width: 860px; margin: 0 auto; padding: 16px; height: 100vh; overflow: auto;
  box-sizing: border-box; }
.markdown > *, .md-runs, .md-run { content-visibility: auto;
  contain-intrinsic-block-size: auto calc(var(--md-lines, 1) * 1lh); }
.md-runs, .md-run { display: inline-block; width: 100%; vertical-align: top; }
</style></head><body><div id="log"></div><template id="reply">@REPLY@</template><script>
const floor = webkit.messageHandlers.floor;
const mark = (name) => floor.postMessage("mark " + name + " 0");
setTimeout(async () => {
  mark("sending");
  try {
  const response = await fetch("/v1/chat/completions", { method: "POST",
    headers: { "Content-Type": "application/json" }, body: @BODY@ });
  const reader = response.body.getReader();
  while (!(await reader.read()).done);
  mark("received");
  const log = document.getElementById("log");
  log.append(document.importNode(document.getElementById("reply").content, true));
  const text = log.querySelector(".markdown").textContent;
  if (text.length !== @UNITS@) mark("wrong-" + text.length);
  requestAnimationFrame(() => setTimeout(() => mark("whole-laid-out"), 0));
  } catch (error) {
    mark("wrong-fetch");
  }
}, 1000);
</script></body></html>)HTML";

// UTF-16 units of the UTF-8 character that starts with `lead`, and its bytes.
std::pair<int, int> utf8_char(unsigned char lead) {
    if (lead >= 0xF0)
        return {2, 4};
    return {1, lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1};
}

// The text as the chat lays out a long paragraph: pieces of at most 2,048 UTF-16 units (cut after
// a blank in their second half where they have one) in runs of at most 8,192, each run a box with
// its estimated lines (70 characters a line), and more than one run in boxes of 8 runs with the
// lines of their runs; pieces are separate text nodes.
std::string runs_html(const std::string& text) {
    constexpr int kPiece = 2048, kRun = 4 * kPiece, kLine = 70, kRunsPerBox = 8;
    std::vector<std::pair<std::string, int>> pieces;  // text, units
    std::size_t start = 0, blank = std::string::npos;
    int units = 0, blank_units = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto [width, bytes] = utf8_char(static_cast<unsigned char>(text[at]));
        if (units + width > kPiece) {
            const bool at_blank = blank != std::string::npos && blank_units > kPiece / 2;
            const std::size_t end = at_blank ? blank : at;
            const int taken = at_blank ? blank_units : units;
            pieces.emplace_back(text.substr(start, end - start), taken);
            start = end;
            units -= taken;
            blank = std::string::npos;
        }
        units += width;
        at += static_cast<std::size_t>(bytes);
        if (text[at - 1] == ' ') {
            blank = at;
            blank_units = units;
        }
    }
    if (start < text.size())
        pieces.emplace_back(text.substr(start), units);
    std::vector<std::pair<std::string, int>> runs;  // HTML, lines
    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t end = first;
        int run = 0;
        std::string body;
        while (end < pieces.size() && (end == first || run + pieces[end].second <= kRun)) {
            if (end > first)
                body += "<!---->";
            body += pieces[end].first;
            run += pieces[end++].second;
        }
        const int lines = (run + kLine - 1) / kLine;
        runs.emplace_back("<span class=\"md-run\" style=\"--md-lines: " + std::to_string(lines) +
                              "\">" + body + "</span>",
                          lines);
        first = end;
    }
    if (runs.size() == 1)
        return runs.front().first;
    std::string html;
    for (std::size_t first = 0; first < runs.size(); first += kRunsPerBox) {
        std::string body;
        int lines = 0;
        for (std::size_t i = first; i < std::min(runs.size(), first + kRunsPerBox); ++i) {
            body += runs[i].first;
            lines += runs[i].second;
        }
        html += "<span class=\"md-runs\" style=\"--md-lines: " + std::to_string(lines) + "\">" +
                body + "</span>";
    }
    return html;
}

std::string bare_page(const ScriptedReply& reply, const std::string& request_body) {
    std::string content, reasoning;
    for (const auto& piece : reply.content)
        content += piece;
    for (const auto& piece : reply.reasoning)
        reasoning += piece;
    content.erase(0, content.find_first_not_of(' '));
    const std::string blocks =
        "<details class=\"chat-reasoning\"><summary>Thinking</summary><div>" +
        runs_html(reasoning) + "</div></details><div class=\"markdown\"><p style=\"--md-lines: " +
        std::to_string(utf16_len(content) / 70 + 1) + "\">" + runs_html(content) + "</p></div>";
    std::string page = kBarePage;
    const auto put = [&page](std::string_view marker, const std::string& value) {
        page.replace(page.find(marker), marker.size(), value);
    };
    put("@REPLY@", blocks);
    put("@BODY@", nlohmann::json(request_body).dump());
    put("@UNITS@", std::to_string(utf16_len(content)));
    return page;
}

// Seconds from the bare page's send to its whole text laid out, and from the stream's end to
// that; NAN when it did not get there.
struct BareTimes {
    double whole_s = NAN, layout_s = NAN;
};

BareTimes bare_run(const Display& display, const std::filesystem::path& page,
                   const std::string& base_url) {
    test_support::TempDir home("praxle-bench");
    int fd = -1;
    const pid_t pid =
        start_floor(display, home.path(), true, fd,
                    {"PRAXLE_FLOOR_PAGE=" + page.string(), "PRAXLE_FLOOR_BASE=" + base_url + "/"});
    std::string seen;
    const std::string sending = test_support::read_line(fd, "bench sending ", &seen);
    // "whole-laid-out", or "wrong-…" when the page did not get there; "received" comes before.
    const std::string whole = test_support::read_line(fd, "bench w", &seen);
    const std::size_t line = seen.find("bench received ");
    const std::string received =
        line == std::string::npos ? "" : seen.substr(line, seen.find('\n', line) - line);
    close(fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (sending.empty() || received.empty() || !whole.starts_with("bench whole-laid-out ")) {
        std::fprintf(stderr, "bare page run incomplete:\n%s\n", seen.c_str());
        return {};
    }
    const auto at = [](const std::string& line) {
        return std::stoll(line.substr(line.rfind(' ') + 1));
    };
    return {double(at(whole) - at(sending)) / 1e9, double(at(whole) - at(received)) / 1e9};
}

// The back end alone over the same server and body: the stream chain into a shell that does
// nothing with the events. Wall time and the streaming thread's CPU.
struct Windowless {
    desktop::bench::WindowlessShell shell;
    Executor executor;
    desktop::App app{shell, shell, executor};
    test_support::TempDir dir{"praxle-bench"};
    std::unique_ptr<desktop::AppState> state;

    Windowless() {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        auto database = storage::open_database(dir / "praxle.sqlite");
        desktop::bench::check(lock.has_value() && database.has_value(), "windowless state");
        state =
            std::make_unique<desktop::AppState>(std::move(*lock), std::move(*database), dir.path());
    }

    // Seconds of wall time and of CPU for one reply.
    std::pair<double, double> reply(const FakeModelServer& server, int number) {
        auto endpoint = providers::build_provider_endpoint(ProviderKind::OpenAiCompatible,
                                                           server.base_url(), std::nullopt);
        desktop::bench::check(endpoint.has_value(), "endpoint");
        std::string content, reasoning;
        const std::string id = "m" + std::to_string(number);
        desktop::StreamCallbackState stream{app,     *state,    "chat",      id,
                                            content, reasoning, std::nullopt};
        providers::ChatRequest request;
        request.model = "fake-model";
        request.messages.push_back({ChatRole::User, "go", {}, std::nullopt});
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        const long long wall0 = monotonic_ns();
        auto answer = desktop::stream_into_message(stream, state->provider_client, *endpoint,
                                                   request, CancellationToken());
        const long long wall1 = monotonic_ns();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        desktop::drop_live_reply(*state, id);
        desktop::bench::check(answer.has_value() && !content.empty(), "windowless stream");
        return {double(wall1 - wall0) / 1e9,
                double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9};
    }
};

// Seconds for `curl -N` to read the reply's stream from the server, as it comes.
double curl_run(const FakeModelServer& server) {
    const long long start = monotonic_ns();
    test_support::run_program({"curl", "-N", "-s", "-o", "/dev/null", "-H",
                               "Content-Type: application/json", "--data", kCurlBody,
                               server.url("/v1/chat/completions")});
    return double(monotonic_ns() - start) / 1e9;
}

// Samples a process's resident memory every 10 ms until stopped; keeps the highest.
class PeakSampler {
  public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  if (auto use = process_use(pid))
                      peak_ = std::max(peak_.load(), use->rss_mb);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~PeakSampler() { stop(); }
    double stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

struct WindowFigures {
    std::vector<double> first_delta_ms, first_text_ms, first_units, delivery_s, backend_s, shown_s,
        whole_s, whole_laid_out_s, stall_ms, frame_gap_ms, main_cpu_us, web_cpu_us, before_mb,
        peak_mb, after_mb, web_peak_mb, units, message_units, paints_per_s, web_idle_mb,
        finish_event_ms, finish_commit_ms, finish_frame_ms, finish_layout_ms, finish_total_ms;
    int failures = 0;
};

// The id of the chat updated last in the workspace used last ("" for none).
std::string latest_chat(const std::filesystem::path& database_path) {
    auto database = storage::open_database(database_path);
    if (!database)
        return "";
    auto workspaces = storage::load_recent_workspaces(database->connection, 1);
    if (!workspaces || workspaces->empty())
        return "";
    auto chats = storage::load_sessions(database->connection, workspaces->front().id);
    return chats && !chats->empty() ? chats->front().id : "";
}

void window_run(const Display& display, const FakeModelServer& server, WindowFigures& out) {
    test_support::TempDir home("praxle-bench");
    if (!set_up_app(display, home.path(), server.base_url(), home.path() / "project")) {
        ++out.failures;
        return;
    }
    // The chat the setup made, read from the database the app keeps.
    nlohmann::json config = {
        {"session", latest_chat(home.path() / "data/com.praxle.desktop/praxle.sqlite")}};
    WindowRun run(display, home.path(), with_config(kStreamProbe, config.dump()));
    auto sending = run.mark("sending");
    const pid_t web = run.web_pid();
    if (!sending || web <= 0) {
        std::fprintf(stderr, "stream run did not start:\n%s\n", run.output().c_str());
        ++out.failures;
        return;
    }
    const auto main0 = process_use(run.pid()), web0 = process_use(web);
    PeakSampler main_peak(run.pid()), web_peak(web);
    auto delivered = run.mark("delivered", std::chrono::seconds(300));
    const auto main1 = process_use(run.pid()), web1 = process_use(web);
    auto finished = run.mark("reply-finished", std::chrono::seconds(30));
    auto shown = run.mark("shown", std::chrono::seconds(70));
    auto whole = run.mark("whole", std::chrono::seconds(70));
    auto whole_laid_out = run.mark("whole-laid-out", std::chrono::seconds(5));
    if (!shown || !whole) {
        auto why = run.mark_starting("not-shown-");
        std::fprintf(stderr, "the finished reply did not show whole: %s\n",
                     why ? why->c_str() : "no mark");
    }
    // "stall-<ms>": the page's longest stall, marked a second after the whole text.
    if (whole)
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (auto stall = run.mark_starting("stall-"))
        out.stall_ms.push_back(std::stod(stall->substr(6)));
    if (auto gap = run.mark_starting("frame-gap-"))
        out.frame_gap_ms.push_back(std::stod(gap->substr(10)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double peak = main_peak.stop(), peak_web = web_peak.stop();
    const auto main2 = process_use(run.pid());
    if (!delivered || !finished || !main0 || !main1 || !web0 || !web1 || !main2) {
        std::fprintf(stderr, "stream run incomplete:\n%s\n", run.output().c_str());
        ++out.failures;
        return;
    }
    // "units-<delivered>-of-<the finished message's>"
    if (auto counted = run.mark_starting("units-")) {
        unsigned long long got = 0, of = 0;
        if (std::sscanf(counted->c_str(), "units-%llu-of-%llu", &got, &of) == 2) {
            out.units.push_back(double(got));
            out.message_units.push_back(double(of));
        }
    }
    // "painted-<n>": the window's paints from "sending" to the reply's end.
    if (auto painted = run.mark_starting("painted-"))
        out.paints_per_s.push_back(std::stod(painted->substr(8)) * 1e9 /
                                   double(*finished - *sending));
    // The first words: when the back end emitted its first delta, when the page showed text.
    auto first_delta = run.mark("first-delta", std::chrono::seconds(1));
    auto first_text = run.mark("first-text", std::chrono::seconds(1));
    if (first_delta && first_text) {
        out.first_delta_ms.push_back(double(*first_delta - *sending) / 1e6);
        out.first_text_ms.push_back(double(*first_text - *sending) / 1e6);
    }
    if (auto units = run.mark_starting("first-units-"))
        out.first_units.push_back(std::stod(units->substr(12)));
    out.delivery_s.push_back(double(*delivered - *sending) / 1e9);
    out.backend_s.push_back(double(*finished - *sending) / 1e9);
    out.shown_s.push_back(shown ? double(*shown - *sending) / 1e9 : NAN);
    out.whole_s.push_back(whole ? double(*whole - *sending) / 1e9 : NAN);
    out.whole_laid_out_s.push_back(whole_laid_out ? double(*whole_laid_out - *sending) / 1e9 : NAN);
    out.main_cpu_us.push_back((main1->cpu_s - main0->cpu_s) * 1e6 / kDeltas);
    out.web_cpu_us.push_back((web1->cpu_s - web0->cpu_s) * 1e6 / kDeltas);
    out.before_mb.push_back(main0->rss_mb);
    out.peak_mb.push_back(peak);
    out.after_mb.push_back(main2->rss_mb);
    out.web_peak_mb.push_back(peak_web);
    out.web_idle_mb.push_back(web0->rss_mb);
    // The finish, from the last delta: the finished message's event, the finished reply in the
    // document, the next frame, the first task after it.
    auto event = run.mark("finish-event", std::chrono::seconds(1));
    auto committed = run.mark("finish-committed", std::chrono::seconds(1));
    auto frame = run.mark("finish-frame", std::chrono::seconds(1));
    auto laid_out = run.mark("finish-laid-out", std::chrono::seconds(1));
    if (event && committed && frame && laid_out && whole) {
        out.finish_event_ms.push_back(double(*event - *delivered) / 1e6);
        out.finish_commit_ms.push_back(double(*committed - *event) / 1e6);
        out.finish_frame_ms.push_back(double(*frame - *committed) / 1e6);
        out.finish_layout_ms.push_back(double(*laid_out - *frame) / 1e6);
        out.finish_total_ms.push_back(double(*laid_out - *delivered) / 1e6);
    }
}

void BM_WindowStream(benchmark::State& state) {
    Display display;
    FakeModelServer server(ServerFlavor::OpenAi);
    const ScriptedReply reply = desktop::bench::one_token_reply(kDeltas);
    std::string body;
    for (const std::string& event : test_support::openai_sse(reply))
        body += event;
    // How the server sends each reply, cut once here: a handler that copied the whole body (some
    // 30 MB) for every request would hold back the first byte by as long as the copy takes.
    std::vector<Pacing> pacings;
    pacings.push_back(cut_body(body, kSocketPieceBytes, body.size(), {}));
    pacings.push_back(cut_body(body, kPacedPieceBytes, 0, kPacedPause));
    for (const int rate : kRealRates)
        pacings.push_back(real_paced(rate));
    auto pacing = std::make_shared<std::atomic<std::size_t>>(0);
    auto shared = std::make_shared<const std::vector<Pacing>>(std::move(pacings));
    server.on("POST", "/v1/chat/completions",
              [shared, pacing](const test_support::RecordedRequest&) {
                  const Pacing& how = (*shared)[*pacing];
                  Reply pieces = Reply::pieces({});
                  for (std::size_t i = 0; i < how.pieces.size(); ++i) {
                      pieces.send_built([shared, &how, i] { return how.pieces[i]; });
                      if (i >= how.paced_from)
                          pieces.pause(how.pause);
                  }
                  return pieces;
              });
    // The bare page reads the instant reply's stream.
    const test_support::TempDir pages("praxle-bench");
    const std::filesystem::path bare = pages / "bare.html";
    std::ofstream(bare) << bare_page(reply, kCurlBody);

    Windowless alone;
    std::vector<double> alone_wall, alone_cpu_us, curl_s;
    std::vector<double> bare_s, bare_layout_s, bare_floor_s;
    WindowFigures window, paced_window;
    WindowFigures real_window[std::size(kRealRates)];
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            // The same stream read by curl, as it comes.
            curl_s.push_back(curl_run(server));
            auto [wall, cpu] = alone.reply(server, i);
            alone_wall.push_back(wall);
            alone_cpu_us.push_back(cpu * 1e6 / kDeltas);
            const BareTimes bare_times = bare_run(display, bare, server.base_url());
            bare_s.push_back(bare_times.whole_s);
            bare_layout_s.push_back(bare_times.layout_s);
            bare_floor_s.push_back(curl_s.back() + bare_times.layout_s);
            window_run(display, server, window);
            *pacing = 1;
            window_run(display, server, paced_window);
            for (std::size_t rate = 0; rate < std::size(kRealRates); ++rate) {
                *pacing = 2 + rate;
                window_run(display, server, real_window[rate]);
            }
            *pacing = 0;
        }
    }
    const std::string how =
        std::to_string(window.delivery_s.size()) + " interleaved runs, median" +
        (window.failures ? ", " + std::to_string(window.failures) + " failed" : std::string());
    figure({.what = "stream: send to first text visible",
            .value = median(window.first_text_ms),
            .unit = "ms",
            .reference = "send to the back end's first delta, same run",
            .reference_value = median(window.first_delta_ms),
            .note = how});
    std::vector<double> first_wait;
    for (std::size_t i = 0; i < window.first_text_ms.size(); ++i)
        first_wait.push_back(window.first_text_ms[i] - window.first_delta_ms[i]);
    figure({.what = "stream: send to the page holding the whole text of the reply",
            .value = median(window.whole_s),
            .unit = "s",
            .reference = "curl -N reads the same stream",
            .reference_value = median(curl_s),
            .note = how});
    figure({.what = "stream: send to the whole text laid out",
            .value = median(window.whole_laid_out_s),
            .unit = "s",
            .reference = "curl -N reads the same stream",
            .reference_value = median(curl_s),
            .target = "<= 1.3",
            .note = how});
    figure({.what = "stream: send to the whole text laid out, against a bare page",
            .value = median(window.whole_laid_out_s),
            .unit = "s",
            .reference = "bare WebKitGTK page reads the stream, lays out the same blocks",
            .reference_value = median(bare_s),
            .target = "<= 1.2",
            .note = how});
    figure({.what = "stream: send to the whole text laid out, against the bytes and a bare layout",
            .value = median(window.whole_laid_out_s),
            .unit = "s",
            .reference = "curl -N + the bare page's layout of the same blocks, each run",
            .reference_value = median(bare_floor_s),
            .target = "<= 1.2",
            .note = how});
    figure({.what = "stream: the bare page, its stream's end to the whole text laid out",
            .value = median(bare_layout_s),
            .unit = "s",
            .note = how});
    figure({.what = "stream: the page's longest main-thread stall, send to whole text + 1 s",
            .value = median(window.stall_ms),
            .unit = "ms",
            .reference = "target",
            .reference_value = 200,
            .target = "<= 1",
            .note = how + "; the longest of each run"});
    figure({.what = "stream: first text visible after the back end's first delta",
            .value = median(first_wait),
            .unit = "ms",
            .reference = "target",
            .reference_value = 100,
            .target = "<= 1",
            .note = how});
    figure({.what = "stream: UTF-16 units of the page's first delta",
            .value = median(window.first_units),
            .unit = "",
            .note = how});
    figure({.what = "stream: back end alone (windowless), the whole reply",
            .value = median(alone_wall),
            .unit = "s",
            .reference = "curl -N reads the same stream",
            .reference_value = median(curl_s),
            .target = "<= 1.1",
            .note = how});
    const double delivery = median(window.delivery_s);
    figure({.what = "stream: 200,000 deltas delivered to the page",
            .value = delivery,
            .unit = "s",
            .reference = "back end alone (windowless), same server",
            .reference_value = median(alone_wall),
            .target = "<= 1.2",
            .note = how});
    figure({.what = "stream: delivered to the page, against the same run",
            .value = delivery,
            .unit = "s",
            .reference = "back end's chat_finished, same run",
            .reference_value = median(window.backend_s),
            .note = how});
    figure({.what = "stream: UTF-16 units the page received",
            .value = median(window.units),
            .unit = "",
            .reference = "the finished message's",
            .reference_value = median(window.message_units),
            .target = "= 1",
            .note = how});
    figure({.what = "stream: UTF-16 units per second at the page",
            .value = median(window.units) / delivery,
            .unit = "/s",
            .reference = "back end alone (windowless)",
            .reference_value = median(window.message_units) / median(alone_wall),
            .note = how});
    figure({.what = "stream: window paints per second while it streams",
            .value = median(window.paints_per_s),
            .unit = "/s",
            .reference = "the display's rate",
            .reference_value = 60,
            .note = how});
    // Where the finish goes, from the last delta to the finished reply laid out.
    const auto finish_figures = [&how](const std::string& what, const WindowFigures& run) {
        const std::pair<const char*, const std::vector<double>*> parts[] = {
            {"last delta to the finished message's event", &run.finish_event_ms},
            {"the event to the finished reply in the document", &run.finish_commit_ms},
            {"then to the next frame (the new text laid out first)", &run.finish_frame_ms},
            {"that frame, to the next task", &run.finish_layout_ms},
            {"last delta to the finished reply laid out", &run.finish_total_ms}};
        for (const auto& [part, values] : parts)
            figure({.what = what + ": finish, " + part,
                    .value = median(*values),
                    .unit = "ms",
                    .note = how});
    };
    finish_figures("stream", window);
    figure({.what = "stream: finished reply shown",
            .value = median(window.shown_s),
            .unit = "s",
            .note = how});
    // The paced reply: what the finish costs when the page showed the reply as it grew.
    figure({.what = "stream, paced: 200,000 deltas delivered to the page",
            .value = median(paced_window.delivery_s),
            .unit = "s",
            .note = how});
    finish_figures("stream, paced", paced_window);
    figure({.what = "stream, paced: the page's longest main-thread stall",
            .value = median(paced_window.stall_ms),
            .unit = "ms",
            .reference = "target",
            .reference_value = 50,
            .target = "<= 1",
            .note = how + "; the longest of each run"});
    figure({.what = "stream, paced: the page's longest gap between frames",
            .value = median(paced_window.frame_gap_ms),
            .unit = "ms",
            .reference = "target",
            .reference_value = 50,
            .target = "<= 1",
            .note = how + "; requestAnimationFrame, send to whole text + 1 s"});
    for (std::size_t rate = 0; rate < std::size(kRealRates); ++rate) {
        const std::string what = "stream at " + std::to_string(kRealRates[rate]) +
                                 " tokens/s after " + std::to_string(kRealStart) + " at once";
        figure({.what = what + ": the page's longest gap between frames",
                .value = median(real_window[rate].frame_gap_ms),
                .unit = "ms",
                .reference = "target",
                .reference_value = 50,
                .target = "<= 1",
                .note = how + "; requestAnimationFrame, send to whole text + 1 s"});
        figure({.what = what + ": the page's longest main-thread stall",
                .value = median(real_window[rate].stall_ms),
                .unit = "ms",
                .reference = "target",
                .reference_value = 50,
                .target = "<= 1",
                .note = how});
    }
    figure({.what = "stream, paced: CPU per delta, web process",
            .value = median(paced_window.web_cpu_us),
            .unit = "us",
            .note = how});
    figure({.what = "stream, paced: web process memory at peak",
            .value = median(paced_window.web_peak_mb),
            .unit = "MB",
            .reference = "1.5 x before sending + the text (UTF-16)",
            .reference_value = 1.5 * median(paced_window.web_idle_mb) +
                               median(paced_window.message_units) * 2 / 1048576.0,
            .target = "<= 1",
            .note = how});
    const double main_cpu = median(window.main_cpu_us), web_cpu = median(window.web_cpu_us);
    const double backend_cpu = median(alone_cpu_us);
    figure({.what = "stream: CPU per delta, main process",
            .value = main_cpu,
            .unit = "us",
            .reference = "back end alone (windowless)",
            .reference_value = backend_cpu,
            .note = how});
    figure({.what = "stream: CPU per delta, web process",
            .value = web_cpu,
            .unit = "us",
            .note = how});
    figure({.what = "stream: CPU per delta, window (main + web - back end)",
            .value = main_cpu + web_cpu - backend_cpu,
            .unit = "us",
            .reference = "target",
            .reference_value = 5,
            .target = "<= 1",
            .note = how});
    const double before = median(window.before_mb);
    figure(
        {.what = "stream: main process memory before", .value = before, .unit = "MB", .note = how});
    figure({.what = "stream: main process memory growth at peak",
            .value = median(window.peak_mb) - before,
            .unit = "MB",
            .reference = "allowed growth",
            .reference_value = 100,
            .target = "<= 1",
            .note = how});
    figure({.what = "stream: main process memory growth after",
            .value = median(window.after_mb) - before,
            .unit = "MB",
            .reference = "allowed growth",
            .reference_value = 30,
            .target = "<= 1",
            .note = how + "; 3 s after the reply"});
    const double web_idle = median(window.web_idle_mb);
    figure({.what = "stream: web process memory before sending",
            .value = web_idle,
            .unit = "MB",
            .note = how});
    // The text held once as UTF-16, the page's own form of it.
    const double text_mb = median(window.message_units) * 2 / 1048576.0;
    figure({.what = "stream: web process memory at peak",
            .value = median(window.web_peak_mb),
            .unit = "MB",
            .reference = "1.5 x before sending + the text (UTF-16)",
            .reference_value = 1.5 * web_idle + text_mb,
            .target = "<= 1",
            .note = how});
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowStream)->Iterations(1)->Unit(benchmark::kSecond);

// The back end's part of the same instant reply on its own, without a window: curl and the
// windowless chain take turns reading the same stream from the same server.
void BM_WindowlessStream(benchmark::State& state) {
    constexpr int kAloneRuns = 9;
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string body;
    for (const std::string& event :
         test_support::openai_sse(desktop::bench::one_token_reply(kDeltas)))
        body += event;
    auto pieces =
        std::make_shared<const Pacing>(cut_body(body, kSocketPieceBytes, body.size(), {}));
    server.on("POST", "/v1/chat/completions", [pieces](const test_support::RecordedRequest&) {
        Reply reply = Reply::pieces({});
        for (std::size_t i = 0; i < pieces->pieces.size(); ++i)
            reply.send_built([pieces, i] { return pieces->pieces[i]; });
        return reply;
    });
    Windowless alone;
    std::vector<double> alone_wall, alone_cpu_us, curl_s;
    for (auto _ : state) {
        for (int i = 0; i < kAloneRuns; ++i) {
            curl_s.push_back(curl_run(server));
            auto [wall, cpu] = alone.reply(server, i);
            alone_wall.push_back(wall);
            alone_cpu_us.push_back(cpu * 1e6 / kDeltas);
        }
    }
    const std::string how = std::to_string(alone_wall.size()) + " interleaved runs, median";
    figure({.what = "stream, windowless: the whole 200,000-delta reply",
            .value = median(alone_wall),
            .unit = "s",
            .reference = "curl -N reads the same stream",
            .reference_value = median(curl_s),
            .target = "<= 1.1",
            .note = how});
    figure({.what = "stream, windowless: CPU per delta of the streaming thread",
            .value = median(alone_cpu_us),
            .unit = "us",
            .note = how});
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowlessStream)->Iterations(1)->Unit(benchmark::kSecond);

#endif

}  // namespace
}  // namespace praxle::bench
