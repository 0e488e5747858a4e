#pragma once
// The desktop window: a GtkApplication (one instance per session bus) with window `main`, a
// WebKitWebView showing the embedded front end from our URI scheme, the command bridge and the
// event channel. It implements the shell services and the event sink of the back end.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/assets.hpp"
#include "window_events.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace praxle::shell {

class PluginArgs;

struct ShellOptions {
    // Lets WebKitWebDriver drive the window (builds with the e2e option only). Links and paths
    // are then recorded instead of opened.
    bool automation = false;
    // Benchmark builds only (--bench-probe=FILE): the script in FILE runs in the page after the
    // bridge. Its calls "bench|mark" {name, ago_ms} write "bench <name> <ns>" to standard error,
    // <ns> being the monotonic clock less ago_ms; "bench|quit" ends the program at once. The
    // first answer to a back-end command writes "bench first-answer <ns>", and every finished
    // reply "bench reply-finished <ns>".
    std::string bench_probe;
};

class GtkShell final : public desktop::ShellServices, public desktop::EventSink {
  public:
    GtkShell(const desktop::AssetTable& assets, const desktop::AssetTable& icons,
             ShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Wiring, before run(): the app whose commands the page calls, the setup hook (called once
    // right after window `main` exists) and the second-launch callback.
    void attach(desktop::App& app) { app_ = &app; }
    void on_ready(std::function<void()> hook) { ready_hook_ = std::move(hook); }
    void on_second_launch(std::function<void(std::vector<std::string>, std::string)> callback) {
        second_launch_ = std::move(callback);
    }

    // Registers the application on the session bus; a second copy hands its command line to
    // the first and gets that copy's answer (0). Runs the event loop; returns the exit code.
    int run(int argc, char** argv);

    // What the test hooks record in automation mode (opened links, window requests, ...).
    std::vector<std::string> test_log() const;
    // Asks to close window `main` as its close button does.
    void request_close();
    // Automation runs only: the next folder pick answers with this folder (none: as cancelled)
    // instead of showing the picker. Answers queue up in order.
    void script_folder_pick(std::optional<std::string> folder);

    // desktop::ShellServices
    bool post_to_ui(Job job) override;
    void show_message(desktop::MessageDialog dialog,
                      std::function<void(desktop::DialogAnswer)> on_closed) override;
    void pick_folder(std::string title,
                     std::function<void(desktop::FolderChoice)> on_chosen) override;
    Expected<void, std::string> open_path(const std::filesystem::path& path) override;
    Expected<void, std::string> reveal_in_folder(const std::filesystem::path& path) override;
    Expected<void, std::string> open_url(const std::string& url) override;
    bool has_main_window() override;
    Expected<void, std::string> unminimize_main_window() override;
    Expected<void, std::string> show_main_window() override;
    Expected<void, std::string> focus_main_window() override;
    Expected<void, std::string> hide_main_window() override;
    Expected<void, std::string> navigate_main_window(const std::string& url) override;
    Expected<void, std::string> invoke_as_page(desktop::CommandCall call) override;
    void exit(int code) override;

    // desktop::EventSink: events wait in a queue of the window (app events typed, so the deltas
    // of one message can join) and go to the page together, on a short timeout or right before
    // the answer to a page call.
    void emit_app(desktop::AppEvent event) override;
    void emit(std::string_view event, std::string payload_json) override;

    struct Callbacks;  // the GTK and WebKit signal handlers

  private:
    friend struct Callbacks;

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
    // Runs `job` now on the UI thread, or posts it from elsewhere.
    void on_ui(Job job);
    void drain_ui_queue();
    void create_main_window();
    void create_web_context();
    WebKitUserContentManager* new_content_manager(bool software_painting);
    void create_web_view(WebKitUserContentManager* content, bool never_accelerate);
    void create_window();
    void record(std::string entry);
    void schedule_flush();
    // Flushes as soon as the UI thread is free: for the first words of a streaming text.
    void flush_now();
    // Sends what is pending to the page in one script call (UI thread).
    void flush_events();
    void deliver_batch(const std::vector<OutgoingEvent>& events);
    void handle_call(std::string key, std::string name, std::string args,
                     desktop::Responder responder);
    void handle_plugin_call(const std::string& name, const std::string& args,
                            desktop::Responder& responder);
    void plugin_listen(const std::string& name, const PluginArgs& args,
                       desktop::Responder& responder);
    void plugin_unlisten(const std::string& name, const PluginArgs& args,
                         desktop::Responder& responder);
    void plugin_open_url(const std::string& name, const PluginArgs& args,
                         desktop::Responder& responder);
    void plugin_message(desktop::MessageDialog dialog, desktop::Responder& responder);
    Expected<void, std::string> launch_uri(const std::string& uri);

    const desktop::AssetTable& assets_;
    const desktop::AssetTable& icons_;
    ShellOptions options_;
    desktop::App* app_ = nullptr;
    std::function<void()> ready_hook_;
    std::function<void(std::vector<std::string>, std::string)> second_launch_;
    std::string key_;  // the per-run key of the bridge
    std::thread::id ui_thread_;

    GtkApplication* application_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool window_created_ = false;
    bool called_once_ = false;               // the page called a back-end command (UI thread only)
    bool signal_handlers_checked_ = false;   // the page's first message was read (UI thread only)
    bool answered_once_ = false;             // a back-end command was answered (UI thread only)
    std::atomic<long> frames_painted_{0};    // benchmark builds: the window's paints
    std::atomic<bool> delta_marked_{false};  // benchmark builds: the first delta since "sending"
    std::atomic<bool> window_alive_{false};
    int exit_code_ = 0;
    // Listener ids of the current page, by event name (UI thread only).
    std::map<std::string, std::set<long long>, std::less<>> listeners_;

    WindowEventQueue events_;

    mutable std::mutex mutex_;  // guards the members below
    std::deque<Job> ui_queue_;
    bool drain_scheduled_ = false;
    bool loop_ended_ = false;
    std::vector<std::string> test_log_;
    std::deque<std::optional<std::string>> scripted_picks_;
};

}  // namespace praxle::shell
