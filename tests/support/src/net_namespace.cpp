#include "praxle/test_support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "praxle/test_support/hang_bound.hpp"
#include "praxle/test_support/programs.hpp"

namespace praxle::test_support {
namespace {

std::string link_of(const std::string& path) {
    char buffer[128] = {};
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

NetNamespace::NetNamespace() {
    pid_ = fork();
    if (pid_ == 0) {
        execl("/usr/bin/unshare", "unshare", "-n", "/bin/sleep", "600",
              static_cast<char*>(nullptr));
        _exit(127);
    }
}

NetNamespace::~NetNamespace() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool NetNamespace::ready() const {
    if (pid_ <= 0)
        return false;
    const std::string mine = link_of("/proc/self/ns/net");
    bool entered = false;
    bool ended = false;
    (void)poll_until([&] {
        const std::string theirs = link_of("/proc/" + std::to_string(pid_) + "/ns/net");
        entered = !theirs.empty() && theirs != mine;
        int status = 0;
        ended = !entered && waitpid(pid_, &status, WNOHANG) == pid_;
        return entered || ended;
    });
    return entered;
}

bool NetNamespace::run(const std::string& command) const {
    return run_command("nsenter -t " + std::to_string(pid_) + " -n " + command + " >/dev/null 2>&1")
               .status == 0;
}

bool NetNamespace::on_thread(const std::function<void()>& work) const {
    bool joined = false;
    std::thread thread([&] {
        int fd = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        if (joined)
            work();
    });
    thread.join();
    return joined;
}

}  // namespace praxle::test_support
