#pragma once

#include <cstdint>
#include <string>

namespace praxle {

// One changed file of a patch preview, in the order its members go on the wire.
struct FileDiff {
    std::string path;  // relative to the workspace root, as the change names it
    bool is_new = false;
    std::string diff;  // unified diff from the current to the proposed content
    uint32_t additions = 0;
    uint32_t deletions = 0;
    bool read_only = false;  // applying the change is refused

    bool operator==(const FileDiff&) const = default;
};

}  // namespace praxle
