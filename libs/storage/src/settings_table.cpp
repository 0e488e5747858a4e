#include "praxle/storage/settings_table.hpp"

#include "praxle/base/time.hpp"

namespace praxle::storage {

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
    return query_one(conn, "SELECT value FROM settings WHERE key = ?1", {key},
                     [](const Row& row) { return row_get_text(row, 0); });
}

Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value, now}));
    return {};
}

}  // namespace praxle::storage
