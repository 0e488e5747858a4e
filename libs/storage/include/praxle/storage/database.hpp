#pragma once
// The one database of the program: opening, connection settings and the schema migrations.
//
// Start-up calls open_database once, then recover_interrupted_work (recovery.hpp) on the same
// connection, and only then places the Database behind the application's database mutex. Every
// storage routine takes the Connection of that Database as its first argument; the caller holds
// the mutex for the length of one statement or one transaction.
//
// Every statement the program runs is one of these routines, next to its record; code outside
// this library calls them and holds no SQL of its own.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

// The schema version of this build: the number of migrations.
inline constexpr std::uint32_t kSupportedSchemaVersion = 32;
inline constexpr int kBusyTimeoutMs = 5000;

struct Database {
    Connection connection;
    std::uint32_t schema_version = 0;  // user_version after the migrations ran
};

// Opens (creating it with mode 0600 when missing) and migrates the database file. The path must be
// valid UTF-8 without NUL; a relative path is made absolute first.
Result<Database> open_database(const std::filesystem::path& path);

// The pragma user_version as an unsigned 32-bit number (a negative value is an error).
Result<std::uint32_t> read_schema_version(Connection& conn);

// Applies migrations user_version+1 .. 30, each in its own transaction followed by setting
// user_version; a newer file is refused unchanged. Returns user_version read afterwards.
Result<std::uint32_t> run_migrations(Connection& conn);

// The migration texts; element i is migration i + 1. None holds a transaction or pragma statement.
std::span<const std::string_view> migration_scripts();

}  // namespace praxle::storage
