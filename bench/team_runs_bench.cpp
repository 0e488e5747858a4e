// Team runs against fake servers on loopback: how soon a job waiting for a one-slot server takes
// the slot once it is freed (the wake-up, not the 2-second pass), how long team_delegate takes to
// answer "started" with a worker on an Ollama server of 30 models, the CPU that 50 jobs waiting
// for a busy server use while they wait, and the leader's system prompt built again and again
// within a minute: only the first build asks the workers' servers for their models.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "context/chat_context.hpp"
#include "context/system_prompt.hpp"
#include "core/app.hpp"
#include "core/startup.hpp"
#include "core/state.hpp"
#include "core/team_runtime_ops.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/storage/workspace.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "team/team_run.hpp"
#include "windowless_shell.hpp"

namespace {

using namespace praxle;
using namespace praxle::desktop;
using bench::check;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

std::vector<FakeModel> models(const std::string& prefix, int count) {
    std::vector<FakeModel> out;
    for (int i = 0; i < count; ++i) {
        FakeModel m;
        m.id = prefix + std::to_string(i);
        m.context_length = 32768;
        m.capabilities = {"completion"};
        out.push_back(m);
    }
    return out;
}

// A leader chat in a workspace and one worker server whose models are all workers.
struct Teams {
    explicit Teams(ServerFlavor flavor, int worker_models)
        : server(flavor, models("w-", worker_models)) {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_shared<AppState>(std::move(*lock), std::move(*database), dir.path());
        app.manage(state);
        server.set_reply([] {
            test_support::ScriptedReply reply;
            reply.content = {R"({"summary":"a short summary"})"};
            return reply;
        }());
        DatabaseLock held = state->db.lock();
        storage::Connection& conn = held.connection();
        const ProviderKind kind =
            server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible;
        check(storage::insert_provider(conn, "lead", "lead", ProviderKind::OpenAiCompatible,
                                       "http://127.0.0.1:9/v1", EndpointScope::Loopback)
                  .has_value(),
              "leader provider");
        check(storage::insert_provider(conn, "w", "w", kind, server.base_url(),
                                       EndpointScope::Loopback)
                  .has_value(),
              "worker provider");
        for (int i = 0; i < worker_models; ++i)
            check(storage::add_team_worker(conn, {"w", "w-" + std::to_string(i)}, now_rfc3339())
                      .has_value(),
                  "worker");
        auto workspace =
            storage::upsert_workspace(conn, "proj", dir.path().string(), false, now_rfc3339());
        check(workspace.has_value(), "workspace");
        workspace_id = workspace->id;
        auto chat = storage::insert_session(conn, workspace_id, "lead", "lead", "chat",
                                            SessionMode::Chat, Access::Edit, {});
        check(chat.has_value(), "chat");
        session_id = chat->id;
        auto message = storage::insert_message(conn, session_id, ChatRole::Assistant, "", false);
        check(message.has_value(), "message");
        message_id = message->id;
    }

    std::string new_action() {
        DatabaseLock held = state->db.lock();
        storage::NewToolAction action;
        action.session_id = session_id;
        action.message_id = message_id;
        action.call_id = "call-" + std::to_string(++calls);
        action.tool = "team_delegate";
        action.summary = "Delegate";
        action.arguments = "{}";
        action.provider_id = "lead";
        action.model_id = "lead";
        auto stored = storage::insert_tool_action(held.connection(), action);
        check(stored.has_value(), "action");
        return stored->id;
    }

    LeaderReply reply(CancellationToken cancel = CancellationToken()) const {
        return LeaderReply{
            {"lead", "lead"}, session_id, workspace_id, std::move(cancel), Access::Edit};
    }

    static agent::JobSpec summary() {
        agent::JobSpec spec;
        spec.job_type = JobType::SummarizeFile;
        spec.instructions = "Summarize the file";
        spec.text = "int main() { return 0; }";
        return spec;
    }

    // Waits until every job has left the runtime's under-way states, then collects them.
    void drain() {
        while (true) {
            const bool busy = state->team_runtime.with([](TeamRuntimeData& runtime) {
                for (const TeamJobEntry& entry : runtime.jobs)
                    if (team_job_under_way(entry.state))
                        return true;
                return false;
            });
            if (!busy)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)mark_jobs_collected(*state, session_id, std::nullopt);
    }

    test_support::TempDir dir{"praxle-bench"};
    FakeModelServer server;
    bench::WindowlessShell shell;
    Executor executor;
    App app{shell, shell, executor};
    std::shared_ptr<AppState> state;
    std::string workspace_id, session_id, message_id;
    int calls = 0;
};

void BM_SlotHandOverOnOneSlotServer(benchmark::State& bench) {
    Teams teams(ServerFlavor::Vllm, 1);
    AppState& state = *teams.state;
    for (auto _ : bench) {
        bench.PauseTiming();
        // Another chat holds the server's one slot while the job starts waiting.
        check(register_run(state, "other-chat",
                           RunInput{"w", std::nullopt, std::nullopt, false, false})
                  .has_value(),
              "the other run");
        auto started = delegate_team_job(teams.app, state, teams.reply(), teams.new_action(),
                                         Teams::summary());
        check(started.has_value(), "delegation");
        const std::string job_id = *started;
        auto waiting = [&] {
            return state.team_runtime.with([&](TeamRuntimeData& runtime) {
                for (const TeamJobEntry& entry : runtime.jobs)
                    if (entry.job_id == job_id)
                        return std::holds_alternative<TeamJobWaiting>(entry.state);
                return false;
            });
        };
        // Past its first pass, so the next one is the 2-second pass or a wake-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        check(waiting(), "the job waiting");
        bench.ResumeTiming();
        (void)unregister_run(state, "other-chat");
        while (waiting())
            std::this_thread::yield();
        bench.PauseTiming();
        teams.drain();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_SlotHandOverOnOneSlotServer)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DelegateToStartedOllama30(benchmark::State& bench) {
    Teams teams(ServerFlavor::Ollama, 30);
    AppState& state = *teams.state;
    for (auto _ : bench) {
        bench.PauseTiming();
        const std::string action = teams.new_action();
        bench.ResumeTiming();
        auto started = delegate_team_job(teams.app, state, teams.reply(), action, Teams::summary());
        bench.PauseTiming();
        check(started.has_value(), "delegation");
        teams.drain();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_DelegateToStartedOllama30)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdleCpuOfFiftyWaitingJobs(benchmark::State& bench) {
    Teams teams(ServerFlavor::Vllm, 1);
    AppState& state = *teams.state;
    {
        DatabaseLock held = state.db.lock();
        auto settings = storage::load_settings(held.connection());
        check(settings.has_value(), "settings");
        settings->team_max_jobs = 8;
        check(storage::save_settings(held.connection(), *settings).has_value(), "settings");
    }
    check(register_run(state, "other-chat", RunInput{"w", std::nullopt, std::nullopt, false, false})
              .has_value(),
          "the other run");
    CancellationToken cancel;
    for (int i = 0; i < 50; ++i)
        check(delegate_team_job(teams.app, state, teams.reply(cancel), teams.new_action(),
                                Teams::summary())
                  .has_value(),
              "delegation");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto waiting = state.team_runtime.with([](TeamRuntimeData& runtime) {
        return std::ranges::count_if(runtime.jobs, [](const TeamJobEntry& entry) {
            return std::holds_alternative<TeamJobWaiting>(entry.state);
        });
    });
    check(waiting == 50, "fifty jobs waiting");
    double used = 0;
    double wall = 0;
    for (auto _ : bench) {
        const double before = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        used += cpu_seconds() - before;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    bench.counters["cpu %"] = 100.0 * used / wall;
    cancel.cancel();
    teams.drain();
    (void)unregister_run(state, "other-chat");
}
BENCHMARK(BM_IdleCpuOfFiftyWaitingJobs)->Unit(benchmark::kSecond)->Iterations(1);

// A leader chat in a workspace whose team has two workers on a fake Ollama server and two on a
// fake vLLM server, besides the leader's own server.
struct LeaderPrompts {
    LeaderPrompts() {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_shared<AppState>(std::move(*lock), std::move(*database), dir.path());
        app.manage(state);
        register_services(app);
        DatabaseLock held = state->db.lock();
        storage::Connection& conn = held.connection();
        check(storage::insert_provider(conn, "lead", "lead", ProviderKind::OpenAiCompatible,
                                       leader.base_url(), EndpointScope::Loopback)
                  .has_value(),
              "leader provider");
        check(storage::insert_provider(conn, "ol", "ol", ProviderKind::Ollama, ollama.base_url(),
                                       EndpointScope::Loopback)
                  .has_value(),
              "Ollama provider");
        check(storage::insert_provider(conn, "vl", "vl", ProviderKind::OpenAiCompatible,
                                       vllm.base_url(), EndpointScope::Loopback)
                  .has_value(),
              "vLLM provider");
        check(storage::replace_team_leader(conn, {"lead", "lead-0"}, std::nullopt, now_rfc3339())
                  .has_value(),
              "leader");
        for (const char* provider : {"ol", "vl"}) {
            for (int i = 0; i < 2; ++i)
                check(storage::add_team_worker(
                          conn, {provider, std::string(provider) + "-" + std::to_string(i)},
                          now_rfc3339())
                          .has_value(),
                      "worker");
        }
        auto workspace =
            storage::upsert_workspace(conn, "proj", dir.path().string(), false, now_rfc3339());
        check(workspace.has_value(), "workspace");
        auto chat = storage::insert_session(conn, workspace->id, "lead", "lead-0", "chat",
                                            SessionMode::Chat, Access::Edit, {});
        check(chat.has_value(), "chat");
        session = *chat;
    }

    // Model listings the workers' servers have answered.
    std::size_t listings() const { return ollama.count("/api/tags") + vllm.count("/v1/models"); }

    test_support::TempDir dir{"praxle-bench"};
    FakeModelServer leader{ServerFlavor::Vllm, models("lead-", 1)};
    FakeModelServer ollama{ServerFlavor::Ollama, models("ol-", 2)};
    FakeModelServer vllm{ServerFlavor::Vllm, models("vl-", 2)};
    bench::WindowlessShell shell;
    Executor executor;
    App app{shell, shell, executor};
    std::shared_ptr<AppState> state;
    storage::ChatSession session;
};

// Each build is the first turn of a new reply, so nothing the reply keeps hides a listing; the
// server cache alone must answer every build after the first.
void BM_LeaderPromptsWithinAMinuteListNothing(benchmark::State& bench) {
    LeaderPrompts chat;
    AppState& state = *chat.state;
    auto build = [&] {
        ChatContext context = build_chat_context(state, chat.session, "lead", CancellationToken());
        auto prompt =
            build_system_prompt(chat.app, state, context, std::nullopt, std::nullopt, std::nullopt);
        check(prompt.has_value(), "the prompt");
        check(prompt->system.find("You lead a team.") != std::string::npos, "the team section");
        return prompt;
    };
    const auto started = std::chrono::steady_clock::now();
    (void)build();
    const std::size_t first = chat.listings();
    check(first == 2, "one listing per worker server at the first build");
    const std::size_t requests = chat.ollama.requests().size() + chat.vllm.requests().size();
    for (auto _ : bench)
        benchmark::DoNotOptimize(build());
    check(std::chrono::steady_clock::now() - started < std::chrono::seconds(60),
          "every build within a minute of the first");
    const std::size_t later = chat.listings() - first;
    check(later == 0, "no listing after the first build");
    bench.counters["listings after the first"] = static_cast<double>(later);
    bench.counters["requests after the first"] =
        static_cast<double>(chat.ollama.requests().size() + chat.vllm.requests().size() - requests);
}
BENCHMARK(BM_LeaderPromptsWithinAMinuteListNothing)->Unit(benchmark::kMicrosecond);

}  // namespace
