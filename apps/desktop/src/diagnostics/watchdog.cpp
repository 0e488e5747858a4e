#include "diagnostics/watchdog.hpp"

#include <fmt/format.h>

#include "diagnostics/crash_reports.hpp"

namespace praxle::desktop {

std::string hang_report_body(std::uint64_t silence_secs, const HangFacts& facts) {
    std::string body =
        fmt::format("The UI thread has not responded for {} seconds, so the window is frozen.\n\n",
                    silence_secs);
    body += "Database lock: ";
    body += facts.database_held ? "held (likely a deadlock or a very slow query)" : "free";
    body += "\n";
    if (!facts.runs) {
        body += "Chats and tasks running: unknown (their lock is held too)\n";
        return body;
    }
    body += fmt::format("Chats and tasks running: {}\n", facts.runs->size());
    for (const HangRun& run : *facts.runs) {
        body += fmt::format("  - provider {}, workspace {}, {}\n", run.provider_id,
                            run.workspace_id ? std::string_view(*run.workspace_id) : "-",
                            run.may_change_files ? "may change files" : "read-only");
    }
    return body;
}

std::string hang_closing_text(std::string_view rfc3339_now) {
    return fmt::format("\nThe UI thread responded again at {}.\n", rfc3339_now);
}

UiWatchdog::UiWatchdog(WatchdogEnv env, std::shared_ptr<LastHeartbeat> last_heartbeat)
    : env_(std::move(env)), last_heartbeat_(std::move(last_heartbeat)) {}

bool UiWatchdog::cycle() {
    const Clock& clock = *env_.clock;
    Instant before = clock.now();
    env_.sleep(kWatchdogInterval);
    Instant after = clock.now();
    // A pause far longer than asked (a suspended machine, a stopped process) says nothing about
    // the UI thread: the silence restarts from here.
    if (after >= before && after - before >= kLongSleep) {
        std::lock_guard lock(last_heartbeat_->mutex);
        last_heartbeat_->time = after;
    }

    if (!heartbeat_pending_->exchange(true)) {
        auto heartbeat = [last = last_heartbeat_, pending = heartbeat_pending_,
                          clock = env_.clock] {
            Instant now = clock->now();
            {
                std::lock_guard lock(last->mutex);
                last->time = now;
            }
            pending->store(false);
        };
        if (!env_.post_to_ui(std::move(heartbeat)))
            return false;
    }

    Instant now = clock.now();
    std::uint64_t silence = 0;
    {
        std::lock_guard lock(last_heartbeat_->mutex);
        if (now > last_heartbeat_->time) {
            silence = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - last_heartbeat_->time)
                    .count());
        }
    }

    if (!open_report_ && silence >= static_cast<std::uint64_t>(kHangThreshold.count())) {
        open_report_ = env_.write_report(hang_report_body(silence, env_.read_facts()));
    } else if (open_report_ && silence < static_cast<std::uint64_t>(kHangThreshold.count())) {
        append_to_report(*open_report_, hang_closing_text(now_rfc3339(clock)));
        open_report_.reset();
    }
    return true;
}

void UiWatchdog::run() {
    while (cycle()) {
    }
}

}  // namespace praxle::desktop
