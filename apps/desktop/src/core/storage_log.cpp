#include "core/storage_log.hpp"

#include <cstdio>
#include <string>

namespace praxle::desktop {

void log_storage_failure(std::string_view what, const storage::StorageError& error) {
    const std::string line = "could not store " + std::string(what) + ": " + error.display() + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace praxle::desktop
