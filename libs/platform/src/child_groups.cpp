#include "praxle/platform/child_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "praxle/base/numbers.hpp"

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

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The name (field 2) is in parentheses and may hold anything, ")" and spaces too: the fields
    // after it start after its last ")". The state is field 3, the start time field 22.
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(paren + 1);
    for (int field = 3; field <= 22; ++field) {
        std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(begin);
        std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            return read_decimal<std::uint64_t>(rest.substr(0, end), {.plus_sign = false});
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

const std::string& current_boot_id() {
    static const std::string id = [] {
        std::string text;
        int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n > 0)
            text.assign(buffer, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }();
    return id;
}

std::optional<ProcessStamp> stamp_process(pid_t pid) {
    auto start_time = process_start_time(pid);
    if (!start_time || current_boot_id().empty())
        return std::nullopt;
    return ProcessStamp{pid, *start_time, current_boot_id()};
}

bool end_group_if_same(const ProcessStamp& stamp) {
    if (stamp.pid <= 1 || stamp.boot_id.empty() || stamp.boot_id != current_boot_id() ||
        process_start_time(stamp.pid) != stamp.start_time)
        return false;
    return ::kill(-stamp.pid, SIGKILL) == 0;
}

}  // namespace praxle::platform
