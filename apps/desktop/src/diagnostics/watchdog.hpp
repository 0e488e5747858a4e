#pragma once
// The UI watchdog: a thread of its own posts a heartbeat to the UI thread whenever the previous one
// has run, and writes one "hang" report when the UI thread has not run one for 10 seconds. When the
// UI thread answers again, the report gets its closing line. It never waits for a lock of the
// shared state: the facts in the report are taken with try-locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/time.hpp"

namespace praxle::desktop {

inline constexpr std::chrono::seconds kWatchdogInterval{2};
inline constexpr std::chrono::seconds kHangThreshold{10};
inline constexpr std::chrono::seconds kLongSleep{6};
inline constexpr std::string_view kWatchdogThreadName = "praxle-watchdog";

// When the UI thread last ran a heartbeat (monotonic), shared by the watchdog and the heartbeats.
struct LastHeartbeat {
    explicit LastHeartbeat(Instant start) : time(start) {}
    std::mutex mutex;
    Instant time;
};

// One running entry as the hang report shows it.
struct HangRun {
    std::string provider_id;
    std::optional<std::string> workspace_id;
    bool may_change_files = false;
};

// What the shared state shows at the moment of a hang: whether the database mutex was held, and the
// running entries, or none when the registry's mutex was held.
struct HangFacts {
    bool database_held = false;
    std::optional<std::vector<HangRun>> runs;
};

std::string hang_report_body(std::uint64_t silence_secs, const HangFacts& facts);
// "\nThe UI thread responded again at {time}.\n"
std::string hang_closing_text(std::string_view rfc3339_now);

// What the watchdog needs of the world; start-up wires the real shell, tests fakes.
struct WatchdogEnv {
    const Clock* clock = nullptr;
    // The pause between cycles (the real one sleeps; a fake moves a fake clock).
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Queues work on the UI thread; false once the event loop has ended.
    std::function<bool(std::function<void()>)> post_to_ui;
    // Reads the facts for a report (try-locks only).
    std::function<HangFacts()> read_facts;
    // Writes a "hang" report with the body; the new file, or none.
    std::function<std::optional<std::filesystem::path>(std::string_view body)> write_report;
};

class UiWatchdog {
  public:
    UiWatchdog(WatchdogEnv env, std::shared_ptr<LastHeartbeat> last_heartbeat);

    // One cycle: pause, long-sleep reset, heartbeat post, silence check, report open or close.
    // False when posting a heartbeat failed: the watchdog then stops.
    bool cycle();
    // Cycles until posting fails.
    void run();

    const std::optional<std::filesystem::path>& open_report() const { return open_report_; }

  private:
    WatchdogEnv env_;
    std::shared_ptr<LastHeartbeat> last_heartbeat_;
    std::shared_ptr<std::atomic<bool>> heartbeat_pending_ =
        std::make_shared<std::atomic<bool>>(false);
    std::optional<std::filesystem::path> open_report_;
};

}  // namespace praxle::desktop
