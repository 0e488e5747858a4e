#pragma once
// The real window for benchmarks: a private Xvfb and session bus, a home folder that holds the
// data folder (fresh for a cold start, kept for a warm one), and the executable started with a
// probe script (--bench-probe) whose marks come back on its standard error as
// "bench <name> <ns>" (the monotonic clock). The probe reaches the page's bridge as
// `window.__PRAXLE__`; `mark(name, agoMs)` and `quit()` are defined for it. The environment
// variable PRAXLE_BENCH_APP_ENV ("NAME=value ...") adds to the app's environment;
// PRAXLE_BENCH_BIN names another build of the executable to run instead of this build's.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace praxle::bench {

long long monotonic_ns();

// Xvfb on a display of its own and a session bus, for as long as the object lives.
class Display {
  public:
    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }

  private:
    pid_t xvfb_ = -1, bus_ = -1;
    std::string display_, bus_address_;
};

struct WindowOptions {
    // Asks for reduced motion (GTK's gtk-enable-animations off, which the web view follows).
    bool reduced_motion = false;
    // More NAME=value entries for the app's environment.
    std::vector<std::string> env;
};

// What a process has used so far: CPU (user and system, every thread, ended ones included) and
// its resident memory.
struct ProcessUse {
    double cpu_s = 0;
    double rss_mb = 0;
};
std::optional<ProcessUse> process_use(pid_t pid);

// The environment the window's programs run in: `home` as home and data folders, the display.
std::vector<std::string> window_env(const Display& display, const std::filesystem::path& home);

// A probe's text with "@CONFIG@" replaced by the JSON text of `config_json`.
std::string with_config(std::string probe, const std::string& config_json);

// Starts the app once on `home` to register a model server at `base_url` and, when `workspace`
// is given, to open that folder as a workspace with one chat in it, which the next start then
// shows. With `workers`, the server's "fake-model" leads a team and its models "worker-0" to
// "worker-<workers - 1>" are the team's workers. False (with the app's output on standard
// error) when that failed.
bool set_up_app(const Display& display, const std::filesystem::path& home,
                const std::string& base_url, const std::filesystem::path& workspace = {},
                int workers = 0);

// Starts the floor program (the start-up benchmark's minimal WebKitGTK window) with its
// standard error on `read_end`; with `stay` it stays open after its first paint. `more_env` adds
// to its environment (PRAXLE_FLOOR_PAGE and PRAXLE_FLOOR_BASE load a page of one's own).
pid_t start_floor(const Display& display, const std::filesystem::path& home, bool stay,
                  int& read_end, const std::vector<std::string>& more_env = {});

// One start of the executable. The destructor ends it (by its pid) if it still runs.
class WindowRun {
  public:
    // The executable is started at once, its start time taken just before.
    WindowRun(const Display& display, const std::filesystem::path& home, std::string probe_script,
              WindowOptions options = {});
    ~WindowRun();
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;

    long long started_ns() const { return started_ns_; }
    pid_t pid() const { return pid_; }
    // The page's web process (the WebKitWebProcess child), once it exists.
    pid_t web_pid(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The time of a mark, waiting for it up to `limit`; none when it did not come.
    std::optional<long long> mark(const std::string& name,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The name of the first mark that starts with `prefix`, if one came already.
    std::optional<std::string> mark_starting(const std::string& prefix) const;
    // Whether the process ended within `limit`.
    bool wait_exit(std::chrono::milliseconds limit);
    // Everything the process wrote to standard error so far.
    std::string output() const;

  private:
    void read_marks(int fd);

    pid_t pid_ = -1;
    long long started_ns_ = 0;
    bool exited_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, long long> marks_;
    std::string output_;
    bool closed_ = false;
};

}  // namespace praxle::bench
