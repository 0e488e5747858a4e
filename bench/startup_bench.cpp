// Start-up of the desktop window on the real window under a private Xvfb and session bus: from
// starting the process to the first answer of a back-end command, to the page's first contentful
// paint and to the usable window (the start-up screen gone), cold (a fresh data folder) and warm
// (the same folder again) apart. Beside it the floor: a minimal WebKitGTK program that loads a
// trivial page and answers its one bridge call. Runs are interleaved (floor, cold, warm) and
// their medians reported. Also reports the executable's size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "figures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "window_session.hpp"

namespace praxle::bench {
namespace {

#if defined(PRAXLE_BIN_PATH) && defined(PRAXLE_STARTUP_FLOOR)

constexpr int kRuns = 5;
// The start-up screen shows at least 2 s and then fades for 0.35 s.
constexpr double kStartupScreenMs = 2000 + 350;

// Marks the first contentful paint (or, without paint timing, the frame after the first
// render) and the moment the start-up screen has gone from above the shell, then ends.
constexpr const char* kStartupProbe = R"JS(
  mark("document");
  document.addEventListener("DOMContentLoaded", () => mark("scripts-run"));
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) mark(entry.name, performance.now() - entry.startTime);
  }).observe({ type: "paint", buffered: true });
  let screen = false, rendered = false;
  const look = () => {
    const root = document.getElementById("root");
    if (!rendered && root && root.firstChild) {
      rendered = true;
      requestAnimationFrame(() => requestAnimationFrame(() => mark("first-frame")));
    }
    if (document.querySelector(".startup-screen")) {
      screen = true;
    } else if (screen && document.querySelector(".shell")) {
      watcher.disconnect();
      mark("usable").then(quit);
    }
  };
  const watcher = new MutationObserver(look);
  watcher.observe(document, { childList: true, subtree: true });
)JS";

struct Times {
    std::vector<double> answer, paint, usable;
    std::vector<double> document, scripts, call;  // where the time to the answer goes
};

double ms_since(long long start_ns, std::optional<long long> at) {
    return at ? double(*at - start_ns) / 1e6 : NAN;
}

void one_app_run(const Display& display, const std::filesystem::path& home, Times& out) {
    WindowRun run(display, home, kStartupProbe);
    auto answer = run.mark("first-answer");
    auto paint = run.mark("first-contentful-paint", std::chrono::seconds(1));
    if (!paint)
        paint = run.mark("first-frame", std::chrono::seconds(1));
    auto usable = run.mark("usable");
    if (!answer || !usable)
        std::fprintf(stderr, "start-up run without its marks:\n%s\n", run.output().c_str());
    run.wait_exit(std::chrono::seconds(10));
    out.document.push_back(
        ms_since(run.started_ns(), run.mark("document", std::chrono::seconds(0))));
    out.scripts.push_back(
        ms_since(run.started_ns(), run.mark("scripts-run", std::chrono::seconds(0))));
    out.call.push_back(ms_since(run.started_ns(), run.mark("first-call", std::chrono::seconds(0))));
    out.answer.push_back(ms_since(run.started_ns(), answer));
    out.paint.push_back(ms_since(run.started_ns(), paint));
    out.usable.push_back(ms_since(run.started_ns(), usable));
}

void one_floor_run(const Display& display, Times& out) {
    test_support::TempDir home("praxle-bench");
    int fd = -1;
    const long long start = monotonic_ns();
    pid_t pid = start_floor(display, home.path(), false, fd);
    std::string seen;
    std::string answer = test_support::read_line(fd, "bench first-answer ", &seen);
    std::string paint = test_support::read_line(fd, "bench first-contentful-paint ", &seen);
    close(fd);
    waitpid(pid, nullptr, 0);
    auto at = [&](const std::string& line) -> std::optional<long long> {
        if (line.empty())
            return std::nullopt;
        return std::stoll(line.substr(line.rfind(' ') + 1));
    };
    if (answer.empty())
        std::fprintf(stderr, "floor run without its answer:\n%s\n", seen.c_str());
    out.answer.push_back(ms_since(start, at(answer)));
    out.paint.push_back(ms_since(start, at(paint)));
}

void BM_WindowStartup(benchmark::State& state) {
    Display display;
    Times floor, cold, warm;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            one_floor_run(display, floor);
            test_support::TempDir home("praxle-bench");
            one_app_run(display, home.path(), cold);
            one_app_run(display, home.path(), warm);
        }
    }
    const std::string runs = std::to_string(kRuns) + " interleaved runs, median";
    const double floor_answer = median(floor.answer), floor_paint = median(floor.paint);
    for (auto [name, times] : {std::pair{"cold", &cold}, std::pair{"warm", &warm}}) {
        const std::string kind = std::string(" (") + name + ")";
        const auto failed = std::count_if(times->usable.begin(), times->usable.end(),
                                          [](double v) { return std::isnan(v); });
        const std::string how = failed == 0 ? runs
                                            : runs + " of the " + std::to_string(kRuns - failed) +
                                                  " that finished (see the log above)";
        figure({.what = "start-up to first back-end answer" + kind,
                .value = median(times->answer),
                .unit = "ms",
                .reference = "floor: first bridge answer",
                .reference_value = floor_answer,
                .target = "<= 1.2",
                .note = how});
        figure({.what = "start-up to the page's document" + kind,
                .value = median(times->document),
                .unit = "ms",
                .note = how + "; then its scripts ran at " +
                        std::to_string(int(median(times->scripts))) + " ms, the first call at " +
                        std::to_string(int(median(times->call))) + " ms"});
        figure({.what = "start-up to first paint" + kind,
                .value = median(times->paint),
                .unit = "ms",
                .reference = "floor: first paint",
                .reference_value = floor_paint,
                .note = how});
        figure({.what = "start-up to usable window" + kind,
                .value = median(times->usable),
                .unit = "ms",
                .reference = "first paint + the screen's 2.35 s",
                .reference_value = median(times->paint) + kStartupScreenMs,
                .note = how});
    }
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowStartup)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ExecutableSize(benchmark::State& state) {
    struct stat info {};
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(PRAXLE_BIN_PATH, &info));
    state.counters["bytes"] = static_cast<double>(info.st_size);
    state.counters["MiB"] = static_cast<double>(info.st_size) / (1024.0 * 1024.0);
    figure({.what = "executable size", .value = double(info.st_size) / 1048576.0, .unit = "MiB"});
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_ExecutableSize)->Iterations(1);

#endif

}  // namespace
}  // namespace praxle::bench
