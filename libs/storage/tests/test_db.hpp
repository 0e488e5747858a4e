#pragma once
// Fixtures for storage tests: databases at chosen versions in a temporary folder, and a fresh
// database per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "praxle/storage/database.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::storage::testing {

// Unwraps a storage result in a test, failing it with the error text.
template <typename T>
T ok(Result<T> result) {
    if (!result)
        throw std::runtime_error("storage error: " + result.error().display());
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// A connection with foreign keys on and migrations 1..version applied, as an older build left it.
inline Connection open_at_version(const std::filesystem::path& file, std::uint32_t version) {
    Connection conn = ok(Connection::open(file.string()));
    ok(conn.execute("PRAGMA foreign_keys=1"));
    const auto scripts = migration_scripts();
    for (std::uint32_t n = 1; n <= version; ++n) {
        ok(conn.execute("BEGIN DEFERRED"));
        ok(conn.execute_batch(std::string(scripts[n - 1])));
        ok(conn.execute("PRAGMA user_version=" + std::to_string(n)));
        ok(conn.execute("COMMIT"));
    }
    return conn;
}

// A fresh database at the current version, opened the way start-up opens it.
inline Database open_fresh(const test_support::TempDir& dir) {
    return ok(open_database(dir / "praxle.sqlite"));
}

// Every schema object and every row, in a stable order, as text: compares files before and after.
inline std::vector<std::string> dump(Connection& conn) {
    std::vector<std::string> out;
    auto objects = ok(query_all(
        conn,
        "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name",
        {}, [](const Row& row) { return row_get_text(row, 0); }));
    out.insert(out.end(), objects.begin(), objects.end());
    // sqlite_sequence is SQLite's own bookkeeping: an insert of no rows into an AUTOINCREMENT
    // table may still add its entry.
    auto tables = ok(query_all(conn,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name != "
                               "'sqlite_sequence' ORDER BY name",
                               {}, [](const Row& row) { return row_get_text(row, 0); }));
    for (const auto& table : tables) {
        auto columns = ok(query_all(conn, "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                    {table}, [](const Row& row) { return row_get_text(row, 0); }));
        std::string select = "SELECT quote(rowid)";
        for (const auto& c : columns)
            select += " || ',' || quote(\"" + c + "\")";
        auto rows = ok(query_all(conn, select + " FROM \"" + table + "\" ORDER BY rowid", {},
                                 [](const Row& row) { return row_get_text(row, 0); }));
        for (auto& r : rows)
            out.push_back(table + " " + r);
    }
    out.push_back("user_version " + std::to_string(ok(read_schema_version(conn))));
    return out;
}

}  // namespace praxle::storage::testing

namespace praxle::storage::testing {

// A fresh database per test with helpers to seed rows the way other subsystems write them.
class StorageTest : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    Database db = open_fresh(dir);
    Connection& conn = db.connection;

    void exec(const std::string& sql) { ok(conn.execute_batch(sql)); }

    // The first column of every row as text (NULL shows as NULL).
    std::vector<std::string> texts(const std::string& select) {
        return ok(query_all(conn, select, {}, [](const Row& row) -> Result<std::string> {
            auto v = TRY(row_get_opt_text(row, 0));
            return v.value_or("NULL");
        }));
    }
    std::int64_t count(const std::string& table_and_where) {
        return ok(query_one(conn, "SELECT COUNT(*) FROM " + table_and_where, {},
                            [](const Row& row) { return row_get_i64(row, 0); }))
            .value();
    }

    void add_workspace(const std::string& id, const std::string& root = "") {
        ok(conn.execute(
            "INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
            "VALUES (?1, ?1, ?2, '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
            {id, root.empty() ? "/" + id : root}));
    }
    void add_provider(const std::string& id, const std::string& name = "") {
        ok(conn.execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES (?1, ?2, 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't')",
            {id, name.empty() ? id : name}));
    }
};

}  // namespace praxle::storage::testing
