#include "praxle/storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

#include "praxle/base/text.hpp"

namespace praxle::storage {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// SQLITE_OPEN_EXRESCODE exists as an open flag from 3.37.0 on.
constexpr int kExResCodeFlag = 0x02000000;
constexpr int kFirstVersionWithExResCodeFlag = 3037000;

StorageError code_error(int rc) {
    return StorageError::sqlite(fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
}

StorageError handle_error(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
        return StorageError::sqlite(sqlite3_errmsg(db));
    }
    return code_error(rc);
}

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "blob";
        default:
            return "null";
    }
}

std::string column_label(sqlite3_stmt* stmt, int column) {
    const char* name = sqlite3_column_name(stmt, column);
    return fmt::format("column {} ({})", column, name ? name : "?");
}

// The storage class of a column, or an error when the index is out of range.
Result<int> column_type(const Row& row, int column) {
    if (column < 0 || column >= sqlite3_column_count(row.stmt())) {
        return unexpected(
            StorageError::sqlite(fmt::format("column index {} is out of range", column)));
    }
    return sqlite3_column_type(row.stmt(), column);
}

StorageError wrong_type(const Row& row, int column, int type, const char* wanted) {
    return StorageError::sqlite(fmt::format("{} holds {}, expected {}",
                                            column_label(row.stmt(), column),
                                            storage_class_name(type), wanted));
}

Result<std::string> read_text(const Row& row, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.stmt(), column));
    const int size = sqlite3_column_bytes(row.stmt(), column);
    std::string text(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0);
    if (!is_valid_utf8(text)) {
        return unexpected(StorageError::sqlite(fmt::format("{} holds text that is not valid UTF-8",
                                                           column_label(row.stmt(), column))));
    }
    return text;
}

template <typename T>
Result<T> ranged(const Row& row, int column, std::int64_t value, const char* type_name) {
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return unexpected(
            StorageError::sqlite(fmt::format("integer {} in {} is out of range for {}", value,
                                             column_label(row.stmt(), column), type_name)));
    }
    return static_cast<T>(value);
}

}  // namespace

Result<std::string> row_get_text(const Row& row, int column) {
    const int type = TRY(column_type(row, column));
    if (type != SQLITE_TEXT)
        return unexpected(wrong_type(row, column, type, "text"));
    return read_text(row, column);
}

Result<std::optional<std::string>> row_get_opt_text(const Row& row, int column) {
    const int type = TRY(column_type(row, column));
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_TEXT)
        return unexpected(wrong_type(row, column, type, "text or null"));
    return read_text(row, column);
}

Result<std::int64_t> row_get_i64(const Row& row, int column) {
    const int type = TRY(column_type(row, column));
    if (type != SQLITE_INTEGER)
        return unexpected(wrong_type(row, column, type, "integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(row.stmt(), column));
}

Result<std::optional<std::int64_t>> row_get_opt_i64(const Row& row, int column) {
    const int type = TRY(column_type(row, column));
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_INTEGER)
        return unexpected(wrong_type(row, column, type, "integer or null"));
    return static_cast<std::int64_t>(sqlite3_column_int64(row.stmt(), column));
}

Result<bool> row_get_flag(const Row& row, int column) {
    return TRY(row_get_i64(row, column)) != 0;
}

Result<std::uint32_t> row_get_u32(const Row& row, int column) {
    return ranged<std::uint32_t>(row, column, TRY(row_get_i64(row, column)), "u32");
}

Result<std::optional<std::uint32_t>> row_get_opt_u32(const Row& row, int column) {
    auto value = TRY(row_get_opt_i64(row, column));
    if (!value)
        return std::nullopt;
    return ranged<std::uint32_t>(row, column, *value, "u32");
}

Result<std::uint8_t> row_get_u8(const Row& row, int column) {
    return ranged<std::uint8_t>(row, column, TRY(row_get_i64(row, column)), "u8");
}

Result<std::optional<double>> row_get_opt_f64(const Row& row, int column) {
    const int type = TRY(column_type(row, column));
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER)
        return sqlite3_column_double(row.stmt(), column);
    return unexpected(wrong_type(row, column, type, "real or null"));
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr)
            sqlite3_finalize(stmt_);
        conn_ = other.conn_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr)
        sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(std::span<const Param> params) {
    const int wanted = sqlite3_bind_parameter_count(stmt_);
    if (wanted != static_cast<int>(params.size())) {
        return unexpected(StorageError::sqlite(fmt::format(
            "the statement takes {} parameters but {} were given", wanted, params.size())));
    }
    int index = 1;
    for (const Param& param : params) {
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& value) {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    rc = sqlite3_bind_null(stmt_, index);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    rc = sqlite3_bind_int64(stmt_, index, value);
                } else if constexpr (std::is_same_v<V, double>) {
                    rc = sqlite3_bind_double(stmt_, index, value);
                } else {
                    rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            param.value());
        if (rc != SQLITE_OK)
            return unexpected(handle_error(conn_, rc));
        ++index;
    }
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return unexpected(handle_error(conn_, rc));
}

Result<std::int64_t> Statement::run() {
    while (TRY(step())) {
    }
    return static_cast<std::int64_t>(sqlite3_changes64(conn_));
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr)
            sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::string& path) {
    const bool flag_known = sqlite3_libversion_number() >= kFirstVersionWithExResCodeFlag;
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, kOpenFlags | (flag_known ? kExResCodeFlag : 0), nullptr);
    Connection conn(db);  // closes a handle SQLite returned even when the open failed
    if (rc != SQLITE_OK)
        return unexpected(handle_error(db, rc));
    if (!flag_known)
        sqlite3_extended_result_codes(db, 1);
    return conn;
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

StorageError Connection::error(int rc) const {
    return handle_error(db_, rc);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr)
            sqlite3_finalize(stmt);
        return unexpected(handle_error(db_, rc));
    }
    if (stmt == nullptr)
        return unexpected(StorageError::sqlite("the SQL text holds no statement"));
    return Statement(db_, stmt);
}

Result<std::int64_t> Connection::execute(std::string_view sql, Params params) {
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind(params));
    return stmt.run();
}

Result<void> Connection::execute_batch(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return unexpected(handle_error(db_, rc));
    return {};
}

Result<Transaction> Transaction::begin(Connection& conn) {
    TRY(conn.execute("BEGIN DEFERRED"));
    return Transaction(&conn);
}

Result<void> Transaction::commit() {
    Connection* conn = std::exchange(conn_, nullptr);
    auto done = conn->execute("COMMIT");
    if (!done) {
        // A failed COMMIT may leave the transaction open; end it so the connection is usable.
        if (conn->in_transaction())
            (void)conn->execute("ROLLBACK");
        return unexpected(std::move(done).error());
    }
    return {};
}

Transaction::~Transaction() {
    if (conn_ != nullptr && conn_->in_transaction())
        (void)conn_->execute("ROLLBACK");
}

}  // namespace praxle::storage
