#include "supervisor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

// What runs in the supervisor and in the program's process up to its exec runs where another
// thread may have held any lock at the start (the allocator's, the sanitizers'): it makes only raw
// system calls, on memory prepared before, and is not instrumented. On x86-64 the supervisor
// shares our memory, on a stack of its own, so starting it copies no page tables and our writes
// while it runs cost no copies; it then shares our thread's errno too, so its system calls are
// made without the C library's wrappers, each answering -errno on failure. Elsewhere it is a
// forked copy.
#define PRAXLE_AFTER_FORK __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#define PRAXLE_RAW_CALL \
    __attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline

#if defined(__x86_64__)
#define PRAXLE_SUPERVISOR_SHARES_MEMORY 1
#else
#define PRAXLE_SUPERVISOR_SHARES_MEMORY 0
#endif

namespace praxle::platform {
namespace {

#if PRAXLE_SUPERVISOR_SHARES_MEMORY
PRAXLE_RAW_CALL long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                              long e = 0, long f = 0) {
    long result = 0;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

// clone(2) onto `stack_top` (16-byte aligned), the child running `entry(argument)` and exiting
// with its answer; the parent gets the child's pid or -errno.
PRAXLE_RAW_CALL long raw_clone(unsigned long flags, void* stack_top, int (*entry)(void*),
                               void* argument) {
    long result = 0;
    register long child_tid asm("r10") = 0;
    register long tls asm("r8") = 0;
    register int (*function)(void*) asm("r12") = entry;
    register void* data asm("r13") = argument;
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "movl %%eax, %%edi\n\t"
        "movl %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "a"(SYS_clone), "D"(flags), "S"(stack_top), "d"(0L), "r"(child_tid), "r"(tls),
          "r"(function), "r"(data), [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return result;
}
#else
PRAXLE_RAW_CALL long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                              long e = 0, long f = 0) {
    const long result = ::syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}

PRAXLE_RAW_CALL long raw_clone(unsigned long flags, void* stack_top, int (*entry)(void*),
                               void* argument) {
    const long result = ::clone(entry, stack_top, static_cast<int>(flags), argument);
    return result < 0 ? -errno : result;
}
#endif

template <typename T>
PRAXLE_RAW_CALL long arg(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<long>(value);
    else
        return static_cast<long>(value);
}

// The supervisor's descriptors, moved into place first thing.
constexpr int kLifeline = 3;
constexpr int kStatus = 4;
constexpr int kIn = 5;
constexpr int kOut = 6;
constexpr int kErr = 7;
constexpr int kExitReport = 8;  // with a folder to remove; closed otherwise
constexpr int kFirstFree = 9;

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
    return raw_call(SYS_close, fd);
}

PRAXLE_AFTER_FORK void sys_exit(int code) {
    for (;;)
        raw_call(SYS_exit_group, code);
}

PRAXLE_AFTER_FORK void report(int kind, int value) {
    int record[2] = {kind, value};
    while (raw_call(SYS_write, kStatus, arg(record), sizeof record) == -EINTR) {
    }
}

// Closes every descriptor from `first` on.
PRAXLE_AFTER_FORK void close_from(int first) {
    if (raw_call(SYS_close_range, first, arg(~0U), 0) == 0)
        return;
    for (int fd = first; fd < 65536; ++fd)
        sys_close(fd);
}

PRAXLE_AFTER_FORK void set_default_action(int signal) {
    KernelSigaction action{SIG_DFL, 0, nullptr, 0};
    raw_call(SYS_rt_sigaction, signal, arg(&action), 0, sizeof action.mask);
}

// The program's start, shared with the supervisor, which sees `failed` once the start has
// returned to it (the program's process shares its memory until the exec).
struct ProgramStart {
    const SupervisedStart* start;
    int failed;
};

// Tells both the parent and the supervisor why the program could not start, and ends.
[[noreturn]] PRAXLE_AFTER_FORK void start_failed(ProgramStart& launch, long error) {
    launch.failed = static_cast<int>(-error);
    report(kStartFailed, static_cast<int>(-error));
    sys_exit(127);
    __builtin_unreachable();
}

// The program's process: its own session, the streams in place, nothing else open, default
// signal actions and an empty mask, then the program.
[[noreturn]] PRAXLE_AFTER_FORK void exec_program(ProgramStart& launch) {
    const SupervisedStart& start = *launch.start;
    raw_call(SYS_setsid);
    for (int fd = 0; fd <= 2; ++fd) {
        if (long moved = raw_call(SYS_dup3, kIn + fd, fd, 0); moved < 0)
            start_failed(launch, moved);
    }
    sys_close(kLifeline);
    close_from(kIn);  // the status pipe (close-on-exec) stays to report a failed exec
    if (start.cwd) {
        if (long changed = raw_call(SYS_chdir, arg(start.cwd)); changed != 0)
            start_failed(launch, changed);
    }
    for (int signal = 1; signal <= 64; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            set_default_action(signal);
    }
    std::uint64_t none = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, sizeof none);
    start_failed(launch,
                 raw_call(SYS_execve, arg(start.program), arg(start.argv), arg(start.envp)));
}

PRAXLE_AFTER_FORK int exec_entry(void* launch) {
    exec_program(*static_cast<ProgramStart*>(launch));
}

// Sends SIGKILL to every child listed in `path` (/proc's children file of our one thread);
// false when the list cannot be read.
PRAXLE_AFTER_FORK bool kill_listed_children(const char* path) {
    const long opened = raw_call(SYS_openat, AT_FDCWD, arg(path), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return false;
    const int fd = static_cast<int>(opened);
    char buffer[512];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        long n = raw_call(SYS_read, fd, arg(buffer), sizeof buffer);
        if (n == -EINTR)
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
                    raw_call(SYS_kill, pid, SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number && pid > 1)
        raw_call(SYS_kill, pid, SIGKILL);
    sys_close(fd);
    return true;
}

// The longest wait between two rounds of ending what is left of a run.
constexpr long kRoundWaitNs = 1'000'000;

// Waits until a child of ours has ended, or kRoundWaitNs at most: the next round then lists
// again what came back to us meanwhile, an orphan of a process that was not our child included.
// SIGCHLD is blocked here, so it stays pending for this wait however it is handled, even when it
// came before the wait began.
PRAXLE_AFTER_FORK void wait_for_a_child_exit() {
    std::uint64_t child_ended = 1ull << (SIGCHLD - 1);
    timespec limit = {0, kRoundWaitNs};
    raw_call(SYS_rt_sigtimedwait, arg(&child_ended), 0, arg(&limit), sizeof child_ended);
}

// Ends the program's group, then every child we have, those that came back to us as orphans
// included, until none is left. A child killed gives its own children back to us, which the next
// round kills. Without /proc's list only the group kill reaches them.
PRAXLE_AFTER_FORK void end_everything(pid_t program) {
    raw_call(SYS_kill, -program, SIGKILL);
    char path[64] = "/proc/self/task/";
    int at = 16;
    long tid = raw_call(SYS_gettid);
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
            long reaped = raw_call(SYS_wait4, -1, 0, WNOHANG, 0);
            if (reaped > 0 || reaped == -EINTR)
                continue;
            if (reaped < 0)
                return;  // no child is left
            break;
        }
        if (!listed)
            return;
        wait_for_a_child_exit();
    }
}

// The kernel's record of one directory entry (getdents64).
struct KernelDirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

PRAXLE_AFTER_FORK long open_folder(int at, const char* name) {
    return raw_call(SYS_openat, at, arg(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

// Opens the folder `name` of `at`, first making it ours to read where the run took that away.
PRAXLE_AFTER_FORK long open_folder_opened_up(int at, const char* name) {
    long fd = open_folder(at, name);
    if (fd == -EACCES && raw_call(SYS_fchmodat, at, arg(name), 0700) == 0)
        fd = open_folder(at, name);
    return fd;
}

// Removes the entry `name` of the folder `fd`, a file or an empty folder: 0 or -errno.
PRAXLE_AFTER_FORK long remove_entry(int fd, const char* name) {
    long gone = raw_call(SYS_unlinkat, fd, arg(name), 0);
    if (gone == -EISDIR)
        gone = raw_call(SYS_unlinkat, fd, arg(name), AT_REMOVEDIR);
    return gone;
}

PRAXLE_AFTER_FORK bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The room for the entries one getdents64 call reads.
constexpr std::size_t kDirentBufferBytes = 4096;

// One pass over the folder `fd`: removes what it can, and opens the first folder that is not
// empty, into `into`.
struct Pass {
    bool removed = false;
    long into = -1;
};

PRAXLE_AFTER_FORK Pass remove_pass(int fd) {
    Pass pass;
    alignas(8) char buffer[kDirentBufferBytes];
    raw_call(SYS_lseek, fd, 0, SEEK_SET);
    for (;;) {
        const long n = raw_call(SYS_getdents64, fd, arg(buffer), sizeof buffer);
        if (n <= 0)
            return pass;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
            at += entry->length;
            if (is_dot_or_dot_dot(entry->name))
                continue;
            long gone = remove_entry(fd, entry->name);
            // A folder the run made unwritable keeps its entries: open it up.
            if ((gone == -EACCES || gone == -EPERM) && raw_call(SYS_fchmod, fd, 0700) == 0)
                gone = remove_entry(fd, entry->name);
            if (gone == 0) {
                pass.removed = true;
                continue;
            }
            if (gone != -ENOTEMPTY && gone != -EEXIST)
                continue;
            pass.into = open_folder_opened_up(fd, entry->name);
            if (pass.into >= 0)
                return pass;
        }
    }
}

// Removes the folder `path` (absolute) with everything in it, on no stack of its own: a folder
// that is not empty is gone into and left again by "..", and the next pass over its parent
// removes it. Nothing that could move a folder runs any more. An entry that cannot be removed
// is left after passes that remove nothing, with the folders that hold it.
PRAXLE_AFTER_FORK void remove_folder(const char* path) {
    // Passes in a row that remove nothing before the removal gives up on what is left.
    constexpr int kFruitlessPasses = 64;
    long fd = open_folder_opened_up(AT_FDCWD, path);
    int depth = 0;
    int fruitless = 0;
    while (fd >= 0 && fruitless < kFruitlessPasses) {
        const Pass pass = remove_pass(static_cast<int>(fd));
        if (pass.into >= 0) {
            sys_close(static_cast<int>(fd));
            fd = pass.into;
            ++depth;
            continue;
        }
        fruitless = pass.removed ? 0 : fruitless + 1;
        if (depth == 0)
            break;
        const long parent = open_folder(static_cast<int>(fd), "..");
        sys_close(static_cast<int>(fd));
        fd = parent;
        --depth;
    }
    if (fd >= 0)
        sys_close(static_cast<int>(fd));
    raw_call(SYS_unlinkat, AT_FDCWD, arg(path), AT_REMOVEDIR);
}

// The exit code the parent reads: the program's, or 128 + its signal.
PRAXLE_AFTER_FORK int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? (info.si_status & 0xff) : 128 + info.si_status;
}

// Moves the descriptors the supervisor needs to 3-8 (8 only with an exit report) and closes all
// others; 0-2 become /dev/null. False when a descriptor could not be moved.
PRAXLE_AFTER_FORK bool arrange_descriptors(int lifeline, int status, int exit_report,
                                           const SupervisedStart& start) {
    const int sources[6] = {lifeline, status, start.in, start.out, start.err, exit_report};
    const int count = exit_report >= 0 ? 6 : 5;
    int top = kFirstFree;
    for (int fd : sources)
        top = fd >= top ? fd + 1 : top;
    // Above all of them first: a place in 3-8 may hold another source.
    int moved[6];
    for (int i = 0; i < count; ++i) {
        const long copy = raw_call(SYS_fcntl, sources[i], F_DUPFD_CLOEXEC, top);
        if (copy < 0)
            return false;
        moved[i] = static_cast<int>(copy);
    }
    for (int i = 0; i < count; ++i) {
        if (raw_call(SYS_dup3, moved[i], kLifeline + i, O_CLOEXEC) < 0)
            return false;
    }
    close_from(kLifeline + count);
    const long null = raw_call(SYS_openat, AT_FDCWD, arg("/dev/null"), O_RDWR, 0);
    if (null >= 0) {
        for (long fd = 0; fd <= 2; ++fd) {
            if (fd != null)
                raw_call(SYS_dup3, null, fd, 0);
        }
        if (null > 2)
            sys_close(static_cast<int>(null));
    }
    return true;
}

// What the supervisor is started with. It lives on the starter's stack, which stays until the
// program's exec has closed the status pipe; the supervisor keeps what it needs after that.
struct SupervisorArguments {
    int lifeline;
    int status;
    int exit_report;  // -1 without a folder to remove
    const SupervisedStart* start;
};

// The room for the paths of the folders a supervisor removes, each ended by a NUL, and a NUL.
constexpr std::size_t kFolderPathBytes = 4096;

// After the program's end (and what had to end with it): its exit code told on the exit report
// when there is one, the folders removed, and the supervisor's own exit with that code.
[[noreturn]] PRAXLE_AFTER_FORK void finish(int code, const char* folders) {
    if (folders[0] != '\0') {
        while (raw_call(SYS_write, kExitReport, arg(&code), sizeof code) == -EINTR) {
        }
        sys_close(kExitReport);
        for (const char* folder = folders; *folder != '\0';) {
            remove_folder(folder);
            while (*folder != '\0')
                ++folder;
            ++folder;
        }
    }
    sys_exit(code);
    __builtin_unreachable();
}

[[noreturn]] PRAXLE_AFTER_FORK void supervise(int lifeline, int status, int exit_report,
                                              const SupervisedStart& start) {
    const bool end_after_exit = start.end_after_exit;
    // The folders' paths, ours from here on: `start` goes once the program has started (their
    // length was checked by the starter).
    char folder[kFolderPathBytes];
    std::size_t at = 0;
    for (const char* const* path = exit_report >= 0 ? start.remove_after : nullptr; path && *path;
         ++path) {
        for (const char* c = *path; *c != '\0'; ++c)
            folder[at++] = *c;
        folder[at++] = '\0';
    }
    folder[at] = '\0';
    if (!arrange_descriptors(lifeline, status, exit_report, start))
        sys_exit(127);
    // Our waits must see the program's exit, whatever the parent did with SIGCHLD; every signal
    // stays blocked (as at the start), so nothing sent to us runs any of the parent's handlers.
    set_default_action(SIGCHLD);
    raw_call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    // Sharing our memory until its exec, on a stack of its own, as posix_spawn does: a copy of
    // the page tables would cost more than the whole start.
    alignas(16) char stack[64 * 1024];
    ProgramStart launch{&start, 0};
    const long program =
        raw_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, stack + sizeof stack, exec_entry, &launch);
    if (program < 0) {
        report(kStartFailed, static_cast<int>(-program));
        sys_exit(127);
    }
    // A program that never started leaves the folder to the starter, which hears why.
    if (launch.failed != 0)
        folder[0] = '\0';
    report(kProgramPid, static_cast<int>(program));
    // From here on the starter may have gone on: `start` is not read again.
    sys_close(kStatus);
    sys_close(kIn);
    sys_close(kOut);
    sys_close(kErr);

    // Where pidfds are missing, the exit is looked for every 50 ms.
    const long pidfd = raw_call(SYS_pidfd_open, program, 0);
    const int exit_fd = pidfd < 0 ? -1 : static_cast<int>(pidfd);
    for (;;) {
        struct pollfd fds[2] = {{kLifeline, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        timespec tick = {0, 50'000'000};
        raw_call(SYS_ppoll, arg(fds), exit_fd >= 0 ? 2 : 1, exit_fd >= 0 ? 0 : arg(&tick), 0,
                 sizeof(std::uint64_t));
        if (fds[0].revents != 0) {
            // Our parent closed its end, or died.
            end_everything(static_cast<pid_t>(program));
            finish(kEndedCode, folder);
        }
        siginfo_t info{};
        long waited =
            raw_call(SYS_waitid, P_PID, program, arg(&info), WEXITED | WNOHANG | WNOWAIT, 0);
        if (waited == 0 && info.si_pid == program) {
            // Killing the group before the reap: its id cannot have been reused yet.
            if (end_after_exit)
                end_everything(static_cast<pid_t>(program));
            else
                raw_call(SYS_wait4, program, 0, 0, 0);
            finish(exit_code_of(info), folder);
        }
    }
}

PRAXLE_AFTER_FORK int supervisor_entry(void* data) {
    const auto* given = static_cast<const SupervisorArguments*>(data);
    supervise(given->lifeline, given->status, given->exit_report, *given->start);
}

}  // namespace

#if PRAXLE_SUPERVISOR_SHARES_MEMORY
// The supervisor's own stack: room for its frames and the program's start stack inside them.
constexpr std::size_t kSupervisorStackBytes = 256 * 1024;
#endif

SupervisorStack::~SupervisorStack() {
    // Only a supervisor that has been reaped is sure to be off it; otherwise it is left mapped.
    if (base_ != nullptr && reaped_)
        ::munmap(base_, size_);
}

SupervisorStack& SupervisorStack::operator=(SupervisorStack&& other) noexcept {
    if (this != &other) {
        std::swap(base_, other.base_);
        std::swap(size_, other.size_);
        std::swap(reaped_, other.reaped_);
    }
    return *this;
}

namespace {

// The lifeline and status pipes; 0, or the error (nothing is left open then).
int open_supervisor_pipes(int (&lifeline)[2], int (&status)[2]) {
    if (::pipe2(lifeline, O_CLOEXEC) != 0)
        return errno;
    if (::pipe2(status, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(lifeline[0]);
        ::close(lifeline[1]);
        return error;
    }
    return 0;
}

// Starts the supervisor with every signal blocked, so that it never runs a handler of ours:
// its pid, or minus the error.
long clone_supervisor([[maybe_unused]] void* stack_base, SupervisorArguments& arguments) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if PRAXLE_SUPERVISOR_SHARES_MEMORY
    const long pid =
        raw_clone(CLONE_VM | SIGCHLD, static_cast<char*>(stack_base) + kSupervisorStackBytes,
                  supervisor_entry, &arguments);
#else
    long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        supervisor_entry(&arguments);
    pid = pid < 0 ? -errno : pid;
#endif
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// What the supervisor reported on the status pipe: the program's pid, or why it could not
// start it.
struct StartReport {
    int program = -1;
    int start_error = 0;
};

// Reads the status pipe until both the supervisor and the program's exec have closed it.
StartReport read_start_report(int fd) {
    StartReport report;
    int record[2];
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, reinterpret_cast<char*>(record) + have, sizeof record - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof record)
            continue;
        have = 0;
        if (record[0] == kProgramPid)
            report.program = record[1];
        else if (record[0] == kStartFailed && report.start_error == 0)
            report.start_error = record[1];
    }
    if (report.start_error == 0 && report.program <= 0)
        report.start_error = ECHILD;
    return report;
}

}  // namespace

int start_supervised(const SupervisedStart& start, SupervisedChild& child) {
    std::size_t folder_bytes = 1;
    for (const char* const* path = start.remove_after; path && *path; ++path)
        folder_bytes += std::strlen(*path) + 1;
    if (folder_bytes > kFolderPathBytes)
        return ENAMETOOLONG;
    int lifeline[2];
    int status[2];
    int exit_report[2] = {-1, -1};
    if (int error = open_supervisor_pipes(lifeline, status))
        return error;
    auto close_all = [&] {
        for (int fd :
             {lifeline[0], lifeline[1], status[0], status[1], exit_report[0], exit_report[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    };
    if (start.remove_after && ::pipe2(exit_report, O_CLOEXEC) != 0) {
        int error = errno;
        close_all();
        return error;
    }
    SupervisorStack stack;
    void* base = nullptr;
#if PRAXLE_SUPERVISOR_SHARES_MEMORY
    base = ::mmap(nullptr, kSupervisorStackBytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        int error = errno;
        close_all();
        return error;
    }
    stack = SupervisorStack(base, kSupervisorStackBytes);
#endif
    SupervisorArguments arguments{lifeline[0], status[1], exit_report[1], &start};
    const long pid = clone_supervisor(base, arguments);
    for (int* fd : {&lifeline[0], &status[1], &exit_report[1]}) {
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
    }
    if (pid < 0) {
        close_all();
        stack.reaped();  // none was started on it
        return static_cast<int>(-pid);
    }

    const StartReport report = read_start_report(status[0]);
    ::close(std::exchange(status[0], -1));
    if (report.start_error != 0) {
        close_all();
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        stack.reaped();
        return report.start_error;
    }
    child.supervisor = static_cast<pid_t>(pid);
    child.program = report.program;
    child.lifeline = lifeline[1];
    child.exit_report = exit_report[0];
    child.stack = std::move(stack);
    return 0;
}

}  // namespace praxle::platform
