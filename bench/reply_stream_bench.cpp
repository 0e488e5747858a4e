// One assistant reply streaming into the window: from the model server's socket through the
// decoder, the think splitter and the live-reply state to the chat_delta events at the event
// sink, one token per chunk. The second pair measures the back end's cost per delta in a reply
// of 1,000 and of 100,000 deltas; with no rescans of the reply per delta the two are equal.
// The last argument of each runs the checkpoint writer thread as the program does (1), at its
// own period, writing the growing reply into its streaming row, or leaves it out (0);
// "checkpointed_bytes" is the text (content and reasoning) the row held at the end (run with a
// minimum time above the period to see it write); "events" the chat_delta events of one reply
// (the pieces of one read go out joined). The last one runs whole replies of 200,000 deltas
// through the reply loop, the checkpoint writer running, and times the finish: from the last
// chat_delta to the context_changed of the answer and to chat_finished at the event sink.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/chat_context.hpp"
#include "core/app.hpp"
#include "core/run_registry.hpp"
#include "core/shell_services.hpp"
#include "core/startup.hpp"
#include "core/state.hpp"
#include "figures.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/lines.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "reply/agent_run.hpp"
#include "reply/checkpoints.hpp"
#include "reply/live_reply.hpp"
#include "reply/reply_request.hpp"
#include "windowless_shell.hpp"

namespace praxle::desktop {
namespace {

using bench::check;
using bench::one_token_reply;

using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ServerFlavor;

constexpr int kSocketTokens = 20'000;
constexpr std::size_t kSocketPieceBytes = 16 * 1024;

class CountingShell final : public bench::WindowlessShell {
  public:
    void emit_app(AppEvent event) override {
        if (std::holds_alternative<ChatDelta>(event))
            ++deltas;
    }

    std::uint64_t deltas = 0;
};

// An application state on a fresh database of its own, removed at the end, with one chat whose
// streaming row every reply of the benchmark streams into, and the checkpoint writer running
// when asked.
struct BenchApp {
    explicit BenchApp(bool with_checkpoints) : app(shell, shell, executor) {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_shared<AppState>(std::move(*lock), std::move(*database), dir.path());
        {
            DatabaseLock db = state->db.lock();
            check(
                storage::insert_provider(db.connection(), "p", "p", ProviderKind::OpenAiCompatible,
                                         "http://127.0.0.1:1/v1", EndpointScope::Loopback)
                    .has_value(),
                "provider");
            auto chat = storage::insert_session(db.connection(), std::nullopt, "p", "m", "chat",
                                                SessionMode::Chat, Access::None, {});
            check(chat.has_value(), "chat");
            session_id = chat->id;
            auto row =
                storage::insert_message(db.connection(), session_id, ChatRole::Assistant, "", true);
            check(row.has_value(), "streaming row");
            message_id = row->id;
        }
        if (with_checkpoints) {
            checkpoints = std::make_unique<ReplyCheckpoints>(state);
            check(checkpoints->running(), "checkpoint writer");
        }
    }

    // The text the checkpoints left in the streaming row, content and reasoning.
    std::size_t checkpointed_bytes() {
        checkpoints.reset();  // its last write included
        DatabaseLock db = state->db.lock();
        auto row = storage::load_message(db.connection(), message_id);
        return row && *row ? (*row)->content.size() + (*row)->reasoning.size() : 0;
    }

    CountingShell shell;
    Executor executor;
    App app;
    test_support::TempDir dir{"praxle-bench"};
    std::shared_ptr<AppState> state;  // goes before its folder
    std::string session_id;
    std::string message_id;
    std::unique_ptr<ReplyCheckpoints> checkpoints;  // stops before the state goes
};

// One assistant message being streamed into the chat's streaming row; its live copy goes when
// the message is saved.
struct StreamingMessage {
    explicit StreamingMessage(BenchApp& env)
        : state(*env.state), id(env.message_id), stream{env.app, state,     env.session_id, id,
                                                        content, reasoning, std::nullopt} {}
    ~StreamingMessage() { drop_live_reply(state, id); }

    AppState& state;
    const std::string id;
    std::string content;
    std::string reasoning;
    StreamCallbackState stream;
};

providers::ChatRequest request() {
    providers::ChatRequest r;
    r.model = "m";
    r.messages.push_back({ChatRole::User, "hello", {}, std::nullopt});
    return r;
}

// Deltas per second and seconds per delta, of CPU time, or of wall time for a benchmark that
// uses real time.
void rate_counters(benchmark::State& bench, double deltas_per_iteration, const char* per_delta) {
    const double deltas = deltas_per_iteration * double(bench.iterations());
    bench.counters["deltas/s"] = benchmark::Counter(deltas, benchmark::Counter::kIsRate);
    bench.counters[per_delta] =
        benchmark::Counter(deltas, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole chain over loopback HTTP, each iteration one new reply message; the rate is of wall
// time, the server's thread included.
void BM_ReplySocketToChatDelta(benchmark::State& bench) {
    BenchApp env(bench.range(0) != 0);
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string body;
    for (const std::string& event : test_support::openai_sse(one_token_reply(kSocketTokens)))
        body += event;
    server.script("POST", "/v1/chat/completions", {Reply::split(body, kSocketPieceBytes)});
    auto endpoint = providers::build_provider_endpoint(ProviderKind::OpenAiCompatible,
                                                       server.base_url(), std::nullopt);
    check(endpoint.has_value(), "endpoint");
    const std::uint64_t before = env.shell.deltas;
    for (auto _ : bench) {
        StreamingMessage reply(env);
        auto answer = stream_into_message(reply.stream, env.state->provider_client, *endpoint,
                                          request(), CancellationToken());
        if (!answer || reply.content.empty())
            bench.SkipWithError("the stream failed");
    }
    rate_counters(bench, kSocketTokens, "wall_s/delta");
    bench.counters["events"] = double(env.shell.deltas - before) / double(bench.iterations());
    bench.SetBytesProcessed(std::int64_t(body.size()) * bench.iterations());
    bench.counters["checkpointed_bytes"] = double(env.checkpointed_bytes());
}
BENCHMARK(BM_ReplySocketToChatDelta)
    ->ArgName("checkpoints")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A reply of N one-token chunks in three parts: the opening chunk, N / 1,000 rounds of the same
// 1,000 chunks, and the closing ones. Repeating one round keeps the input equally warm in the
// cache at every N, so only the reply itself grows.
struct RepeatedStream {
    static constexpr int kRoundTokens = 1'000;

    explicit RepeatedStream(int tokens) : rounds(tokens / kRoundTokens) {
        std::vector<std::string> events = test_support::openai_sse(one_token_reply(kRoundTokens));
        head = events.front();
        const auto round_end = events.begin() + 1 + kRoundTokens;
        for (auto it = events.begin() + 1; it != round_end; ++it)
            round += *it;
        for (auto it = round_end; it != events.end(); ++it)
            tail += *it;
    }

    int rounds;
    std::string head;
    std::string round;
    std::string tail;
};

// The back end's part of one reply of N one-token chunks, read from memory so that the fixed cost
// of a request does not hide the cost per delta: line splitter, decoder, think splitter, live
// reply and event sink.
void BM_ReplyDeltasIntoOneReply(benchmark::State& bench) {
    BenchApp env(bench.range(1) != 0);
    const RepeatedStream input(static_cast<int>(bench.range(0)));
    providers::ProviderLimits limits;
    const std::uint64_t before = env.shell.deltas;
    for (auto _ : bench) {
        StreamingMessage reply(env);
        providers::StreamCallback sink = [&reply](providers::StreamEvent event) {
            on_stream_event(reply.stream, event);
        };
        test_support::FakeClock clock;
        providers::ThinkSplitter splitter(providers::ThinkSplitter::Options{}, clock);
        providers::DecodeContext decode(splitter, sink, limits);
        providers::LineSplitter lines;
        const auto feed = [&](std::string_view text) {
            for (std::size_t at = 0; at < text.size(); at += kSocketPieceBytes) {
                auto complete = lines.feed(text.substr(at, kSocketPieceBytes));
                for (std::string_view line : *complete)
                    (void)providers::decode_openai_line(line, decode);
                send_held_pieces(reply.stream);
            }
        };
        feed(input.head);
        for (int i = 0; i < input.rounds; ++i)
            feed(input.round);
        feed(input.tail);
        splitter.finish(true, sink);
        send_held_pieces(reply.stream);
    }
    rate_counters(bench, double(bench.range(0)), "cpu_s/delta");
    bench.counters["events"] = double(env.shell.deltas - before) / double(bench.iterations());
    bench.counters["checkpointed_bytes"] = double(env.checkpointed_bytes());
}
BENCHMARK(BM_ReplyDeltasIntoOneReply)
    ->ArgNames({"deltas", "checkpoints"})
    ->ArgsProduct({{1'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Marks when the reply thread emits the finish's events: the last chat_delta, the answer's
// context_changed and chat_finished.
class FinishShell final : public bench::WindowlessShell {
  public:
    using Clock = std::chrono::steady_clock;

    void emit_app(AppEvent event) override {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<ChatDelta>(event))
            last_delta_ = now;
        else if (std::holds_alternative<ContextChanged>(event))
            context_ = now;
        else if (const auto* finished = std::get_if<ChatFinished>(&event))
            finished_ = now, finished_bytes_ = finished->message.content.size();
    }

    struct Marks {
        double context_ms = 0;   // last delta -> the answer's context_changed
        double finished_ms = 0;  // last delta -> chat_finished
        std::size_t finished_bytes = 0;
    };
    Marks marks() {
        std::lock_guard lock(mutex_);
        const auto ms = [this](Clock::time_point at) {
            return std::chrono::duration<double, std::milli>(at - last_delta_).count();
        };
        return {ms(context_), ms(finished_), finished_bytes_};
    }

  private:
    std::mutex mutex_;
    Clock::time_point last_delta_, context_, finished_;
    std::size_t finished_bytes_ = 0;
};

// The whole reply loop over loopback HTTP for the instant 200,000-delta reply, each run a new
// chat; the figures are the finish's share, from the last chat_delta on. With the argument 1 the
// checkpoint writer runs every 20 ms instead of every 2 s, so that the row holds most of the text
// when the final save replaces it, as after a reply that streamed for seconds.
void BM_ReplyFinish(benchmark::State& run) {
    const bool checkpointed = run.range(0) != 0;
    constexpr int kTokens = 200'000;
    constexpr int kRuns = 9;
    FinishShell shell;
    Executor executor;
    App app(shell, shell, executor);
    test_support::TempDir dir{"praxle-bench"};
    std::shared_ptr<AppState> state;
    {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(lock.has_value() && database.has_value(), "state");
        state = std::make_shared<AppState>(std::move(*lock), std::move(*database), dir.path());
    }
    register_services(app);
    app.manage(state);
    FakeModelServer server(ServerFlavor::OpenAi);
    std::string body;
    for (const std::string& event : test_support::openai_sse(one_token_reply(kTokens)))
        body += event;
    server.script("POST", "/v1/chat/completions", {Reply::split(body, kSocketPieceBytes)});
    {
        DatabaseLock db = state->db.lock();
        check(storage::insert_provider(db.connection(), "p", "p", ProviderKind::OpenAiCompatible,
                                       server.base_url(), EndpointScope::Loopback)
                  .has_value(),
              "provider");
    }
    auto checkpoints =
        checkpointed ? std::make_unique<ReplyCheckpoints>(state, std::chrono::milliseconds(20))
                     : std::make_unique<ReplyCheckpoints>(state);
    std::vector<double> context_ms, finished_ms;
    for (auto _ : run) {
        for (int i = 0; i < kRuns; ++i) {
            std::optional<storage::ChatSession> chat;
            std::string assistant_id;
            {
                DatabaseLock db = state->db.lock();
                auto stored =
                    storage::insert_session(db.connection(), std::nullopt, "p", "fake-model",
                                            "chat", SessionMode::Chat, Access::None, {});
                check(stored.has_value(), "chat");
                chat = *stored;
                check(
                    storage::insert_message(db.connection(), chat->id, ChatRole::User, "go", false)
                        .has_value(),
                    "user message");
                auto row = storage::insert_message(db.connection(), chat->id, ChatRole::Assistant,
                                                   "", true);
                check(row.has_value(), "streaming row");
                assistant_id = row->id;
            }
            auto handles = register_run(*state, chat->id, RunInput{.provider_id = "p"});
            check(handles.has_value(), "run");
            ReplyRequest request(app,
                                 build_chat_context(*state, *chat, "p", handles->cancel_token));
            request.assistant_message_id = assistant_id;
            request.pause = handles->pause_flag;
            const ReplyOutcome outcome = run_reply(request);
            check(outcome.kind == ReplyOutcome::Kind::Completed, "reply");
            const FinishShell::Marks marks = shell.marks();
            check(marks.finished_bytes > 0, "chat_finished");
            context_ms.push_back(marks.context_ms);
            finished_ms.push_back(marks.finished_ms);
        }
    }
    checkpoints.reset();
    const std::string how = std::to_string(finished_ms.size()) + " runs, median";
    const std::string what = checkpointed ? "reply finish, 200,000 deltas, row checkpointed: "
                                          : "reply finish, 200,000 deltas: ";
    praxle::bench::figure({.what = what + "last chat_delta -> context_changed",
                           .value = praxle::bench::median(context_ms),
                           .unit = "ms",
                           .note = how});
    praxle::bench::figure({.what = what + "last chat_delta -> chat_finished",
                           .value = praxle::bench::median(finished_ms),
                           .unit = "ms",
                           .note = how});
    run.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_ReplyFinish)
    ->ArgName("checkpointed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace praxle::desktop
