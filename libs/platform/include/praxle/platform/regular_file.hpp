#pragma once
// Reading a file only when it is a regular one: the check is made on the opened descriptor
// (opened without blocking), so a FIFO or device put in a file's place can neither block the
// reader nor feed it endlessly.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace praxle::platform {

enum class OverLimit {
    fail,  // a larger file gives none
    cut,   // a larger file gives its first `max_bytes` bytes
};

// The bytes of a regular file (links followed), at most `max_bytes`; none when it is missing,
// is not a regular file, cannot be read or (with OverLimit::fail) is larger than the limit.
std::optional<std::string> read_regular_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
    OverLimit over_limit = OverLimit::fail);

// Writes `text` to a new file at `path` with permission bits `mode`: false, with nothing
// replaced, when the name exists already (a link included) or the write fails.
bool write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace praxle::platform
