// Storage figures: opening and migrating a fresh database, and the storage calls behind one page
// of a long chat (100,000 messages, 20,000 tool actions).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "praxle/storage/chat.hpp"
#include "praxle/storage/database.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

using namespace praxle::storage;

constexpr int kMessages = 100'000;
constexpr int kPageRows = 200;

template <typename T>
T must(Result<T> result) {
    if (!result) {
        fprintf(stderr, "storage error: %s\n", result.error().display().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

void BM_OpenAndMigrateFreshDatabase(benchmark::State& state) {
    const praxle::test_support::TempDir temp("praxle-bench");
    const std::filesystem::path& dir = temp.path();
    int n = 0;
    for (auto _ : state) {
        const auto file = dir / ("db-" + std::to_string(n++) + ".sqlite");
        Database db = must(open_database(file));
        benchmark::DoNotOptimize(db.schema_version);
    }
}
BENCHMARK(BM_OpenAndMigrateFreshDatabase)->Unit(benchmark::kMillisecond);

// One chat with every fifth message carrying a tool action; a few old actions still wait.
class LongChat : public benchmark::Fixture {
  public:
    void SetUp(const benchmark::State&) override {
        if (db_)
            return;
        dir_ = new praxle::test_support::TempDir("praxle-bench");
        db_ = new Database(must(open_database(*dir_ / "praxle.sqlite")));
        Connection& conn = db_->connection;
        must(conn.execute_batch(R"sql(
            BEGIN;
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', '/w', 't', 't');
            INSERT INTO chat_sessions (id, workspace_id, model_id, title, created_at, updated_at)
                VALUES ('s', 'w', 'm', 'long chat', 't', 't'), ('other', 'w', 'm', 'other chat', 't', 't');
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO chat_messages (id, session_id, role, content, status, created_at)
                SELECT printf('m%06d', i), 's', CASE i % 2 WHEN 0 THEN 'assistant' ELSE 'user' END,
                       'message text number ' || i, 'complete', '2025-01-01T00:00:00.000Z' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
            INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments,
                                      preview, status, model_result, created_at)
                SELECT printf('a%06d', i), 's', printf('m%06d', i * 5), 'call', 'workspace_read', 'read', 'Read a file',
                       '{"path":"src/main.rs"}', NULL,
                       CASE WHEN i % 5000 = 0 THEN 'awaiting_approval' ELSE 'done' END, 'file text',
                       '2025-01-01T00:00:00.000Z' FROM n;
            COMMIT;
        )sql"));
    }

    static Database* db_;
    static praxle::test_support::TempDir* dir_;
};
Database* LongChat::db_ = nullptr;
praxle::test_support::TempDir* LongChat::dir_ = nullptr;

// Removes the long chat's files when the benchmarks end.
struct LongChatCleanup {
    ~LongChatCleanup() {
        delete LongChat::db_;
        delete LongChat::dir_;
    }
} long_chat_cleanup;

BENCHMARK_DEFINE_F(LongChat, MessagePage)(benchmark::State& state) {
    Connection& conn = db_->connection;
    const std::string newest = "m" + std::to_string(kMessages);
    const std::string select =
        "SELECT " + std::string(kMessageColumns) +
        " FROM chat_messages WHERE session_id = ?1 AND rowid <= ?2 ORDER BY rowid DESC LIMIT ?3";
    for (auto _ : state) {
        const auto high = must(load_message_rowid(conn, "s", newest)).value();
        auto page = must(query_all(conn, select, {"s", high, kPageRows}, message_from_row));
        const std::int64_t low = must(load_message_rowid(conn, "s", page.back().id)).value();
        const bool earlier = must(has_earlier_messages(conn, "s", low));
        auto actions = must(load_page_actions(conn, "s", low, high));
        benchmark::DoNotOptimize(earlier);
        benchmark::DoNotOptimize(actions.size());
        if (page.size() != kPageRows)
            std::abort();
    }
}
BENCHMARK_REGISTER_F(LongChat, MessagePage)->Unit(benchmark::kMillisecond);

}  // namespace
