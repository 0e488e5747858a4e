#include "praxle/platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "praxle/platform/child_groups.hpp"
#include "praxle/platform/os_error.hpp"
#include "sandbox_run.hpp"
#include "supervisor.hpp"

extern char** environ;

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One owned descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

int make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
    return 0;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// What one output stream has gathered so far.
class Collector {
  public:
    explicit Collector(OutputCapture capture) : capture_(capture) {}

    void add(const char* data, std::size_t n) {
        switch (capture_.mode) {
            case OutputCapture::Mode::discard:
                return;
            case OutputCapture::Mode::head: {
                std::size_t room = capture_.limit - std::min(capture_.limit, bytes_.size());
                bytes_.append(data, std::min(room, n));
                if (n > room)
                    truncated_ = true;
                return;
            }
            case OutputCapture::Mode::tail:
                bytes_.append(data, n);
                // Compacting only once the buffer holds twice the tail keeps the cost linear.
                if (bytes_.size() > 2 * capture_.limit + 8192)
                    keep_tail();
                return;
        }
    }

    CapturedOutput take() {
        if (capture_.mode == OutputCapture::Mode::tail)
            keep_tail();
        return CapturedOutput{std::move(bytes_), truncated_};
    }

  private:
    void keep_tail() {
        if (bytes_.size() <= capture_.limit)
            return;
        bytes_.erase(0, bytes_.size() - capture_.limit);
        truncated_ = true;
    }

    OutputCapture capture_;
    std::string bytes_;
    bool truncated_ = false;
};

// The parent's ends of the child's standard streams, pumped by poll.
struct Streams {
    Fd in;
    std::string_view in_bytes;
    std::size_t in_written = 0;
    Fd out;
    Fd err;
    Collector out_collector;
    Collector err_collector;
    Fd exit_fd;  // a pidfd, readable once the child has exited; absent where unsupported

    bool readers_done() const { return !out.open() && !err.open(); }

    // Reads what is there, in a bounded number of pieces so that a fast writer cannot keep the
    // loop from looking at its deadline.
    static void drain(Fd& fd, Collector& collector) {
        std::array<char, 65536> buffer;
        for (int piece = 0; piece < 16; ++piece) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                collector.add(buffer.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR))
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            fd.close();  // end of file or a read error: what was read stays
            return;
        }
    }

    void feed() {
        while (in_written < in_bytes.size()) {
            ssize_t n =
                ::write(in.get(), in_bytes.data() + in_written, in_bytes.size() - in_written);
            if (n > 0) {
                in_written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break;  // the child stopped reading (EPIPE): the rest is dropped
        }
        in.close();
    }

    // Waits up to `timeout` for any stream (or the exit) and serves what is ready.
    void pump(milliseconds timeout, bool watch_exit) {
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        std::optional<nfds_t> out_at, err_at, in_at;
        if (out.open()) {
            out_at = n;
            fds[n++] = {out.get(), POLLIN, 0};
        }
        if (err.open()) {
            err_at = n;
            fds[n++] = {err.get(), POLLIN, 0};
        }
        if (in.open()) {
            in_at = n;
            fds[n++] = {in.get(), POLLOUT, 0};
        }
        if (watch_exit && exit_fd.open())
            fds[n++] = {exit_fd.get(), POLLIN, 0};
        int ready = ::poll(fds.data(), n,
                           static_cast<int>(std::max<milliseconds::rep>(0, timeout.count())));
        if (ready <= 0)
            return;
        if (out_at && fds[*out_at].revents != 0)
            drain(out, out_collector);
        if (err_at && fds[*err_at].revents != 0)
            drain(err, err_collector);
        if (in_at && fds[*in_at].revents != 0)
            feed();
    }
};

// Whether the child has exited, without reaping it; its exit code when it has. A failed query
// gives its errno.
struct ExitQuery {
    bool exited = false;
    int code = 0;
    int error = 0;
};

ExitQuery query_exit(pid_t pid, int flags) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) {
            if (errno == EINTR)
                continue;
            return ExitQuery{false, 0, errno};
        }
        if (info.si_pid != pid)
            return {};
        int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return ExitQuery{true, code, 0};
    }
}

void reap(pid_t pid) {
    untrack_child_group(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Our child: the program itself, or its supervisor.
struct Started {
    pid_t pid = -1;
    Fd lifeline;            // a supervised run's: closing it ends the program and all it started
    SupervisorStack stack;  // a supervised run's, given back once the supervisor is reaped
    // A supervisor that removes a folder tells the program's exit before it does, on a pipe
    // (Streams::exit_fd); `reported` once it has.
    bool reports_exit = false;
    bool reported = false;
};

// Supervisors that told their program's exit and are still removing its folder: reaped on a
// thread of their own as they end, each stack given back then, so that answering the run waits
// for neither. One that is still at work when this program ends goes on alone.
class SupervisorReaper {
  public:
    static void hand(pid_t pid, SupervisorStack stack) {
        SupervisorReaper& reaper = current();
        std::lock_guard lock(reaper.mutex_);
        reaper.waiting_.emplace_back(pid, std::move(stack));
        reaper.wake_.notify_one();
    }

  private:
    explicit SupervisorReaper(pid_t owner) : owner_(owner) {}

    // This process's reaper. Never destroyed: its thread may be waiting while the program ends.
    // A forked copy of the process has none of its threads (and maybe its lock held), so it
    // makes its own.
    static SupervisorReaper& current() {
        static std::atomic<SupervisorReaper*> reaper{nullptr};
        const pid_t self = ::getpid();
        SupervisorReaper* now = reaper.load(std::memory_order_acquire);
        while (now == nullptr || now->owner_ != self) {
            auto* made = new SupervisorReaper(self);
            if (reaper.compare_exchange_strong(now, made, std::memory_order_acq_rel)) {
                std::thread([made] { made->run(); }).detach();
                return *made;
            }
            delete made;  // another thread's is there now
        }
        return *now;
    }

    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !waiting_.empty(); });
            auto [pid, stack] = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            stack.reaped();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<pid_t, SupervisorStack>> waiting_;
};

// Ends a run before its exit; the child is not reaped yet.
void end_run(Started& started, milliseconds wait) {
    if (!started.lifeline.open()) {
        end_process_group(started.pid, wait);
        return;
    }
    started.lifeline.close();
    auto deadline = Clock::now() + wait;
    for (;;) {
        ExitQuery query = query_exit(started.pid, WNOHANG);
        if (query.exited || query.error != 0)
            return;
        if (Clock::now() >= deadline) {
            ::kill(started.pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// The supervised start: the standard streams not piped are /dev/null.
int start_supervised_run(const ProcessSpec& spec, const std::string& program,
                         std::vector<char*>& argv, std::vector<char*>& envp, const Pipe& in_pipe,
                         const Pipe& out_pipe, const Pipe& err_pipe,
                         const std::vector<fs::path>* remove_after, Started& started,
                         Fd& exit_report, pid_t& program_pid) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_in.open() || !null_out.open())
        return errno;
    SupervisedStart start;
    start.program = program.c_str();
    start.argv = argv.data();
    start.envp = envp.data();
    start.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    start.in = in_pipe.read.open() ? in_pipe.read.get() : null_in.get();
    start.out = out_pipe.write.open() ? out_pipe.write.get() : null_out.get();
    start.err = err_pipe.write.open() ? err_pipe.write.get() : null_out.get();
    start.end_after_exit = spec.end_group_after_exit;
    std::vector<const char*> folders;
    if (remove_after && !remove_after->empty()) {
        for (const fs::path& folder : *remove_after)
            folders.push_back(folder.c_str());
        folders.push_back(nullptr);
        start.remove_after = folders.data();
    }
    SupervisedChild child;
    if (int error = start_supervised(start, child))
        return error;
    started.pid = child.supervisor;
    started.lifeline = Fd(child.lifeline);
    started.stack = std::move(child.stack);
    started.reports_exit = child.exit_report >= 0;
    exit_report = Fd(child.exit_report);
    program_pid = child.program;
    return 0;
}

}  // namespace

std::string ProcessError::text() const {
    if (!sandbox_unavailable.empty())
        return "cannot sandbox here: " + sandbox_unavailable;
    return os_error_text(error_number);
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A handler someone installed stays; only the default (ending the program) goes.
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    return env;
}

std::string clean_path_value(std::string_view path_value) {
    std::string result;
    std::unordered_set<std::string_view> seen;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos)
            end = path_value.size();
        std::string_view entry = path_value.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/' && seen.insert(entry).second) {
            if (!result.empty())
                result += ':';
            result += entry;
        }
        start = end + 1;
    }
    return result;
}

namespace {

bool is_runnable_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value) {
    if (name.empty() || has_nul(name))
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        fs::path path(name);
        if (path.is_absolute() && is_runnable_file(path))
            return path;
        return std::nullopt;
    }
    std::string cleaned = clean_path_value(path_value);
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        std::size_t end = rest.find(':');
        fs::path candidate = fs::path(rest.substr(0, end)) / name;
        if (is_runnable_file(candidate))
            return candidate;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

void end_process_group(pid_t pid, milliseconds wait) {
    if (pid <= 0)
        return;
    ::kill(-pid, SIGKILL);
    auto deadline = Clock::now() + wait;
    for (;;) {
        ExitQuery query = query_exit(pid, WNOHANG);
        if (query.exited || query.error != 0 || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

namespace {

// The plain start: the program is our child and leads its own session.
int spawn_program(const ProcessSpec& spec, const std::string& program, std::vector<char*>& argv,
                  std::vector<char*>& envp, const Pipe& in_pipe, const Pipe& out_pipe,
                  const Pipe& err_pipe, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    auto stream = [&](int target, const Pipe& pipe, bool reads) {
        if (pipe.read.open()) {
            posix_spawn_file_actions_adddup2(&actions, reads ? pipe.read.get() : pipe.write.get(),
                                             target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             reads ? O_RDONLY : O_WRONLY, 0);
        }
    };
    stream(0, in_pipe, true);
    stream(1, out_pipe, false);
    stream(2, err_pipe, false);
    if (!spec.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
}

Expected<ProcessResult, ProcessError> run_started(const ProcessSpec& spec,
                                                  const std::vector<fs::path>* remove_after,
                                                  bool& handed);

// A sandboxed run: the same run inside the sandbox, judged afterwards by what it reached.
Expected<ProcessResult, ProcessError> run_sandboxed(const ProcessSpec& spec) {
    ProcessSpec inner = spec;
    inner.sandbox.reset();
    // The run's folder and the caller's go after the program and all it started have ended: a
    // supervised run's with its supervisor, after it told the exit (so the answer does not wait
    // for them, and they go even when this program dies first), any other's here.
    const std::vector<fs::path>& callers = spec.sandbox->remove_after;
    auto entered = enter_sandbox(*spec.sandbox, inner);
    if (!entered) {
        for (const fs::path& folder : callers)
            remove_tree(folder);
        return unexpected(std::move(entered.error()));
    }
    std::unique_ptr<SandboxRun> sandbox = std::move(*entered);
    std::vector<fs::path> folders = {sandbox->folder()};
    folders.insert(folders.end(), callers.begin(), callers.end());
    bool handed = false;
    auto result = run_started(inner, inner.supervised ? &folders : nullptr, handed);
    if (handed) {
        sandbox->leave_folder();
    } else {
        for (const fs::path& folder : callers)
            remove_tree(folder);
    }
    if (result)
        result->sandbox_hit = sandbox->hit(*result, spec.args);
    return result;
}

// An absolute program, and no NUL in it, the folder, an argument or an environment entry.
bool spec_is_valid(const ProcessSpec& spec) {
    if (!spec.program.is_absolute() || has_nul(spec.program.native()) || has_nul(spec.cwd.native()))
        return false;
    return std::none_of(spec.args.begin(), spec.args.end(), has_nul) &&
           std::none_of(spec.env.begin(), spec.env.end(), has_nul);
}

// The pipes of the streams the run feeds or captures; 0, or the error of the one that failed.
int open_pipes(const ProcessSpec& spec, Pipe& in_pipe, Pipe& out_pipe, Pipe& err_pipe) {
    if (spec.stdin_bytes) {
        if (int e = make_pipe(in_pipe))
            return e;
    }
    if (spec.out.mode != OutputCapture::Mode::discard) {
        if (int e = make_pipe(out_pipe))
            return e;
    }
    if (spec.err.mode != OutputCapture::Mode::discard) {
        if (int e = make_pipe(err_pipe))
            return e;
    }
    return 0;
}

// The program's argv and envp, pointing into copies this holds (so it stays where it is made).
struct CommandLine {
    explicit CommandLine(const ProcessSpec& spec)
        : program(spec.program.native()), args(spec.args), env(spec.env) {
        argv.push_back(program.data());
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Whether the run has ended: the supervisor's word where it tells the exit, else our child's
// exit.
ExitQuery query_run_exit(Started& started, Streams& streams) {
    if (!started.reports_exit)
        return query_exit(started.pid, WNOHANG);
    for (;;) {
        int code = 0;
        const ssize_t n = ::read(streams.exit_fd.get(), &code, sizeof code);
        if (n == static_cast<ssize_t>(sizeof code)) {
            started.reported = true;
            return ExitQuery{true, code, 0};
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {};
        // It ended without a word: its own exit tells how.
        started.reports_exit = false;
        streams.exit_fd.close();
        return query_exit(started.pid, 0);
    }
}

// Polls the run until the program exits, the stop flag is set or the time limit passes, pumping
// its streams meanwhile. A failed exit query ends and reaps the run.
Expected<ProcessResult, ProcessError> wait_for_end(const ProcessSpec& spec, Started& started,
                                                   Streams& streams, Clock::time_point started_at) {
    const pid_t pid = started.pid;
    ProcessResult result;
    for (;;) {
        ExitQuery query = query_run_exit(started, streams);
        if (query.error != 0) {
            end_run(started, milliseconds(2000));
            reap(pid);
            started.stack.reaped();
            return unexpected(ProcessError{query.error});
        }
        if (query.exited) {
            result.ending = ProcessResult::Ending::exited;
            result.exit_code = query.code;
            return result;
        }
        if (spec.stop && spec.stop->load()) {
            result.ending = ProcessResult::Ending::stopped;
            return result;
        }
        if (spec.time_limit && Clock::now() - started_at > *spec.time_limit) {
            result.ending = ProcessResult::Ending::timed_out;
            return result;
        }
        streams.pump(spec.poll_interval, true);
    }
}

// Ends what is left of the run, reads the output still coming within the grace period, and
// reaps the program.
void finish_run(const ProcessSpec& spec, Started& started, Streams& streams,
                const ProcessResult& result) {
    const pid_t pid = started.pid;
    milliseconds grace = spec.grace_after_exit;
    if (result.ending != ProcessResult::Ending::exited) {
        // Kills come before the reap, so the group's id cannot have been reused.
        end_run(started, milliseconds(2000));
        grace = spec.grace_after_end;
    } else if (spec.end_group_after_exit && !spec.supervised) {
        // (A supervisor has done this, and more, before its exit.)
        ::kill(-pid, SIGKILL);
    }
    streams.in.close();
    auto grace_end = Clock::now() + grace;
    while (!streams.readers_done()) {
        auto left = std::chrono::duration_cast<milliseconds>(grace_end - Clock::now());
        if (left.count() <= 0)
            break;
        streams.pump(left, false);
    }
    if (started.reported) {
        // Its supervisor removes the run's folder before it exits.
        SupervisorReaper::hand(pid, std::move(started.stack));
        return;
    }
    reap(pid);
    started.stack.reaped();
}

// A run outside the sandbox (or bwrap's own); `handed` once its supervisor has taken
// `remove_after` (folders to remove after the run).
Expected<ProcessResult, ProcessError> run_started(const ProcessSpec& spec,
                                                  const std::vector<fs::path>* remove_after,
                                                  bool& handed) {
    if (!spec_is_valid(spec))
        return unexpected(ProcessError{EINVAL});
    Pipe in_pipe, out_pipe, err_pipe;
    if (int e = open_pipes(spec, in_pipe, out_pipe, err_pipe))
        return unexpected(ProcessError{e});
    CommandLine line(spec);

    auto started_at = Clock::now();
    Started started;
    // The leader of the program's group.
    pid_t program_pid = -1;
    Fd exit_report;
    if (spec.supervised) {
        if (int e =
                start_supervised_run(spec, line.program, line.argv, line.envp, in_pipe, out_pipe,
                                     err_pipe, remove_after, started, exit_report, program_pid))
            return unexpected(ProcessError{e});
        handed = started.reports_exit;
    } else {
        if (int e = spawn_program(spec, line.program, line.argv, line.envp, in_pipe, out_pipe,
                                  err_pipe, started.pid))
            return unexpected(ProcessError{e});
        // The child leads its own session, so its pid is its group.
        track_child_group(started.pid);
        program_pid = started.pid;
    }
    const pid_t pid = started.pid;
    if (spec.on_start) {
        if (auto stamp = stamp_process(program_pid))
            spec.on_start(*stamp);
    }

    in_pipe.read.close();
    out_pipe.write.close();
    err_pipe.write.close();
    Streams streams{std::move(in_pipe.write),
                    spec.stdin_bytes ? std::string_view(*spec.stdin_bytes) : std::string_view(),
                    0,
                    std::move(out_pipe.read),
                    std::move(err_pipe.read),
                    Collector(spec.out),
                    Collector(spec.err),
                    exit_report.open() ? std::move(exit_report)
                                       : Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
    for (const Fd* fd : {&streams.in, &streams.out, &streams.err, &streams.exit_fd}) {
        if (fd->open())
            set_nonblocking(fd->get());
    }

    ProcessResult result = TRY(wait_for_end(spec, started, streams, started_at));
    finish_run(spec, started, streams, result);
    result.out = streams.out_collector.take();
    result.err = streams.err_collector.take();
    result.duration = Clock::now() - started_at;
    return result;
}

}  // namespace

Expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec) {
    ignore_sigpipe();
    if (spec.sandbox)
        return run_sandboxed(spec);
    bool handed = false;
    return run_started(spec, nullptr, handed);
}

}  // namespace praxle::platform
