#pragma once
// The application handle lent to every command and task: the shell's services, the event sink,
// the executor, the command table and the shared state registered at start-up.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/lock_order.hpp"
#include "core/shell_services.hpp"
#include "dispatch/commands.hpp"
#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/executor.hpp"

namespace praxle::desktop {

class App {
  public:
    App(ShellServices& shell, EventSink& events, Executor& executor)
        : shell_(shell), events_(events), executor_(executor) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    ShellServices& shell() const { return shell_; }
    EventSink& events() const { return events_; }
    // The pool that runs async commands and background work.
    Executor& executor() const { return executor_; }

    // Filled once at start-up, before the window's page loads; read-only afterwards.
    CommandTable& commands() { return commands_; }
    const CommandTable& commands() const { return commands_; }

    // Shared state and services by type: `manage` hands an object over (start-up does it once
    // per type; a second one of the same type replaces the first, which tests use to put in
    // fakes), `state` finds it (null until then). Any thread.
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::shared_ptr<void> replaced;  // dropped after the lock is released
        std::lock_guard lock(mutex_);
        for (auto& [key, held] : states_) {
            if (key == type_key<T>()) {
                replaced = std::exchange(held, std::static_pointer_cast<void>(std::move(value)));
                return;
            }
        }
        states_.emplace_back(type_key<T>(), std::static_pointer_cast<void>(std::move(value)));
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : states_) {
            if (key == type_key<T>())
                return std::static_pointer_cast<T>(value);
        }
        return nullptr;
    }

    // Start-up calls this once it has registered its shared state; until then a second launch
    // leaves the window alone.
    void mark_started() { started_.store(true); }
    bool started() const { return started_.load(); }

  private:
    template <typename T>
    static const void* type_key() {
        static const char key = 0;
        return &key;
    }

    ShellServices& shell_;
    EventSink& events_;
    Executor& executor_;
    CommandTable commands_;
    mutable CheckedMutex mutex_{locks::kManagedStates};
    std::vector<std::pair<const void*, std::shared_ptr<void>>> states_;
    std::atomic<bool> started_{false};
};

// A second start of the executable handed over: once start-up has got far enough, unminimize,
// show and focus window `main`, in that order, passing over each failure. The second start's
// arguments and working folder are not used.
void activate_main_window(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace praxle::desktop
