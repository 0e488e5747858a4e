#include "praxle/storage/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "praxle/base/text.hpp"

namespace praxle::storage {
namespace {

constexpr mode_t kDatabaseFileMode = 0600;

Result<std::string> checked_path(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (raw.find('\0') != std::string::npos) {
        return unexpected(StorageError::sqlite("the database path contains a NUL character"));
    }
    if (!is_valid_utf8(raw)) {
        return unexpected(StorageError::sqlite("the database path is not valid UTF-8"));
    }
    std::error_code ec;
    // An absolute path never starts with "file:", so SQLite cannot take it for a URI.
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return unexpected(StorageError::sqlite(
            fmt::format("cannot resolve the database path: {}", ec.message())));
    }
    return absolute.native();
}

// Creates a missing database file with mode 0600 so that SQLite's WAL and SHM files, which take
// the database file's mode, are private too. An existing file is left as it is.
Result<void> create_private_file(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kDatabaseFileMode);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST)
        return {};
    const int err = errno;
    return unexpected(StorageError::sqlite(
        fmt::format("cannot create the database file: {} (os error {})", std::strerror(err), err)));
}

Result<void> set_pragma(Connection& conn, std::string_view assignment) {
    // journal_mode answers with a row; its value is not looked at.
    TRY(conn.execute(fmt::format("PRAGMA {}", assignment)));
    return {};
}

}  // namespace

Result<std::uint32_t> read_schema_version(Connection& conn) {
    auto version = TRY(query_one(conn, "PRAGMA user_version", {},
                                 [](const Row& row) { return row_get_u32(row, 0); }));
    if (!version)
        return unexpected(StorageError::sqlite("PRAGMA user_version returned no row"));
    return *version;
}

Result<std::uint32_t> run_migrations(Connection& conn) {
    const std::uint32_t from = TRY(read_schema_version(conn));
    if (from > kSupportedSchemaVersion) {
        return unexpected(StorageError::schema_too_new(from, kSupportedSchemaVersion));
    }
    const auto scripts = migration_scripts();
    for (std::uint32_t n = from + 1; n <= kSupportedSchemaVersion; ++n) {
        TRY(in_transaction(conn, [&]() -> Result<void> {
            TRY(conn.execute_batch(std::string(scripts[n - 1])));
            TRY(conn.execute(fmt::format("PRAGMA user_version={}", n)));
            return {};
        }));
    }
    return read_schema_version(conn);
}

Result<Database> open_database(const std::filesystem::path& path) {
    const std::string file = TRY(checked_path(path));
    if (sqlite3_threadsafe() == 0) {
        return unexpected(
            StorageError::sqlite("the SQLite library was built for single-threaded use only"));
    }
    TRY(create_private_file(file));
    Database db{TRY(Connection::open(file)), 0};
    const int rc = sqlite3_busy_timeout(db.connection.handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK)
        return unexpected(db.connection.error(rc));
    TRY(set_pragma(db.connection, "journal_mode='WAL'"));
    TRY(set_pragma(db.connection, "foreign_keys=1"));
    TRY(set_pragma(db.connection, fmt::format("busy_timeout={}", kBusyTimeoutMs)));
    db.schema_version = TRY(run_migrations(db.connection));
    return db;
}

}  // namespace praxle::storage
