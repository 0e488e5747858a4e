#pragma once
// A thin RAII layer over the SQLite C API. Statements take numbered parameters (?1, ?2, ...), are
// prepared for one call and finalised when their object goes; column reads are strict (the storage
// class is checked before reading, integer ranges are checked, text must be valid UTF-8).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace praxle::storage {

template <typename T>
using Result = Expected<T, StorageError>;

// One value bound to a numbered parameter. Texts are copied by SQLite when bound.
class Param {
  public:
    Param(std::nullopt_t) {}
    Param(std::string_view text) : value_(text) {}
    Param(const char* text) : value_(std::string_view(text)) {}
    Param(const std::string& text) : value_(std::string_view(text)) {}
    Param(bool flag) : value_(std::int64_t{flag ? 1 : 0}) {}
    Param(int number) : value_(std::int64_t{number}) {}
    Param(unsigned number) : value_(std::int64_t{number}) {}
    Param(long number) : value_(std::int64_t{number}) {}
    Param(long long number) : value_(std::int64_t{number}) {}
    Param(double number) : value_(number) {}
    template <typename T>
    Param(const std::optional<T>& value) {
        if (value)
            *this = Param(*value);
    }

    using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;
    const Value& value() const { return value_; }

  private:
    Value value_;
};

using Params = std::initializer_list<Param>;

// The current row of a stepped statement; valid until the statement steps again.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    sqlite3_stmt* stmt() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

// Column readers (index from 0). NULL where a value is required, another storage class, an
// integer outside the type's range or text that is not UTF-8 are errors of kind Sqlite.
Result<std::string> row_get_text(const Row& row, int column);
Result<std::optional<std::string>> row_get_opt_text(const Row& row, int column);
Result<bool> row_get_flag(const Row& row, int column);  // any non-zero integer is true
Result<std::int64_t> row_get_i64(const Row& row, int column);
Result<std::optional<std::int64_t>> row_get_opt_i64(const Row& row, int column);
Result<std::uint32_t> row_get_u32(const Row& row, int column);
Result<std::optional<std::uint32_t>> row_get_opt_u32(const Row& row, int column);
Result<std::uint8_t> row_get_u8(const Row& row, int column);
Result<std::optional<double>> row_get_opt_f64(const Row& row, int column);  // REAL or INTEGER

class Connection;

class Statement {
  public:
    Statement(Statement&& other) noexcept
        : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds ?1..?n; the statement must take exactly as many parameters as are given.
    Result<void> bind(std::span<const Param> params);
    Result<void> bind(Params params) {
        return bind(std::span<const Param>(params.begin(), params.size()));
    }
    // Steps once: true when a row is ready (read it with row()), false when the statement is done.
    Result<bool> step();
    Row row() const { return Row(stmt_); }
    // Steps until done and returns the number of rows the statement changed.
    Result<std::int64_t> run();

  private:
    friend class Connection;
    Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    sqlite3* conn_;
    sqlite3_stmt* stmt_;
};

class Connection {
  public:
    Connection() = default;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (creating when missing) a file by its UTF-8 path with the program's open mode:
    // read-write, create, URI names, no SQLite connection mutex, extended result codes.
    static Result<Connection> open(const std::string& path);

    sqlite3* handle() const { return db_; }
    bool in_transaction() const;

    Result<Statement> prepare(std::string_view sql);
    // Prepares, binds, runs to completion; returns the number of rows changed.
    Result<std::int64_t> execute(std::string_view sql, Params params = {});
    // Runs every statement of a parameterless SQL text in order; the first failure ends it.
    Result<void> execute_batch(const std::string& sql);

    // The error SQLite reports for a failed call on this connection.
    StorageError error(int rc) const;

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A transaction begun with "BEGIN DEFERRED". Dropping it before commit() rolls it back (only when
// SQLite still shows a transaction open).
class Transaction {
  public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

  private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// Runs body (returning Result<T>) inside one transaction: committed when it succeeds, rolled back
// when it or the commit fails.
template <typename Body>
auto in_transaction(Connection& conn, Body&& body) -> decltype(body()) {
    auto tx = TRY(Transaction::begin(conn));
    auto result = body();
    if (!result)
        return result;
    TRY(tx.commit());
    return result;
}

// A one-row lookup: no row gives none; a row goes through map (Row -> Result<T>).
template <typename Map>
auto query_one(Connection& conn, std::string_view sql, Params params, Map&& map)
    -> Result<std::optional<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    auto stmt = TRY(conn.prepare(sql));
    TRY(stmt.bind(params));
    if (!TRY(stmt.step()))
        return std::nullopt;
    return TRY(map(stmt.row()));
}

// Every row through map; the first failing row ends the list and its error is returned instead.
template <typename Map>
auto query_all(Connection& conn, std::string_view sql, Params params, Map&& map)
    -> Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    std::vector<typename std::invoke_result_t<Map, const Row&>::value_type> out;
    auto stmt = TRY(conn.prepare(sql));
    TRY(stmt.bind(params));
    while (TRY(stmt.step()))
        out.push_back(TRY(map(stmt.row())));
    return out;
}

}  // namespace praxle::storage
