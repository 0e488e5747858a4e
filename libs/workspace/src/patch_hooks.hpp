#pragma once
// A seam for tests that must change the disk at a precise moment of applying a patch.

#include <cstddef>
#include <functional>

namespace praxle::workspace::detail {

// Called before the file at `index` of a patch is re-checked and moved into place; none by
// default. Set only while no patch is being applied.
void set_before_commit_hook(std::function<void(std::size_t index)> hook);

}  // namespace praxle::workspace::detail
