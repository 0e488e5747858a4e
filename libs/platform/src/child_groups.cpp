#include "praxle/platform/child_groups.hpp"

#include <signal.h>

#include <mutex>
#include <unordered_set>

namespace praxle::platform {
namespace {

struct Groups {
    std::mutex mutex;
    std::unordered_set<pid_t> pgids;
};

// Never destroyed: end_all_child_groups runs on the way out, after static destructors may have.
Groups& groups() {
    static Groups* instance = new Groups();
    return *instance;
}

}  // namespace

void track_child_group(pid_t pgid) {
    if (pgid <= 0)
        return;
    std::lock_guard lock(groups().mutex);
    groups().pgids.insert(pgid);
}

void untrack_child_group(pid_t pgid) {
    std::lock_guard lock(groups().mutex);
    groups().pgids.erase(pgid);
}

void end_all_child_groups() noexcept {
    std::lock_guard lock(groups().mutex);
    for (pid_t pgid : groups().pgids)
        ::kill(-pgid, SIGKILL);
    groups().pgids.clear();
}

}  // namespace praxle::platform
