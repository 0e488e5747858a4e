// An idle window: CPU of the main and the web process from 10 to 20 s after the start, with
// nothing done in between, on the real window under Xvfb. Two pages: Home on a fresh data folder
// (a model server online beside it) and the workspace view with a chat open; each with the
// animations on and with reduced motion asked for; then Home and the Team page with a team of a
// leader and 200 workers (animations on); and those and Home with a pointer move every 2 s, as
// when someone is at the window. The reference is the floor program of the
// start-up benchmark left open for the same time. Runs are interleaved; medians reported.
//
// With PRAXLE_BENCH_PERF=<folder>, perf records both processes during the measured 10 s (one
// run per case) and the top entries of each profile go to <folder>/<case>.txt.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "window_session.hpp"

namespace praxle::bench {
namespace {

#if defined(PRAXLE_BIN_PATH) && defined(PRAXLE_STARTUP_FLOOR)

constexpr int kRuns = 3;
constexpr auto kFrom = std::chrono::seconds(10);
constexpr auto kTo = std::chrono::seconds(20);

constexpr int kWorkers = 200;

// Marks whether the page sees reduced motion asked for; opens the page the config names; with
// `input`, stands in for someone at the window with a pointer move every 2 s.
constexpr const char* kIdleProbe = R"JS(
  if (matchMedia("(prefers-reduced-motion: reduce)").matches) mark("reduced-motion");
  const config = @CONFIG@;
  if (config.route) location.hash = "#" + config.route;
  if (config.input) setInterval(() => window.dispatchEvent(new Event("pointermove")), 2000);
)JS";

struct Use {
    std::vector<double> main, web;
};

double core_percent(std::optional<ProcessUse> a, std::optional<ProcessUse> b) {
    if (!a || !b)
        return NAN;
    return (b->cpu_s - a->cpu_s) * 100.0 / double(std::chrono::seconds(kTo - kFrom).count());
}

void sleep_until_after(long long start_ns, std::chrono::seconds at) {
    const long long until = start_ns + std::chrono::nanoseconds(at).count();
    const long long now = monotonic_ns();
    if (until > now)
        std::this_thread::sleep_for(std::chrono::nanoseconds(until - now));
}

// perf over both processes for the measured window; its report's top lines into a file.
void profile(pid_t main, pid_t web, const std::string& name) {
    const char* folder = std::getenv("PRAXLE_BENCH_PERF");
    if (!folder)
        return;
    const std::string data = std::string(folder) + "/" + name + ".data";
    const std::string pids = std::to_string(main) + "," + std::to_string(web);
    test_support::run_command("perf record -q -F 499 -g -p " + pids + " -o " +
                              test_support::shell_quote(data) + " -- sleep " +
                              std::to_string(std::chrono::seconds(kTo - kFrom).count()) +
                              " >/dev/null 2>&1");
    test_support::run_command("perf report -i " + test_support::shell_quote(data) +
                              " --stdio --no-children --sort comm,dso,symbol 2>/dev/null"
                              " | grep -v '^$' | head -80 > " +
                              test_support::shell_quote(std::string(folder) + "/" + name + ".txt"));
}

void idle_app_run(const Display& display, const std::filesystem::path& home, bool reduced,
                  const std::string& route, bool input, const std::string& name, bool profiled,
                  Use& out) {
    const nlohmann::json config = {{"route", route}, {"input", input}};
    WindowRun run(display, home, with_config(kIdleProbe, config.dump()),
                  {.reduced_motion = reduced});
    const pid_t web = run.web_pid();
    sleep_until_after(run.started_ns(), kFrom);
    const auto main0 = process_use(run.pid()), web0 = process_use(web);
    if (profiled) {
        profile(run.pid(), web, name);
    } else {
        sleep_until_after(run.started_ns(), kTo);
    }
    const auto main1 = process_use(run.pid()), web1 = process_use(web);
    if (reduced && !run.mark("reduced-motion", std::chrono::milliseconds(0)))
        std::fprintf(stderr, "the page did not see reduced motion asked for\n");
    out.main.push_back(core_percent(main0, main1));
    out.web.push_back(core_percent(web0, web1));
}

void idle_floor_run(const Display& display, Use& out) {
    test_support::TempDir home("praxle-bench");
    int fd = -1;
    const long long start = monotonic_ns();
    pid_t pid = start_floor(display, home.path(), true, fd);
    sleep_until_after(start, kFrom);
    // The floor's web process is its only WebKitWebProcess child; its CPU counts too.
    std::string children =
        test_support::run_command("pgrep -P " + std::to_string(pid) + " -f WebKitWebProcess").out;
    const pid_t web = children.empty() ? -1 : std::stoi(children);
    const auto main0 = process_use(pid), web0 = process_use(web);
    sleep_until_after(start, kTo);
    const auto main1 = process_use(pid), web1 = process_use(web);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(fd);
    out.main.push_back(core_percent(main0, main1));
    out.web.push_back(core_percent(web0, web1));
}

void BM_WindowIdle(benchmark::State& state) {
    Display display;
    test_support::FakeModelServer server(test_support::ServerFlavor::OpenAi);
    std::vector<test_support::FakeModel> team_models{{.id = "fake-model"}};
    for (int i = 0; i < kWorkers; ++i)
        team_models.push_back({.id = "worker-" + std::to_string(i)});
    test_support::FakeModelServer team_server(test_support::ServerFlavor::OpenAi, team_models);
    struct Case {
        std::string name;
        bool workspace, reduced;
        int workers;
        std::string route;
        bool input = false;
        Use use;
        std::unique_ptr<test_support::TempDir> home;
    };
    std::vector<Case> cases;
    for (bool workspace : {false, true}) {
        for (bool reduced : {false, true}) {
            cases.push_back({std::string(workspace ? "workspace" : "home") +
                                 (reduced ? ", reduced motion" : ", animations on"),
                             workspace,
                             reduced,
                             0,
                             "",
                             false,
                             {},
                             std::make_unique<test_support::TempDir>("praxle-bench")});
        }
    }
    const std::string team = std::to_string(kWorkers) + " workers";
    for (bool input : {false, true}) {
        for (const auto& [page, route] :
             {std::pair<std::string, std::string>{"home", ""}, {"team page", "/team"}}) {
            cases.push_back(
                {page + ", " + team + ", animations on" + (input ? ", input every 2 s" : ""),
                 false,
                 false,
                 kWorkers,
                 route,
                 input,
                 {},
                 std::make_unique<test_support::TempDir>("praxle-bench")});
        }
    }
    cases.push_back({"home, animations on, input every 2 s",
                     false,
                     false,
                     0,
                     "",
                     true,
                     {},
                     std::make_unique<test_support::TempDir>("praxle-bench")});
    for (Case& c : cases) {
        const auto project = c.workspace ? c.home->path() / "project" : std::filesystem::path();
        const std::string base = c.workers > 0 ? team_server.base_url() : server.base_url();
        if (!set_up_app(display, c.home->path(), base, project, c.workers)) {
            state.SkipWithError("the idle set-up failed");
            return;
        }
    }
    Use floor;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            idle_floor_run(display, floor);
            for (Case& c : cases) {
                std::string file = c.name;
                for (char& ch : file)
                    ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
                idle_app_run(display, c.home->path(), c.reduced, c.route, c.input, file, i == 0,
                             c.use);
            }
        }
    }
    const std::string how = std::to_string(kRuns) + " interleaved runs, median";
    const double floor_total = median(floor.main) + median(floor.web);
    figure({.what = "idle 10-20 s: floor program (main + web)",
            .value = floor_total,
            .unit = "%",
            .note = how});
    for (Case& c : cases) {
        const double main = median(c.use.main), web = median(c.use.web);
        figure({.what = "idle 10-20 s, " + c.name + ": main process",
                .value = main,
                .unit = "%",
                .note = how + " (% of one core)"});
        figure({.what = "idle 10-20 s, " + c.name + ": web process",
                .value = web,
                .unit = "%",
                .note = how});
        figure({.what = "idle 10-20 s, " + c.name + ": main + web",
                .value = main + web,
                .unit = "%",
                .reference = "aim: 5 % of one core",
                .reference_value = 5,
                .target = "< 1",
                .note = how + "; floor " + std::to_string(floor_total).substr(0, 4) + " %"});
    }
    state.SetLabel(kFiguresLabel);
}
BENCHMARK(BM_WindowIdle)->Iterations(1)->Unit(benchmark::kSecond);

#endif

}  // namespace
}  // namespace praxle::bench
