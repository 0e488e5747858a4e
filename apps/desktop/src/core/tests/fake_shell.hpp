#pragma once
// A shell without a window: records what the back end asks of it.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "core/shell_services.hpp"

namespace praxle::desktop::testing {

class FakeShell final : public ShellServices, public EventSink {
  public:
    bool window = true;
    std::vector<std::string> failing;  // requests that fail ("show", ...)
    std::function<void(std::function<void(FolderChoice)>)> picker;
    // Sees every event text before it is recorded; may throw, as a failing delivery would.
    std::function<void(const std::string&)> on_emit;

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    bool post_to_ui(Job job) override {
        job();
        return true;
    }
    void show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_closed) override {
        record("message " + dialog.title + ": " + dialog.message);
        on_closed(DialogAnswer::ok);
    }
    void pick_folder(std::string title, std::function<void(FolderChoice)> on_chosen) override {
        record("pick " + title);
        if (picker)
            picker(std::move(on_chosen));
    }
    Expected<void, std::string> open_path(const std::filesystem::path& p) override {
        return request("open " + p.string());
    }
    Expected<void, std::string> reveal_in_folder(const std::filesystem::path& p) override {
        return request("reveal " + p.string());
    }
    Expected<void, std::string> open_url(const std::string& url) override {
        return request("url " + url);
    }
    bool has_main_window() override { return window; }
    Expected<void, std::string> unminimize_main_window() override { return request("unminimize"); }
    Expected<void, std::string> show_main_window() override { return request("show"); }
    Expected<void, std::string> focus_main_window() override { return request("focus"); }
    Expected<void, std::string> hide_main_window() override { return request("hide"); }
    Expected<void, std::string> navigate_main_window(const std::string& url) override {
        return request("navigate " + url);
    }
    Expected<void, std::string> invoke_as_page(CommandCall call) override {
        record("invoke " + call.name);
        call.responder.fail(command_not_found(call.name));
        return {};
    }
    void exit(int code) override { record("exit " + std::to_string(code)); }
    void emit_app(AppEvent event) override {
        emit(kAppEventChannel, serialize_event_envelope(event));
    }
    void emit(std::string_view event, std::string payload) override {
        if (on_emit)
            on_emit(payload);
        record("event " + std::string(event) + " " + payload);
    }

  private:
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(entry));
    }
    Expected<void, std::string> request(std::string entry) {
        bool fails = std::find(failing.begin(), failing.end(), entry) != failing.end();
        record(std::move(entry));
        if (fails)
            return unexpected(std::string("refused"));
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace praxle::desktop::testing
