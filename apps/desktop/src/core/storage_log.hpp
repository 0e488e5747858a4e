#pragma once
// A storage write whose failure its caller cannot act on (a side record, a clean-up, a row kept
// beside the real work) is not dropped in silence: it costs one line on standard error that
// names what was being stored.

#include <string_view>

#include "praxle/storage/sqlite.hpp"

namespace praxle::desktop {

void log_storage_failure(std::string_view what, const storage::StorageError& error);

template <typename T>
void log_unstored(std::string_view what, const storage::Result<T>& result) {
    if (!result)
        log_storage_failure(what, result.error());
}

}  // namespace praxle::desktop
