#include "window_session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::bench {
namespace {

using test_support::read_file;
using test_support::read_line;
using test_support::start_program;

// Defines mark(name, agoMs) and quit() for the probe's own code, which runs once the bridge
// exists (both are injected at document start, the bridge first).
constexpr std::string_view kProbeHeader = R"JS((() => {
  "use strict";
  const bridge = window.__PRAXLE__;
  if (!bridge) return;
  const mark = (name, agoMs = 0) => bridge.invoke("bench|mark", { name, ago_ms: agoMs });
  const quit = () => bridge.invoke("bench|quit", {});
)JS";
constexpr std::string_view kProbeFooter = "\n})();\n";

void end_process(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

Display::Display() {
    int fd;
    // -noreset: the server otherwise resets when its last client leaves, and a program starting
    // meanwhile cannot open the display.
    xvfb_ = start_program(
        {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
        {}, 3, fd);
    display_ = ":" + read_line(fd, "");
    close(fd);
    bus_ = start_program({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, 3, fd);
    bus_address_ = read_line(fd, "");
    close(fd);
}

Display::~Display() {
    end_process(bus_);
    end_process(xvfb_);
}

std::optional<ProcessUse> process_use(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may hold spaces: fields are counted after it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    ProcessUse use;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Fields 3.. after the name: state is 3; utime 14, stime 15; cutime 16 and cstime 17 count
    // children that were waited for, which belong to the process's work too.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15)
            use.cpu_s += std::stod(field) / ticks;
        if (index == 24) {
            use.rss_mb = std::stod(field) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
            break;
        }
    }
    return use;
}

std::vector<std::string> window_env(const Display& display, const std::filesystem::path& home) {
    const std::string h = home.string();
    return {
        "HOME=" + h,
        "DISPLAY=" + display.display(),
        "DBUS_SESSION_BUS_ADDRESS=" + display.bus_address(),
        "XDG_DATA_HOME=" + h + "/data",
        "XDG_CACHE_HOME=" + h + "/cache",
        "XDG_CONFIG_HOME=" + h + "/config",
        "XDG_RUNTIME_DIR=" + h,
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "GTK_A11Y=none",
        "GIO_USE_VFS=local",
    };
}

std::string with_config(std::string probe, const std::string& config_json) {
    constexpr std::string_view kMarker = "@CONFIG@";
    probe.replace(probe.find(kMarker), kMarker.size(), config_json);
    return probe;
}

namespace {

constexpr const char* kSetUpProbe = R"JS(
  const config = @CONFIG@;
  const call = (name, args) => bridge.invoke(name, args);
  new Promise((resolve) => {
    const look = () => document.querySelector(".shell") && resolve();
    new MutationObserver(look).observe(document, { childList: true, subtree: true });
  }).then(async () => {
    const provider = await call("create_provider", {
      input: { name: "Fake", kind: "open_ai_compatible", base_url: config.base, api_key: null,
               allow_public: false },
    });
    if (config.workspace) {
      const workspace = await call("open_workspace_path", { path: config.workspace });
      await call("create_session", {
        workspaceId: workspace.id, providerId: provider.id, modelId: "fake-model", mode: "chat",
        access: "none", skills: [],
      });
    }
    if (config.workers > 0) {
      await call("set_team_leader", { leader: { provider_id: provider.id, model_id: "fake-model" } });
      for (let i = 0; i < config.workers; ++i)
        await call("set_team_worker", { providerId: provider.id, modelId: "worker-" + i, available: true });
    }
    await mark("set-up");
    await quit();
  }).catch((error) => mark("failed-" + String(error && error.message || error).replace(/\W+/g, "-")));
)JS";

}  // namespace

bool set_up_app(const Display& display, const std::filesystem::path& home,
                const std::string& base_url, const std::filesystem::path& workspace, int workers) {
    if (!workspace.empty())
        std::filesystem::create_directories(workspace);
    const nlohmann::json config = {
        {"base", base_url}, {"workspace", workspace.string()}, {"workers", workers}};
    WindowRun setup(display, home, with_config(kSetUpProbe, config.dump()));
    if (setup.mark("set-up") && setup.wait_exit(std::chrono::seconds(30)))
        return true;
    std::fprintf(stderr, "setting up the app failed:\n%s\n", setup.output().c_str());
    return false;
}

pid_t start_floor(const Display& display, const std::filesystem::path& home, bool stay,
                  int& read_end, const std::vector<std::string>& more_env) {
    std::vector<std::string> env = window_env(display, home);
    env.insert(env.end(), more_env.begin(), more_env.end());
    if (stay)
        env.push_back("PRAXLE_FLOOR_STAY=1");
    return start_program({PRAXLE_STARTUP_FLOOR}, env, 2, read_end);
}

WindowRun::WindowRun(const Display& display, const std::filesystem::path& home,
                     std::string probe_script, WindowOptions options) {
    const std::filesystem::path probe = home / "probe.js";
    std::ofstream(probe) << kProbeHeader << probe_script << kProbeFooter;
    if (options.reduced_motion) {
        std::filesystem::create_directories(home / "config/gtk-3.0");
        std::ofstream(home / "config/gtk-3.0/settings.ini")
            << "[Settings]\ngtk-enable-animations=false\n";
    }
    std::vector<std::string> env = window_env(display, home);
    env.insert(env.end(), options.env.begin(), options.env.end());
    // PRAXLE_BENCH_APP_ENV="NAME=value ...": more for the app, to compare rendering modes.
    if (const char* more = std::getenv("PRAXLE_BENCH_APP_ENV")) {
        std::istringstream words(more);
        for (std::string word; words >> word;)
            env.push_back(word);
    }
    // PRAXLE_BENCH_BIN: another build of the executable, to compare two builds side by side.
    const char* other = std::getenv("PRAXLE_BENCH_BIN");
    const std::string program = other && *other ? other : PRAXLE_BIN_PATH;
    int fd = -1;
    started_ns_ = monotonic_ns();
    pid_ = start_program({program, "--bench-probe=" + probe.string()}, env, 2, fd);
    if (pid_ <= 0) {
        std::fprintf(stderr, "benchmark set-up: cannot start %s\n", program.c_str());
        std::abort();
    }
    reader_ = std::thread([this, fd] { read_marks(fd); });
}

WindowRun::~WindowRun() {
    if (!exited_)
        end_process(pid_);
    reader_.join();
}

void WindowRun::read_marks(int fd) {
    FILE* in = fdopen(fd, "r");
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, in) > 0) {
        std::string text(line);
        std::lock_guard lock(mutex_);
        output_ += text;
        if (text.starts_with("bench ")) {
            std::istringstream words(text.substr(6));
            std::string name;
            long long ns = 0;
            if (words >> name >> ns)
                marks_.emplace(name, ns);  // the first of a name counts
        }
        changed_.notify_all();
    }
    free(line);
    std::fclose(in);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<long long> WindowRun::mark(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return closed_ || marks_.count(name); });
    auto it = marks_.find(name);
    if (it == marks_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> WindowRun::mark_starting(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    auto it = marks_.lower_bound(prefix);
    if (it != marks_.end() && it->first.starts_with(prefix))
        return it->first;
    return std::nullopt;
}

bool WindowRun::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            exited_ = true;
            return true;
        }
        usleep(5'000);
    }
    return false;
}

std::string WindowRun::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

pid_t WindowRun::web_pid(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        // Children of any of the app's threads: their parent is the process.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = read_file(entry.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == pid_ && stat.find("(WebKitWebProces") != std::string::npos)
                return static_cast<pid_t>(std::stol(name));
        }
        usleep(20'000);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

}  // namespace praxle::bench
