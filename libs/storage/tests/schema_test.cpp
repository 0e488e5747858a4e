// The schema after all migrations, compared with a description written out by hand, column by
// column; and every CHECK list proved by inserts.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;

struct Column {
    std::string name;
    std::string type;
    bool not_null;
    std::optional<std::string> default_sql;
    int pk;  // position in the primary key, 0 when not part of it
};

struct ForeignKey {
    std::string from;
    std::string table;
    std::string on_delete;
    auto operator<=>(const ForeignKey&) const = default;
};

struct Index {
    std::string table;
    std::vector<std::string> columns;  // "name" or "name DESC"
    std::optional<std::string> where;
};

const std::optional<std::string> kNone;
std::optional<std::string> d(const char* sql) {
    return std::string(sql);
}

const std::map<std::string, std::vector<Column>> kTables = {
    {"settings",
     {{"key", "TEXT", true, kNone, 1},
      {"value", "TEXT", true, kNone, 0},
      {"updated_at", "TEXT", true, kNone, 0}}},
    {"workspaces",
     {{"id", "TEXT", true, kNone, 1},
      {"name", "TEXT", true, kNone, 0},
      {"root_path", "TEXT", true, kNone, 0},
      {"trust_level", "TEXT", true, d("'untrusted'"), 0},
      {"is_git_repo", "INTEGER", true, d("0"), 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"last_opened_at", "TEXT", true, kNone, 0},
      {"github_repo", "TEXT", false, kNone, 0},
      {"leader_provider_id", "TEXT", false, kNone, 0},
      {"leader_model_id", "TEXT", false, kNone, 0},
      {"git_enabled", "INTEGER", true, d("1"), 0}}},
    {"providers",
     {{"id", "TEXT", true, kNone, 1},
      {"name", "TEXT", true, kNone, 0},
      {"kind", "TEXT", true, kNone, 0},
      {"base_url", "TEXT", true, kNone, 0},
      {"scope", "TEXT", true, kNone, 0},
      {"credential_ref", "TEXT", false, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"updated_at", "TEXT", true, kNone, 0}}},
    {"chat_sessions",
     {{"id", "TEXT", true, kNone, 1},
      {"workspace_id", "TEXT", false, kNone, 0},
      {"provider_id", "TEXT", false, kNone, 0},
      {"model_id", "TEXT", true, kNone, 0},
      {"title", "TEXT", true, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"updated_at", "TEXT", true, kNone, 0},
      {"mode", "TEXT", true, d("'chat'"), 0},
      {"skills", "TEXT", true, d("'[]'"), 0},
      {"access", "TEXT", true, d("'none'"), 0},
      {"approval", "TEXT", true, d("'manual'"), 0},
      {"token_rate", "REAL", false, kNone, 0},
      {"thinking", "TEXT", true, d("'default'"), 0}}},
    {"chat_messages",
     {{"id", "TEXT", true, kNone, 1},
      {"session_id", "TEXT", true, kNone, 0},
      {"role", "TEXT", true, kNone, 0},
      {"content", "TEXT", true, d("''"), 0},
      {"reasoning", "TEXT", true, d("''"), 0},
      {"status", "TEXT", true, kNone, 0},
      {"error", "TEXT", false, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"prompt_tokens", "INTEGER", false, kNone, 0},
      {"completion_tokens", "INTEGER", false, kNone, 0},
      {"notice", "INTEGER", true, d("0"), 0}}},
    {"model_checks",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"tools_passed", "INTEGER", true, kNone, 0},
      {"detail", "TEXT", true, kNone, 0},
      {"tested_at", "TEXT", true, kNone, 0}}},
    {"tool_actions",
     {{"id", "TEXT", true, kNone, 1},
      {"session_id", "TEXT", true, kNone, 0},
      {"message_id", "TEXT", true, kNone, 0},
      {"call_id", "TEXT", true, kNone, 0},
      {"tool", "TEXT", true, kNone, 0},
      {"category", "TEXT", true, kNone, 0},
      {"summary", "TEXT", true, kNone, 0},
      {"arguments", "TEXT", true, kNone, 0},
      {"preview", "TEXT", false, kNone, 0},
      {"status", "TEXT", true, kNone, 0},
      {"decision", "TEXT", false, kNone, 0},
      {"result", "TEXT", false, kNone, 0},
      {"model_result", "TEXT", false, kNone, 0},
      {"error", "TEXT", false, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"finished_at", "TEXT", false, kNone, 0},
      {"provider_id", "TEXT", false, kNone, 0},
      {"model_id", "TEXT", false, kNone, 0},
      {"provenance", "TEXT", false, kNone, 0},
      {"process_pid", "INTEGER", false, kNone, 0},
      {"process_start_time", "INTEGER", false, kNone, 0},
      {"process_boot_id", "TEXT", false, kNone, 0},
      {"job_ids", "TEXT", false, kNone, 0}}},
    {"tasks",
     {{"id", "TEXT", true, kNone, 1},
      {"workspace_id", "TEXT", true, kNone, 0},
      {"session_id", "TEXT", false, kNone, 0},
      {"title", "TEXT", true, kNone, 0},
      {"prompt", "TEXT", true, kNone, 0},
      {"provider_id", "TEXT", false, kNone, 0},
      {"model_id", "TEXT", true, kNone, 0},
      {"access", "TEXT", true, kNone, 0},
      {"priority", "INTEGER", true, d("50"), 0},
      {"position", "INTEGER", true, kNone, 0},
      {"depends_on", "TEXT", true, d("'[]'"), 0},
      {"status", "TEXT", true, kNone, 0},
      {"attempt", "INTEGER", true, d("0"), 0},
      {"error", "TEXT", false, kNone, 0},
      {"next_attempt_at", "TEXT", false, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"updated_at", "TEXT", true, kNone, 0},
      {"started_at", "TEXT", false, kNone, 0},
      {"finished_at", "TEXT", false, kNone, 0},
      {"parent_session_id", "TEXT", false, kNone, 0},
      {"job_type", "TEXT", false, kNone, 0},
      {"pinned", "INTEGER", true, d("0"), 0},
      {"approval", "TEXT", true, d("'manual'"), 0},
      {"branch", "TEXT", false, kNone, 0}}},
    {"task_events",
     {{"id", "INTEGER", false, kNone, 1},
      {"task_id", "TEXT", true, kNone, 0},
      {"from_status", "TEXT", false, kNone, 0},
      {"to_status", "TEXT", true, kNone, 0},
      {"note", "TEXT", false, kNone, 0},
      {"at", "TEXT", true, kNone, 0}}},
    {"team_workers",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"added_at", "TEXT", true, kNone, 0}}},
    {"trust_records",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"job_type", "TEXT", true, kNone, 3},
      {"level", "TEXT", true, d("'probation'"), 0},
      {"runs", "INTEGER", true, d("0"), 0},
      {"accepted_by_leader", "INTEGER", true, d("0"), 0},
      {"rejected_by_leader", "INTEGER", true, d("0"), 0},
      {"rejected_by_user", "INTEGER", true, d("0"), 0},
      {"declined", "INTEGER", true, d("0"), 0},
      {"invalid", "INTEGER", true, d("0"), 0},
      {"total_latency_ms", "INTEGER", true, d("0"), 0},
      {"timed_runs", "INTEGER", true, d("0"), 0},
      {"last_run_at", "TEXT", false, kNone, 0},
      {"pinned_by_user", "INTEGER", true, d("0"), 0},
      {"streak", "INTEGER", true, d("0"), 0},
      {"failed_tests", "INTEGER", true, d("0"), 0},
      {"untrusted_at", "TEXT", false, kNone, 0},
      {"strikes", "INTEGER", true, d("0"), 0},
      {"share", "INTEGER", true, d("100"), 0}}},
    {"team_jobs",
     {{"id", "TEXT", true, kNone, 1},
      {"session_id", "TEXT", true, kNone, 0},
      {"task_id", "TEXT", false, kNone, 0},
      {"job_type", "TEXT", true, kNone, 0},
      {"provider_id", "TEXT", true, kNone, 0},
      {"model_id", "TEXT", true, kNone, 0},
      {"status", "TEXT", true, kNone, 0},
      {"result", "TEXT", false, kNone, 0},
      {"error", "TEXT", false, kNone, 0},
      {"latency_ms", "INTEGER", false, kNone, 0},
      {"used", "INTEGER", true, d("0"), 0},
      {"created_at", "TEXT", true, kNone, 0},
      {"finished_at", "TEXT", false, kNone, 0},
      {"tries", "INTEGER", true, d("1"), 0},
      {"decision", "TEXT", false, kNone, 0},
      {"owned_files", "TEXT", true, d("'[]'"), 0},
      {"feedback", "TEXT", false, kNone, 0},
      {"failed_tests", "INTEGER", true, d("0"), 0},
      {"user_rejected", "INTEGER", true, d("0"), 0},
      {"direct", "INTEGER", true, d("0"), 0},
      {"direct_note", "TEXT", false, kNone, 0},
      {"changed_files", "TEXT", true, d("'[]'"), 0},
      {"reported", "INTEGER", true, d("0"), 0},
      {"collected", "INTEGER", true, d("0"), 0},
      {"overran", "INTEGER", true, d("0"), 0}}},
    {"model_profiles",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"nickname", "TEXT", false, kNone, 0},
      {"assigned_jobs", "TEXT", false, kNone, 0},
      {"direct_edits", "INTEGER", true, d("0"), 0}}},
    {"team_leader",
     {{"id", "INTEGER", false, kNone, 1},
      {"provider_id", "TEXT", true, kNone, 0},
      {"model_id", "TEXT", true, kNone, 0}}},
    {"chat_compactions",
     {{"id", "TEXT", true, kNone, 1},
      {"session_id", "TEXT", true, kNone, 0},
      {"first_kept_message_id", "TEXT", true, kNone, 0},
      {"summary", "TEXT", true, kNone, 0},
      {"status", "TEXT", true, kNone, 0},
      {"created_at", "TEXT", true, kNone, 0}}},
    {"model_reasoning_seen",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"seen_at", "TEXT", true, kNone, 0}}},
    {"model_compat_reports",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"report", "TEXT", true, kNone, 0},
      {"tested_at", "TEXT", true, kNone, 0}}},
    {"model_think_start",
     {{"provider_id", "TEXT", true, kNone, 1},
      {"model_id", "TEXT", true, kNone, 2},
      {"start", "TEXT", true, kNone, 0},
      {"learned_at", "TEXT", true, kNone, 0}}},
};

const std::map<std::string, std::set<ForeignKey>> kForeignKeys = {
    {"workspaces", {{"leader_provider_id", "providers", "SET NULL"}}},
    {"chat_sessions",
     {{"workspace_id", "workspaces", "CASCADE"}, {"provider_id", "providers", "SET NULL"}}},
    {"chat_messages", {{"session_id", "chat_sessions", "CASCADE"}}},
    {"model_checks", {{"provider_id", "providers", "CASCADE"}}},
    {"tool_actions",
     {{"session_id", "chat_sessions", "CASCADE"}, {"message_id", "chat_messages", "CASCADE"}}},
    {"tasks",
     {{"workspace_id", "workspaces", "CASCADE"},
      {"session_id", "chat_sessions", "SET NULL"},
      {"provider_id", "providers", "SET NULL"},
      {"parent_session_id", "chat_sessions", "SET NULL"}}},
    {"task_events", {{"task_id", "tasks", "CASCADE"}}},
    {"team_workers", {{"provider_id", "providers", "CASCADE"}}},
    {"trust_records", {{"provider_id", "providers", "CASCADE"}}},
    {"team_jobs",
     {{"id", "tool_actions", "CASCADE"},
      {"session_id", "chat_sessions", "CASCADE"},
      {"task_id", "tasks", "SET NULL"}}},
    {"model_profiles", {{"provider_id", "providers", "CASCADE"}}},
    {"team_leader", {{"provider_id", "providers", "CASCADE"}}},
    {"chat_compactions", {{"session_id", "chat_sessions", "CASCADE"}}},
    {"model_reasoning_seen", {{"provider_id", "providers", "CASCADE"}}},
    {"model_compat_reports", {{"provider_id", "providers", "CASCADE"}}},
    {"model_think_start", {{"provider_id", "providers", "CASCADE"}}},
};

const std::map<std::string, Index> kIndexes = {
    {"workspaces_last_opened_at", {"workspaces", {"last_opened_at DESC"}, kNone}},
    {"chat_sessions_workspace", {"chat_sessions", {"workspace_id", "updated_at DESC"}, kNone}},
    {"chat_messages_session", {"chat_messages", {"session_id"}, kNone}},
    {"chat_messages_streaming", {"chat_messages", {"status"}, d("status = 'streaming'")}},
    {"tool_actions_session", {"tool_actions", {"session_id"}, kNone}},
    {"tool_actions_message", {"tool_actions", {"message_id"}, kNone}},
    {"tool_actions_unfinished",
     {"tool_actions", {"status"}, d("status IN ('running', 'awaiting_approval')")}},
    {"tasks_status", {"tasks", {"status"}, kNone}},
    {"tasks_unfinished",
     {"tasks",
      {"pinned DESC", "position"},
      d("status NOT IN ('completed', 'failed', 'cancelled', 'interrupted')")}},
    {"tasks_workspace", {"tasks", {"workspace_id", "finished_at", "position"}, kNone}},
    {"tasks_session", {"tasks", {"session_id"}, kNone}},
    {"tasks_parent_session", {"tasks", {"parent_session_id"}, kNone}},
    {"task_events_task", {"task_events", {"task_id"}, kNone}},
    {"team_jobs_session", {"team_jobs", {"session_id"}, kNone}},
    {"team_jobs_task", {"team_jobs", {"task_id"}, kNone}},
    {"chat_compactions_session", {"chat_compactions", {"session_id"}, kNone}},
};

std::vector<std::string> texts(Connection& conn, const std::string& sql, Params params = {}) {
    return ok(query_all(conn, sql, params, [](const Row& row) { return row_get_text(row, 0); }));
}

std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' '))
            continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

class SchemaTest : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    Database db = testing::open_fresh(dir);
    Connection& conn = db.connection;
};

TEST_F(SchemaTest, FreshFileIsAtVersion32InWalMode) {
    EXPECT_EQ(db.schema_version, 32u);
    EXPECT_EQ(ok(read_schema_version(conn)), 32u);
    EXPECT_EQ(texts(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    auto fk = ok(
        query_one(conn, "PRAGMA foreign_keys", {}, [](const Row& r) { return row_get_i64(r, 0); }));
    EXPECT_EQ(fk, 1);
}

TEST_F(SchemaTest, TablesAndColumnsMatchTheDescription) {
    auto tables = texts(conn,
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name");
    std::vector<std::string> expected;
    for (const auto& [name, _] : kTables)
        expected.push_back(name);
    EXPECT_EQ(tables, expected);

    for (const auto& [table, columns] : kTables) {
        auto stmt =
            ok(conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                            "pragma_table_info(?1) ORDER BY cid"));
        ok(stmt.bind({table}));
        std::size_t i = 0;
        while (ok(stmt.step())) {
            const Row row = stmt.row();
            ASSERT_LT(i, columns.size()) << table << " has more columns than described";
            const Column& want = columns[i++];
            EXPECT_EQ(ok(row_get_text(row, 0)), want.name) << table;
            EXPECT_EQ(ok(row_get_text(row, 1)), want.type) << table << "." << want.name;
            EXPECT_EQ(ok(row_get_flag(row, 2)), want.not_null) << table << "." << want.name;
            EXPECT_EQ(ok(row_get_opt_text(row, 3)), want.default_sql) << table << "." << want.name;
            EXPECT_EQ(ok(row_get_i64(row, 4)), want.pk) << table << "." << want.name;
        }
        EXPECT_EQ(i, columns.size()) << table;
    }
    // Every table keeps its rowid; the event numbers are never reused.
    EXPECT_TRUE(
        texts(conn, "SELECT name FROM sqlite_master WHERE sql LIKE '%WITHOUT ROWID%'").empty());
    EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"),
              std::vector<std::string>{"task_events"});
}

TEST_F(SchemaTest, ForeignKeysMatchTheDescription) {
    for (const auto& [table, _] : kTables) {
        auto stmt = ok(conn.prepare(
            "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)"));
        ok(stmt.bind({table}));
        std::set<ForeignKey> got;
        while (ok(stmt.step())) {
            const Row row = stmt.row();
            EXPECT_EQ(ok(row_get_text(row, 2)), "id") << table;
            got.insert(
                {ok(row_get_text(row, 0)), ok(row_get_text(row, 1)), ok(row_get_text(row, 3))});
        }
        auto want = kForeignKeys.contains(table) ? kForeignKeys.at(table) : std::set<ForeignKey>{};
        EXPECT_EQ(got.size(), want.size()) << table;
        for (const auto& fk : want)
            EXPECT_TRUE(got.contains(fk)) << table << "." << fk.from << " -> " << fk.table;
    }
}

TEST_F(SchemaTest, IndexesMatchTheDescription) {
    auto names = texts(
        conn,
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    std::vector<std::string> expected;
    for (const auto& [name, _] : kIndexes)
        expected.push_back(name);
    EXPECT_EQ(names, expected);

    for (const auto& [name, want] : kIndexes) {
        EXPECT_EQ(texts(conn, "SELECT tbl_name FROM sqlite_master WHERE name = ?1", {name}),
                  std::vector<std::string>{want.table});
        auto columns = texts(conn,
                             "SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END FROM "
                             "pragma_index_xinfo(?1) "
                             "WHERE key ORDER BY seqno",
                             {name});
        EXPECT_EQ(columns, want.columns) << name;
        const std::string sql =
            texts(conn, "SELECT sql FROM sqlite_master WHERE name = ?1", {name}).at(0);
        const auto where = sql.find(" WHERE ");
        std::optional<std::string> got_where;
        if (where != std::string::npos)
            got_where = squeeze(sql.substr(where + 7));
        EXPECT_EQ(got_where, want.where) << name;
    }
    // root_path is unique; no other column is.
    EXPECT_EQ(
        texts(conn,
              "SELECT m.name || '.' || c.name FROM sqlite_master m, pragma_index_list(m.name) l, "
              "pragma_index_info(l.name) c WHERE m.type = 'table' AND l.origin = 'u'"),
        std::vector<std::string>{"workspaces.root_path"});
}

// Parent rows every checked table can point at.
void seed_parents(Connection& conn) {
    ok(conn.execute_batch(R"sql(
        INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w1', 'w', '/w', 't', 't');
        INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at)
            VALUES ('p1', 'p', 'ollama', 'http://x', 'loopback', 't', 't');
        INSERT INTO chat_sessions (id, workspace_id, provider_id, model_id, title, created_at, updated_at)
            VALUES ('s1', 'w1', 'p1', 'm', 'chat', 't', 't');
        INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m1', 's1', 'user', 'complete', 't');
        INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, arguments, status, created_at)
            VALUES ('a1', 's1', 'm1', 'c', 'run_command', 'read', 's', '{}', 'done', 't');
    )sql"));
}

struct CheckCase {
    const char* table;
    const char* column;
    // An insert of one valid row with {v} standing for the checked value.
    const char* insert;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
};

const std::vector<CheckCase> kChecks = {
    {"workspaces",
     "trust_level",
     "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at, trust_level) VALUES "
     "('w2', 'n', '/r', 't', 't', {v})",
     {"'untrusted'", "'trusted'"},
     {"'Trusted'", "'weird'"}},
    {"providers",
     "kind",
     "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
     "('p2', 'n', {v}, 'u', 'public', 't', 't')",
     {"'open_ai_compatible'", "'ollama'"},
     {"'OLLAMA'", "'openai'"}},
    {"providers",
     "scope",
     "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
     "('p2', 'n', 'ollama', 'u', {v}, 't', 't')",
     {"'loopback'", "'private'", "'tailscale'", "'public'"},
     {"'lan'"}},
    {"chat_sessions",
     "mode",
     "INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at, mode) VALUES ('s2', "
     "'m', 't', 't', 't', {v})",
     {"'chat'", "'brainstorm'"},
     {"'Chat'"}},
    {"chat_sessions",
     "access",
     "INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at, access) VALUES "
     "('s2', 'm', 't', 't', 't', {v})",
     {"'none'", "'ask'", "'edit'", "'agent'"},
     {"'admin'"}},
    {"chat_sessions",
     "approval",
     "INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at, approval) VALUES "
     "('s2', 'm', 't', 't', 't', {v})",
     {"'manual'", "'accept_edits'", "'auto'", "'plan'", "'bypass'"},
     {"'always'"}},
    {"chat_sessions",
     "thinking",
     "INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at, thinking) VALUES "
     "('s2', 'm', 't', 't', 't', {v})",
     {"'default'", "'off'", "'low'", "'medium'", "'high'"},
     {"'max'"}},
    {"chat_messages",
     "role",
     "INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m2', 's1', "
     "{v}, 'complete', 't')",
     {"'system'", "'user'", "'assistant'"},
     {"'tool'"}},
    {"chat_messages",
     "status",
     "INSERT INTO chat_messages (id, session_id, role, status, created_at) VALUES ('m2', 's1', "
     "'user', {v}, 't')",
     {"'complete'", "'streaming'", "'cancelled'", "'error'", "'interrupted'"},
     {"'done'"}},
    {"tool_actions",
     "category",
     "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, "
     "arguments, status, created_at) "
     "VALUES ('a2', 's1', 'm1', 'c', 't', {v}, 's', '{}', 'done', 't')",
     {"'read'", "'write'", "'execute'", "'vcs'"},
     {"'network'"}},
    {"tool_actions",
     "status",
     "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, "
     "arguments, status, created_at) "
     "VALUES ('a2', 's1', 'm1', 'c', 't', 'read', 's', '{}', {v}, 't')",
     {"'running'", "'awaiting_approval'", "'done'", "'failed'", "'denied'", "'cancelled'",
      "'interrupted'"},
     {"'queued'"}},
    {"tasks",
     "access",
     "INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, "
     "created_at, updated_at) "
     "VALUES ('t2', 'w1', 't', 'p', 'm', {v}, 1, 'draft', 't', 't')",
     {"'ask'", "'edit'", "'agent'"},
     {"'none'"}},
    {"tasks",
     "status",
     "INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, "
     "created_at, updated_at) "
     "VALUES ('t2', 'w1', 't', 'p', 'm', 'ask', 1, {v}, 't', 't')",
     {"'draft'", "'queued'", "'running'", "'waiting_for_approval'", "'paused'", "'completed'",
      "'failed'", "'cancelled'", "'interrupted'"},
     {"'done'"}},
    {"tasks",
     "approval",
     "INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, "
     "created_at, updated_at, approval) "
     "VALUES ('t2', 'w1', 't', 'p', 'm', 'ask', 1, 'draft', 't', 't', {v})",
     {"'manual'", "'accept_edits'", "'auto'", "'plan'", "'bypass'"},
     {"'Manual'"}},
    {"tasks",
     "priority",
     "INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, position, status, "
     "created_at, updated_at, priority) "
     "VALUES ('t2', 'w1', 't', 'p', 'm', 'ask', 1, 'draft', 't', 't', {v})",
     {"0", "50", "100"},
     {"101", "-1"}},
    {"trust_records",
     "level",
     "INSERT INTO trust_records (provider_id, model_id, job_type, level) VALUES ('p1', 'm', "
     "'code_task', {v})",
     {"'untrusted'", "'probation'", "'trusted'", "'autonomous'"},
     {"'expert'"}},
    {"team_jobs",
     "status",
     "INSERT INTO team_jobs (id, session_id, job_type, provider_id, model_id, status, created_at) "
     "VALUES ('a1', 's1', 'code_task', 'p1', 'm', {v}, 't')",
     {"'running'", "'done'", "'declined'", "'invalid'", "'failed'", "'cancelled'", "'interrupted'"},
     {"'queued'"}},
    {"team_leader",
     "id",
     "INSERT INTO team_leader (id, provider_id, model_id) VALUES ({v}, 'p1', 'm')",
     {"1"},
     {"2"}},
    {"chat_compactions",
     "status",
     "INSERT INTO chat_compactions (id, session_id, first_kept_message_id, summary, status, "
     "created_at) "
     "VALUES ('c1', 's1', 'm1', 's', {v}, 't')",
     {"'completed'", "'cut'"},
     {"'done'"}},
    {"model_think_start",
     "start",
     "INSERT INTO model_think_start (provider_id, model_id, start, learned_at) VALUES ('p1', 'm', "
     "{v}, 't')",
     {"'open'", "'plain'"},
     {"'Open'"}},
};

TEST_F(SchemaTest, EveryCheckListAdmitsItsWordsAndRefusesOthers) {
    seed_parents(conn);
    for (const auto& c : kChecks) {
        auto try_insert = [&](const std::string& value) {
            std::string sql = c.insert;
            sql.replace(sql.find("{v}"), 3, value);
            ok(conn.execute("SAVEPOINT probe"));
            auto result = conn.execute(sql);
            ok(conn.execute("ROLLBACK TO probe"));
            ok(conn.execute("RELEASE probe"));
            return result;
        };
        for (const auto& value : c.allowed) {
            auto result = try_insert(value);
            EXPECT_TRUE(result.has_value()) << c.table << "." << c.column << " = " << value << ": "
                                            << (result ? "" : result.error().display());
        }
        for (const auto& value : c.refused) {
            auto result = try_insert(value);
            ASSERT_FALSE(result.has_value())
                << c.table << "." << c.column << " = " << value << " was admitted";
            EXPECT_NE(result.error().display().find("CHECK constraint failed"), std::string::npos)
                << result.error().display();
        }
    }
}

TEST_F(SchemaTest, RootPathIsUnique) {
    seed_parents(conn);
    auto dup = conn.execute(
        "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w2', "
        "'x', '/w', 't', 't')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "UNIQUE constraint failed: workspaces.root_path");
}

TEST_F(SchemaTest, DeletesCascadeOrClearThroughForeignKeys) {
    seed_parents(conn);
    ok(conn.execute_batch(R"sql(
        INSERT INTO tasks (id, workspace_id, session_id, parent_session_id, title, prompt, provider_id, model_id, access, position, status, created_at, updated_at)
            VALUES ('t1', 'w1', 's1', 's1', 't', 'p', 'p1', 'm', 'ask', 1, 'queued', 't', 't');
        INSERT INTO task_events (task_id, to_status, at) VALUES ('t1', 'queued', 't');
        INSERT INTO team_jobs (id, session_id, task_id, job_type, provider_id, model_id, status, created_at)
            VALUES ('a1', 's1', 't1', 'code_task', 'p1', 'm', 'done', 't');
        INSERT INTO model_checks VALUES ('p1', 'm', 1, 'ok', 't');
        INSERT INTO team_leader VALUES (1, 'p1', 'm');
        INSERT INTO trust_records (provider_id, model_id, job_type) VALUES ('p1', 'm', 'code_task');
    )sql"));
    auto count = [&](const char* table) {
        return ok(query_one(conn, std::string("SELECT COUNT(*) FROM ") + table, {},
                            [](const Row& r) { return row_get_i64(r, 0); }))
            .value();
    };

    // A provider: its facts go, references become NULL, team jobs keep the provider id text.
    ok(conn.execute("DELETE FROM providers WHERE id = 'p1'"));
    EXPECT_EQ(count("model_checks"), 0);
    EXPECT_EQ(count("team_leader"), 0);
    EXPECT_EQ(count("trust_records"), 0);
    EXPECT_EQ(texts(conn, "SELECT COALESCE(provider_id, 'NULL') FROM chat_sessions"),
              std::vector<std::string>{"NULL"});
    EXPECT_EQ(texts(conn, "SELECT COALESCE(provider_id, 'NULL') FROM tasks"),
              std::vector<std::string>{"NULL"});
    EXPECT_EQ(texts(conn, "SELECT provider_id FROM team_jobs"), std::vector<std::string>{"p1"});

    // A workspace: its chats with their messages, actions and jobs, its tasks with their events.
    ok(conn.execute("DELETE FROM workspaces WHERE id = 'w1'"));
    for (const char* table :
         {"chat_sessions", "chat_messages", "tool_actions", "team_jobs", "tasks", "task_events"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
}

}  // namespace
}  // namespace praxle::storage
