// The task queue at scale: one scheduler pass over 10,000 queued tasks in 50 workspaces, each
// workspace's tasks a dependency chain, with the run registry full (max_running task runs
// registered) so that the pass measures reading and choosing, not starting; the part of it that
// holds the database lock; and the task board with 50 workspaces of 100 finished tasks each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/task.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "queue/scheduler.hpp"
#include "windowless_shell.hpp"

namespace praxle::desktop {
namespace {

constexpr int kWorkspaces = 50;
constexpr int kQueuedPerWorkspace = 200;
constexpr int kFinishedPerWorkspace = 100;

using bench::check;

struct QueueData {
    explicit QueueData(std::string_view status, int per_workspace) {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_unique<AppState>(std::move(*lock), std::move(*database), dir.path());
        DatabaseLock held = state->db.lock();
        storage::Connection& conn = held.connection();
        auto tx = storage::Transaction::begin(conn);
        check(tx.has_value(), "transaction");
        check(conn.execute("INSERT INTO providers (id, name, kind, base_url, scope, created_at, "
                           "updated_at) VALUES ('p', 'Local', 'open_ai_compatible', "
                           "'http://127.0.0.1:9', 'loopback', '2025-01-01T00:00:00.000Z', "
                           "'2025-01-01T00:00:00.000Z')")
                  .has_value(),
              "provider");
        long long position = 0;
        for (int w = 0; w < kWorkspaces; ++w) {
            const std::string workspace = fmt::format("w{}", w);
            check(conn.execute("INSERT INTO workspaces (id, name, root_path, created_at, "
                               "last_opened_at) VALUES (?1, ?1, ?2, 'x', 'x')",
                               {workspace, (dir.path() / workspace).string()})
                      .has_value(),
                  "workspace");
            for (int i = 0; i < per_workspace; ++i) {
                const std::string id = fmt::format("{}-t{}", workspace, i);
                const std::string deps =
                    i == 0 ? "[]" : fmt::format("[\"{}-t{}\"]", workspace, i - 1);
                const std::string finished =
                    fmt::format("2026-01-01T00:{:02}:{:02}.000Z", i / 60 % 60, i % 60);
                check(
                    conn.execute("INSERT INTO tasks (id, workspace_id, title, prompt, provider_id, "
                                 "model_id, access, approval, priority, position, depends_on, "
                                 "status, created_at, updated_at, finished_at) VALUES (?1, ?2, ?1, "
                                 "'do it', 'p', 'm', 'agent', 'manual', 50, ?3, ?4, ?5, 'x', 'x', "
                                 "?6)",
                                 {id, workspace, ++position, deps, status,
                                  status == "queued" ? std::optional<std::string>() : finished})
                        .has_value(),
                    "task");
            }
        }
        check(tx->commit().has_value(), "commit");
    }

    test_support::TempDir dir;
    std::unique_ptr<AppState> state;  // goes before its folder
};

void BM_SchedulerPassFullRegistry(benchmark::State& bench_state) {
    QueueData data("queued", kQueuedPerWorkspace);
    AppState& state = *data.state;
    bench::WindowlessShell shell;
    Executor executor;
    App app(shell, shell, executor);
    for (int i = 0; i < 3; ++i) {
        RunInput run;
        run.provider_id = "other";
        run.task_id = fmt::format("elsewhere-{}", i);
        check(register_run(state, fmt::format("chat-{}", i), run).has_value(), "run");
    }
    SchedulerMemory memory;
    for (auto _ : bench_state)
        run_scheduler_pass(app, state, memory, true);
}
BENCHMARK(BM_SchedulerPassFullRegistry)->Unit(benchmark::kMillisecond);

// What a pass does under the database lock: its three reads.
void BM_SchedulerPassLockHold(benchmark::State& bench_state) {
    QueueData data("queued", kQueuedPerWorkspace);
    AppState& state = *data.state;
    for (auto _ : bench_state) {
        DatabaseLock lock = state.db.lock();
        auto tasks = storage::load_unfinished_tasks(lock);
        auto settings = storage::load_settings(lock);
        auto leader = storage::load_team_leader(lock);
        check(tasks && settings && leader, "reads");
        benchmark::DoNotOptimize(tasks->tasks.size());
    }
}
BENCHMARK(BM_SchedulerPassLockHold)->Unit(benchmark::kMillisecond);

void BM_TaskBoardFinished(benchmark::State& bench_state) {
    QueueData data("completed", kFinishedPerWorkspace);
    AppState& state = *data.state;
    for (auto _ : bench_state) {
        auto board =
            state.db.with([](DatabaseLock& lock) { return storage::load_task_board(lock); });
        check(board.has_value() && board->size() == kWorkspaces * kFinishedPerWorkspace, "board");
    }
}
BENCHMARK(BM_TaskBoardFinished)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace praxle::desktop
