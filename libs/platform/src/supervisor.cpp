#include "supervisor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

// What runs in the forked copies of this process, the supervisor and the program's process up to
// its exec, runs where another thread may have held any lock at the fork (the allocator's, the
// sanitizers'): it makes only raw system calls, on memory prepared before the fork, and is not
// instrumented.
#define PRAXLE_AFTER_FORK __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

namespace praxle::platform {
namespace {

// The supervisor's descriptors, moved into place first thing.
constexpr int kLifeline = 3;
constexpr int kStatus = 4;
constexpr int kIn = 5;
constexpr int kOut = 6;
constexpr int kErr = 7;
constexpr int kFirstFree = 8;

// Records on the status pipe, two ints each: the program's pid from the supervisor, or the
// errno of a failed start from either.
constexpr int kProgramPid = 1;
constexpr int kStartFailed = 2;

// The exit code of a supervisor that ended its program.
constexpr int kEndedCode = 128 + SIGKILL;

// The kernel's own sigaction record (x86-64 and arm64 both have sa_restorer).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

PRAXLE_AFTER_FORK long sys_close(int fd) {
    return ::syscall(SYS_close, fd);
}

PRAXLE_AFTER_FORK void sys_exit(int code) {
    for (;;)
        ::syscall(SYS_exit_group, code);
}

PRAXLE_AFTER_FORK void report(int kind, int value) {
    int record[2] = {kind, value};
    while (::syscall(SYS_write, kStatus, record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor from `first` on.
PRAXLE_AFTER_FORK void close_from(int first) {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    for (int fd = first; fd < 65536; ++fd)
        sys_close(fd);
}

PRAXLE_AFTER_FORK void set_default_action(int signal) {
    KernelSigaction action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// The program's process: its own session, the streams in place, nothing else open, default
// signal actions and an empty mask, then the program.
[[noreturn]] PRAXLE_AFTER_FORK void exec_program(const SupervisedStart& start) {
    ::syscall(SYS_setsid);
    if (::syscall(SYS_dup3, kIn, 0, 0) < 0 || ::syscall(SYS_dup3, kOut, 1, 0) < 0 ||
        ::syscall(SYS_dup3, kErr, 2, 0) < 0) {
        report(kStartFailed, errno);
        sys_exit(127);
    }
    sys_close(kLifeline);
    close_from(kIn);  // the status pipe (close-on-exec) stays to report a failed exec
    if (start.cwd && ::syscall(SYS_chdir, start.cwd) != 0) {
        report(kStartFailed, errno);
        sys_exit(127);
    }
    for (int signal = 1; signal <= 64; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            set_default_action(signal);
    }
    std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, start.program, start.argv, start.envp);
    report(kStartFailed, errno);
    sys_exit(127);
    __builtin_unreachable();
}

PRAXLE_AFTER_FORK int exec_entry(void* start) {
    exec_program(*static_cast<const SupervisedStart*>(start));
}

// Sends SIGKILL to every child listed in `path` (/proc's children file of our one thread);
// false when the list cannot be read.
PRAXLE_AFTER_FORK bool kill_listed_children(const char* path) {
    int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    char buffer[512];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        long n = ::syscall(SYS_read, fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (long i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                if (pid > 1)
                    ::syscall(SYS_kill, pid, SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number && pid > 1)
        ::syscall(SYS_kill, pid, SIGKILL);
    sys_close(fd);
    return true;
}

// Ends the program's group, then every child we have, those that came back to us as orphans
// included, until none is left. A child killed gives its own children back to us, which the next
// round kills. Without /proc's list only the group kill reaches them.
PRAXLE_AFTER_FORK void end_everything(pid_t program) {
    ::syscall(SYS_kill, -program, SIGKILL);
    char path[64] = "/proc/self/task/";
    int at = 16;
    long tid = ::syscall(SYS_gettid);
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + tid % 10);
        tid /= 10;
    } while (tid > 0);
    while (count > 0)
        path[at++] = digits[--count];
    const char tail[] = "/children";
    for (const char* c = tail; *c; ++c)
        path[at++] = *c;
    path[at] = '\0';

    for (;;) {
        bool listed = kill_listed_children(path);
        for (;;) {
            long reaped = ::syscall(SYS_wait4, -1, nullptr, WNOHANG, nullptr);
            if (reaped > 0)
                continue;
            if (reaped < 0 && errno == EINTR)
                continue;
            if (reaped < 0)
                return;  // no child is left
            break;
        }
        if (!listed)
            return;
        timespec pause = {0, 1'000'000};
        ::syscall(SYS_nanosleep, &pause, nullptr);
    }
}

// The exit code the parent reads: the program's, or 128 + its signal.
PRAXLE_AFTER_FORK int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? (info.si_status & 0xff) : 128 + info.si_status;
}

// Moves the descriptors the supervisor needs to 3-7 and closes all others; 0-2 become
// /dev/null. False when a descriptor could not be moved.
PRAXLE_AFTER_FORK bool arrange_descriptors(int lifeline, int status, const SupervisedStart& start) {
    const int sources[5] = {lifeline, status, start.in, start.out, start.err};
    int top = kFirstFree;
    for (int fd : sources)
        top = fd >= top ? fd + 1 : top;
    // Above all of them first: a place in 3-7 may hold another source.
    int moved[5];
    for (int i = 0; i < 5; ++i) {
        moved[i] = static_cast<int>(::syscall(SYS_fcntl, sources[i], F_DUPFD_CLOEXEC, top));
        if (moved[i] < 0)
            return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (::syscall(SYS_dup3, moved[i], kLifeline + i, O_CLOEXEC) < 0)
            return false;
    }
    close_from(kFirstFree);
    int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fd != null)
                ::syscall(SYS_dup3, null, fd, 0);
        }
        if (null > 2)
            sys_close(null);
    }
    return true;
}

[[noreturn]] PRAXLE_AFTER_FORK void supervise(int lifeline, int status,
                                              const SupervisedStart& start) {
    if (!arrange_descriptors(lifeline, status, start))
        sys_exit(127);
    // Our waits must see the program's exit, whatever the parent did with SIGCHLD; every signal
    // stays blocked (as at the fork), so nothing sent to us runs any of the parent's handlers.
    set_default_action(SIGCHLD);
    ::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    // Sharing our memory until its exec, on a stack of its own, as posix_spawn does: a copy of
    // our page tables would cost more than the whole start.
    alignas(16) char stack[64 * 1024];
    long program = ::clone(exec_entry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                           const_cast<SupervisedStart*>(&start));
    if (program < 0) {
        report(kStartFailed, errno);
        sys_exit(127);
    }
    report(kProgramPid, static_cast<int>(program));
    sys_close(kStatus);
    sys_close(kIn);
    sys_close(kOut);
    sys_close(kErr);

    // Where pidfds are missing, the exit is looked for every 50 ms.
    int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    for (;;) {
        struct pollfd fds[2] = {{kLifeline, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        timespec tick = {0, 50'000'000};
        ::syscall(SYS_ppoll, fds, exit_fd >= 0 ? 2 : 1, exit_fd >= 0 ? nullptr : &tick, nullptr,
                  sizeof(std::uint64_t));
        if (fds[0].revents != 0) {
            // Our parent closed its end, or died.
            end_everything(static_cast<pid_t>(program));
            sys_exit(kEndedCode);
        }
        siginfo_t info{};
        long waited =
            ::syscall(SYS_waitid, P_PID, program, &info, WEXITED | WNOHANG | WNOWAIT, nullptr);
        if (waited == 0 && info.si_pid == program) {
            // Killing the group before the reap: its id cannot have been reused yet.
            if (start.end_after_exit)
                end_everything(static_cast<pid_t>(program));
            else
                ::syscall(SYS_wait4, program, nullptr, 0, nullptr);
            sys_exit(exit_code_of(info));
        }
    }
}

}  // namespace

int start_supervised(const SupervisedStart& start, SupervisedChild& child) {
    int lifeline[2];
    int status[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        return errno;
    if (::pipe2(status, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        return error;
    }
    // Blocked from the fork on, so the copy never runs a handler of ours.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        supervise(lifeline[0], status[1], start);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(lifeline[0]);
    ::close(status[1]);
    if (pid < 0) {
        ::close(lifeline[1]);
        ::close(status[0]);
        return fork_error;
    }

    // Until both the supervisor and the program's exec have closed the pipe.
    int program = -1;
    int start_error = 0;
    int record[2];
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(status[0], reinterpret_cast<char*>(record) + have, sizeof record - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof record)
            continue;
        have = 0;
        if (record[0] == kProgramPid)
            program = record[1];
        else if (record[0] == kStartFailed && start_error == 0)
            start_error = record[1];
    }
    ::close(status[0]);
    if (start_error == 0 && program <= 0)
        start_error = ECHILD;
    if (start_error != 0) {
        ::close(lifeline[1]);
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        return start_error;
    }
    child.supervisor = static_cast<pid_t>(pid);
    child.program = program;
    child.lifeline = lifeline[1];
    return 0;
}

}  // namespace praxle::platform
