// Start-up cost of the desktop window: from starting the process to the page's first command
// call, measured on the real window under a private Xvfb and session bus. The executable
// (built with the bench option) reports the moment of that call with --startup-probe.
// Also reports the executable's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

#ifdef PRAXLE_BIN_PATH

// Starts `args` with the write end of a pipe as descriptor `target_fd` (3, or 2 for standard
// error) and the other output streams on /dev/null; returns the pid and the pipe's read end.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int target_fd, int& read_end) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end may be the target's number itself, so it goes first.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], target_fd);
    if (fds[1] != target_fd)
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (target_fd != 2)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                     env.empty() ? environ : envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    read_end = fds[0];
    return pid;
}

// The first line that starts with `prefix`; everything read is kept in `seen`.
std::string read_line(int fd, const std::string& prefix, std::string* seen = nullptr) {
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1) {
        if (seen)
            *seen += c;
        if (c != '\n') {
            text += c;
            continue;
        }
        if (text.starts_with(prefix))
            return text;
        text.clear();
    }
    return {};
}

struct Session {
    pid_t xvfb = -1, bus = -1;
    std::string home;
    std::vector<std::string> env;

    Session() {
        char pattern[] = "/tmp/praxle-bench-XXXXXX";
        home = mkdtemp(pattern);
        int fd;
        xvfb =
            start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                  {}, 3, fd);
        std::string display = ":" + read_line(fd, "");
        close(fd);
        bus = start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, 3, fd);
        std::string address = read_line(fd, "");
        close(fd);
        env = {"HOME=" + home,
               "DISPLAY=" + display,
               "DBUS_SESSION_BUS_ADDRESS=" + address,
               "XDG_DATA_HOME=" + home + "/data",
               "XDG_CACHE_HOME=" + home + "/cache",
               "XDG_CONFIG_HOME=" + home + "/config",
               "XDG_RUNTIME_DIR=" + home,
               "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
               "GDK_BACKEND=x11",
               "NO_AT_BRIDGE=1",
               "GTK_A11Y=none"};
    }
    ~Session() {
        for (pid_t pid : {bus, xvfb}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

void BM_StartupToFirstCommand(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        timespec before{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        int fd;
        pid_t app = start({PRAXLE_BIN_PATH, "--startup-probe"}, session.env, 2, fd);
        std::string output;
        std::string line = read_line(fd, "first command at ", &output);
        close(fd);
        waitpid(app, nullptr, 0);
        if (line.empty()) {
            std::fprintf(stderr, "%s\n", output.c_str());
            state.SkipWithError("the app reported no command call");
            break;
        }
        long long at = std::stoll(line.substr(std::string("first command at ").size()));
        long long start_ns = static_cast<long long>(before.tv_sec) * 1000000000LL + before.tv_nsec;
        state.SetIterationTime(static_cast<double>(at - start_ns) / 1e9);
    }
}
BENCHMARK(BM_StartupToFirstCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ExecutableSize(benchmark::State& state) {
    struct stat info {};
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(PRAXLE_BIN_PATH, &info));
    state.counters["bytes"] = static_cast<double>(info.st_size);
    state.counters["MiB"] = static_cast<double>(info.st_size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExecutableSize)->Iterations(1);

#endif

}  // namespace
