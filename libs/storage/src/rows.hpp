#pragma once
// Helpers shared by the row readers and list loaders of the record files.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/debug_quote.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage::detail {

// The Invalid error for a stored word this build does not know: "{family} {quoted word}".
inline StorageError unknown_word(std::string_view family, std::string_view stored) {
    return StorageError::invalid(std::string(family) + " " + debug_quote(stored));
}

// Reads a text column that must hold one of the enumeration's words exactly.
template <HasWords E>
Result<E> strict_word(const Row& row, int column, std::string_view family) {
    const std::string text = TRY(row_get_text(row, column));
    if (auto value = from_word<E>(text))
        return *value;
    return unexpected(unknown_word(family, text));
}

// Reads a text column; a word outside the enumeration gives its first value.
template <HasWords E>
Result<E> lenient_word(const Row& row, int column) {
    const std::string text = TRY(row_get_text(row, column));
    return from_word<E>(text).value_or(E{});
}

// One line on standard error for a list row that is skipped.
inline void log_skipped_row(std::string_view kind, const StorageError& error) {
    const std::string line =
        "skipping unreadable " + std::string(kind) + " row: " + error.message + "\n";
    std::fputs(line.c_str(), stderr);
}

// Every row of a prepared, bound statement through map; an unreadable row (Invalid) is skipped
// with its line on standard error, any other error fails the whole list.
template <typename Map>
auto collect_skipping(Statement& stmt, std::string_view kind, Map&& map)
    -> Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    std::vector<typename std::invoke_result_t<Map, const Row&>::value_type> out;
    while (TRY(stmt.step())) {
        auto record = map(stmt.row());
        if (record) {
            out.push_back(std::move(*record));
        } else if (record.error().is_invalid()) {
            log_skipped_row(kind, record.error());
        } else {
            return unexpected(std::move(record).error());
        }
    }
    return out;
}

// "{record} {id} vanished": a row that the routine has just written cannot be read back.
inline StorageError vanished(std::string_view record, std::string_view id) {
    return StorageError::invalid(std::string(record) + " " + std::string(id) + " vanished");
}

// The row a lookup found, or the "vanished" error when it found none.
template <typename T>
Result<T> found_or_vanished(Result<std::optional<T>> lookup, std::string_view record,
                            std::string_view id) {
    auto row = TRY(std::move(lookup));
    if (!row)
        return unexpected(vanished(record, id));
    return std::move(*row);
}

}  // namespace praxle::storage::detail
