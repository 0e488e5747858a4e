#pragma once
// A stop request shared between the one who asks and the work that honours it: raised once,
// read at the work's own pace (a running tool, a child process, a git run).

#include <atomic>
#include <memory>

namespace praxle {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag new_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace praxle
