// Start-up cost of the desktop window: from starting the process to the page's first command
// call, measured on the real window under a private Xvfb and session bus. The executable
// (built with the bench option) reports the moment of that call with --startup-probe.
// Also reports the executable's size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

#ifdef PRAXLE_BIN_PATH

using praxle::test_support::read_line;
using praxle::test_support::start_program;

struct Session {
    pid_t xvfb = -1, bus = -1;
    praxle::test_support::TempDir home_dir{"praxle-bench"};
    std::string home = home_dir.path().string();
    std::vector<std::string> env;

    Session() {
        int fd;
        xvfb = start_program(
            {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"}, {}, 3,
            fd);
        std::string display = ":" + read_line(fd, "");
        close(fd);
        bus =
            start_program({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, 3, fd);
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
    }
};

void BM_StartupToFirstCommand(benchmark::State& state) {
    Session session;
    for (auto _ : state) {
        timespec before{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        int fd;
        pid_t app = start_program({PRAXLE_BIN_PATH, "--startup-probe"}, session.env, 2, fd);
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
