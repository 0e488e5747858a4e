#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bridge_script.hpp"
#include "core/event_sink.hpp"
#include "diagnostics/panic.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/version.hpp"
#include "window_config.hpp"

namespace praxle::shell {

// A plugin command's arguments: an object, empty when the text is not one.
class PluginArgs {
  public:
    explicit PluginArgs(const std::string& text)
        : args_(nlohmann::json::parse(text, nullptr, false)) {
        if (!args_.is_object())
            args_ = nlohmann::json::object();
    }

    std::optional<std::string> text(const char* key) const {
        auto it = args_.find(key);
        if (it == args_.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    std::optional<long long> id(const char* key) const {
        auto it = args_.find(key);
        if (it == args_.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<long long>();
    }

  private:
    nlohmann::json args_;
};

namespace {

constexpr size_t kBridgeKeyBytes = 32;
constexpr size_t kMaxJobsPerDispatch = 64;
// Events wait at most this long to go to the page together in one script call. A GLib timeout,
// not the frame clock, which stops while the window is hidden.
constexpr guint kEventFlushMs = 8;
constexpr int kWindowIconSizesPx[] = {16, 24, 32, 48, 64, 128, 256};

std::string random_key() {
    unsigned char bytes[kBridgeKeyBytes];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        PRAXLE_ASSERT(got > 0, "the system has random bytes");
        filled += static_cast<size_t>(got);
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

desktop::CommandFailure failure_text(std::string_view text) {
    return desktop::CommandFailure{json_string(text)};
}

// {"<key>":<value>} in one allocation, so that a long answer is copied once.
std::string envelope(std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(key.size() + value.size() + 5);
    out += "{\"";
    out += key;
    out += "\":";
    out += value;
    out += '}';
    return out;
}

std::string answer_text(const desktop::CommandOutcome& outcome) {
    if (const auto* result = std::get_if<std::string>(&outcome))
        return envelope("ok", *result);
    if (const auto* failure = std::get_if<desktop::CommandFailure>(&outcome))
        return envelope("error", failure->json);
    return envelope("error", json_string("the command gave no answer"));
}

std::string take_string(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string error_text(GError* error) {
    std::string out = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return out;
}

// The reply cell of one bridge call; lives until the answer went out on the UI thread. Its
// WebKit and JavaScriptCore objects belong to the UI thread, so it must also end there: a last
// reference dropped on a pool thread corrupts the engine's own tables and crashes it later.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::thread::id owner = std::this_thread::get_id();
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        PRAXLE_ASSERT(std::this_thread::get_id() == owner,
                      "a bridge call's reply is released on the UI thread");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void send(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

#if PRAXLE_BENCH_PROBE
// "bench <name> <ns>" on standard error: the monotonic clock less `ago_ms`.
void bench_mark(std::string_view name, double ago_ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec -
                   static_cast<long long>(ago_ms * 1e6);
    std::fprintf(stderr, "bench %.*s %lld\n", static_cast<int>(name.size()), name.data(), ns);
    std::fflush(stderr);
}
#endif

GdkPixbuf* pixbuf_from_png(const std::string& png) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

// The window's icons in every size the assets hold (owned by the list); none when they hold none.
GList* window_icon_list(const desktop::AssetTable& icons) {
    GList* list = nullptr;
    for (int size : kWindowIconSizesPx) {
        std::optional<std::string> png =
            desktop::lookup_asset(icons, "/" + std::to_string(size) + ".png");
        if (!png)
            continue;
        if (GdkPixbuf* pixbuf = pixbuf_from_png(*png))
            list = g_list_append(list, pixbuf);
    }
    return list;
}

// How the page is painted. Without a GPU, WebKit composites every frame of the whole window in
// Mesa's software rasterizer, which costs most of a core whenever anything moves; painting only
// what changed costs a small part of that. WebKit's own switch decides when it is set.
struct Painting {
    bool chosen_here = false;  // WebKit's switch is not set
    bool software = false;
};

Painting painting_choice() {
    const char* compositing = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    const bool choose = compositing == nullptr || *compositing == '\0';
    return {.chosen_here = choose,
            .software = choose ? !has_gpu_render_node() : std::string_view(compositing) != "0"};
}

desktop::MessageDialog message_dialog_of(const PluginArgs& args) {
    desktop::MessageDialog dialog;
    dialog.title = args.text("title").value_or(std::string(kWindowTitle));
    dialog.message = args.text("message").value_or("");
    std::string kind = args.text("kind").value_or("info");
    dialog.kind = kind == "warning" ? desktop::MessageKind::warning
                  : kind == "error" ? desktop::MessageKind::error
                                    : desktop::MessageKind::info;
    std::string buttons = args.text("buttons").value_or("Ok");
    dialog.buttons = buttons == "OkCancel" ? desktop::MessageButtons::ok_cancel
                     : buttons == "YesNo"  ? desktop::MessageButtons::yes_no
                                           : desktop::MessageButtons::ok;
    return dialog;
}

}  // namespace

struct GtkShell::Callbacks {
    static gboolean drain(gpointer self) {
        static_cast<GtkShell*>(self)->drain_ui_queue();
        return G_SOURCE_REMOVE;
    }

    static gboolean flush(gpointer self) {
        static_cast<GtkShell*>(self)->flush_events();
        return G_SOURCE_REMOVE;
    }

    static int command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (!g_application_command_line_get_is_remote(command_line)) {
            if (!self->window_created_)
                self->create_main_window();
            return 0;
        }
        // A second start: its arguments and folder are handed on, never acted upon here.
        std::vector<std::string> args;
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        for (int i = 0; i < argc; ++i)
            args.emplace_back(argv[i]);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (self->second_launch_)
            self->second_launch_(std::move(args), cwd ? cwd : "");
        return 0;
    }

    static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        if (!is_our_origin(uri)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        std::optional<AssetResponse> asset =
            serve_window_request(self->assets_, webkit_uri_scheme_request_get_path(request));
        if (!asset) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the asset cannot be unpacked");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* body = new std::string(std::move(asset->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
        if (asset->policy) {
            soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto part = [value](unsigned index) -> std::optional<std::string> {
            JSCValue* item = jsc_value_object_get_property_at_index(value, index);
            std::optional<std::string> out;
            if (jsc_value_is_string(item))
                out = take_string(jsc_value_to_string(item));
            g_object_unref(item);
            return out;
        };
        std::optional<std::string> key, name, args;
        if (jsc_value_is_array(value)) {
            key = part(0);
            name = part(1);
            args = part(2);
        }
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        bool backend = name && !name->starts_with("plugin:") && !name->starts_with("bench|");
        // The responder is answered once, often on a pool thread, and ends wherever its command
        // ends; it hands its reference to the UI thread's closure, the only one left.
        desktop::Responder responder([self, pending = std::move(pending),
                                      backend](desktop::CommandOutcome outcome) mutable {
            std::string text = answer_text(outcome);
            self->post_to_ui([self, pending = std::move(pending), backend, text = std::move(text)] {
#if PRAXLE_BENCH_PROBE
                if (backend && !self->options_.bench_probe.empty() && !self->answered_once_) {
                    self->answered_once_ = true;
                    bench_mark("first-answer", 0);
                }
#else
                (void)self;
                (void)backend;
#endif
                // The events emitted before the answer reach the page before it.
                self->flush_events();
                pending->send(text);
            });
        });
        if (!self->signal_handlers_checked_) {
            // JavaScriptCore has read this message's values, so its signal handlers are in place.
            self->signal_handlers_checked_ = true;
            desktop::keep_fatal_signal_handlers_on_signal_stack();
        }
        if (!key || !name || !args) {
            responder.fail(failure_text("a bridge call is [key, command, arguments]"));
            return TRUE;
        }
        self->handle_call(std::move(*key), std::move(*name), std::move(*args),
                          std::move(responder));
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (is_our_origin(uri) || uri == "about:blank")) {
            return FALSE;
        }
        // The view never leaves our origin and opens no windows: web links go to the system's
        // handler, everything else is dropped.
        webkit_policy_decision_ignore(decision);
        if (opener_scope_allows(uri))
            (void)self->open_url(uri);
        return TRUE;
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has none of the old one's listeners, nor the text it was sent.
        if (event == WEBKIT_LOAD_COMMITTED) {
            auto* self = static_cast<GtkShell*>(data);
            self->listeners_.clear();
            self->events_.forget_streamed();
        }
    }

    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::fprintf(stderr, "Praxle: the web view's process ended (%d); reloading the page\n",
                     static_cast<int>(reason));
        self->listeners_.clear();
        self->events_.forget_streamed();
        webkit_web_view_load_uri(self->view_, std::string(kStartUrl).c_str());
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto it = self->listeners_.find(kCloseRequestedEvent);
        if (it == self->listeners_.end() || it->second.empty())
            return FALSE;
        // The page decides: it closes the window with plugin:window|destroy when it is done.
        self->flush_events();
        self->deliver_batch({{std::string(kCloseRequestedEvent), "null"}});
        return TRUE;
    }

    static void window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->window_alive_.store(false);
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->listeners_.clear();
        self->events_.forget_streamed();
    }

#if PRAXLE_E2E
    // The driver ends its session by closing the browsing context.
    static void automation_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (self->window_)
            gtk_widget_destroy(self->window_);
    }

    static WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<GtkShell*>(data)->view_;
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, kAppName);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), data);
    }
#endif
};

GtkShell::GtkShell(const desktop::AssetTable& assets, const desktop::AssetTable& icons,
                   ShellOptions options)
    : assets_(assets), icons_(icons), options_(options), key_(random_key()) {}

GtkShell::~GtkShell() {
    if (context_)
        g_object_unref(context_);
    if (application_)
        g_object_unref(application_);
}

int GtkShell::run(int argc, char** argv) {
    ui_thread_ = std::this_thread::get_id();
    application_ = gtk_application_new(kAppIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application_, "command-line", G_CALLBACK(Callbacks::command_line), this);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        fatal("error while running Praxle: " + error_text(error));
    }
    int status = g_application_run(G_APPLICATION(application_), argc, argv);
    {
        std::lock_guard lock(mutex_);
        loop_ended_ = true;
        ui_queue_.clear();
    }
    if (g_application_get_is_remote(G_APPLICATION(application_)))
        return status;
    return exit_code_;
}

void GtkShell::create_main_window() {
    window_created_ = true;
    if (!options_.automation) {
        // Only an automation run may open the web view to a remote inspector.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    create_web_context();
    const Painting painting = painting_choice();
    create_web_view(new_content_manager(painting.software),
                    painting.chosen_here && painting.software);
    create_window();
    webkit_web_view_load_uri(view_, std::string(kStartUrl).c_str());
    if (ready_hook_)
        ready_hook_();
}

// The web context: its own data folders, and the app's scheme, secure and open to CORS.
void GtkShell::create_web_context() {
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + kAppIdentifier + "/webview";
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + kAppIdentifier + "/webview";
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(),
                                           Callbacks::scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kScheme).c_str());
#if PRAXLE_E2E
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::automation_started),
                         this);
    }
#endif
}

// The bridge's message handler and script, injected into the app's own pages only.
WebKitUserContentManager* GtkShell::new_content_manager(bool software_painting) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(Callbacks::script_message), this);
    std::string origin_pattern = std::string(kOrigin) + "/*";
    const gchar* allow[] = {origin_pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(key_, software_painting).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
#if PRAXLE_BENCH_PROBE
    if (!options_.bench_probe.empty()) {
        gchar* probe = nullptr;
        if (!g_file_get_contents(options_.bench_probe.c_str(), &probe, nullptr, nullptr))
            fatal("cannot read the bench probe " + options_.bench_probe);
        WebKitUserScript* bench =
            webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        g_free(probe);
        webkit_user_content_manager_add_script(content, bench);
        webkit_user_script_unref(bench);
    }
#endif
    return content;
}

// The web view over `content` (which it takes), with its signals.
void GtkShell::create_web_view(WebKitUserContentManager* content, bool never_accelerate) {
    WebKitSettings* settings = webkit_settings_new();
    if (never_accelerate) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation",
                                         static_cast<gboolean>(options_.automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Callbacks::load_changed), this);
#if PRAXLE_E2E
    if (options_.automation)
        g_signal_connect(view_, "close", G_CALLBACK(Callbacks::automation_close), this);
#endif
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated),
                     this);
}

// The application window around the view, shown.
void GtkShell::create_window() {
    window_ = gtk_application_window_new(application_);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidthPx, kWindowHeightPx);
    GdkGeometry geometry{};
    geometry.min_width = kWindowMinWidthPx;
    geometry.min_height = kWindowMinHeightPx;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (GList* icons = window_icon_list(icons_)) {
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);
    }
    window_alive_.store(true);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(Callbacks::window_destroyed), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
#if PRAXLE_BENCH_PROBE
    if (!options_.bench_probe.empty()) {
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window_)) {
            g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                 ++static_cast<GtkShell*>(self)->frames_painted_;
                             }),
                             this);
        }
    }
#endif
}

bool GtkShell::post_to_ui(Job job) {
    std::lock_guard lock(mutex_);
    if (loop_ended_)
        return false;
    ui_queue_.push_back(std::move(job));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::drain, this, nullptr);
    }
    return true;
}

void GtkShell::drain_ui_queue() {
    for (size_t run = 0;; ++run) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (ui_queue_.empty() || run == kMaxJobsPerDispatch) {
                // Leave the rest for when input, layout and painting have had their turn.
                drain_scheduled_ = !ui_queue_.empty();
                if (drain_scheduled_)
                    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, Callbacks::drain, this, nullptr);
                return;
            }
            job = std::move(ui_queue_.front());
            ui_queue_.pop_front();
        }
        job();
    }
}

void GtkShell::on_ui(Job job) {
    if (on_ui_thread()) {
        job();
    } else {
        post_to_ui(std::move(job));
    }
}

void GtkShell::script_folder_pick(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    scripted_picks_.push_back(std::move(folder));
}

void GtkShell::record(std::string entry) {
    std::lock_guard lock(mutex_);
    test_log_.push_back(std::move(entry));
}

std::vector<std::string> GtkShell::test_log() const {
    std::lock_guard lock(mutex_);
    return test_log_;
}

void GtkShell::request_close() {
    on_ui([this] {
        if (window_)
            gtk_window_close(GTK_WINDOW(window_));
    });
}

void GtkShell::handle_call(std::string key, std::string name, std::string args,
                           desktop::Responder responder) {
    // WebKit does not say which frame or origin posted a message: only our top-level page holds
    // the key, and the view must still show our origin.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (key != key_ || uri == nullptr || !is_our_origin(uri)) {
        responder.fail(failure_text("this page may not call Praxle's commands"));
        return;
    }
#if PRAXLE_BENCH_PROBE
    if (!options_.bench_probe.empty() && name.starts_with("bench|")) {
        nlohmann::json value = nlohmann::json::parse(args, nullptr, false);
        if (name == "bench|quit") {
            std::fflush(stderr);
            _exit(0);
        }
        if (value.is_object() && value.value("name", nlohmann::json()).is_string()) {
            const nlohmann::json ago = value.value("ago_ms", nlohmann::json(0));
            const std::string mark = value["name"].get<std::string>();
            bench_mark(mark, ago.is_number() ? ago.get<double>() : 0);
            if (mark == "sending") {
                frames_painted_ = 0;
                delta_marked_ = false;
            }
        }
        responder.answer("null");
        return;
    }
    if (!options_.bench_probe.empty() && !called_once_ && !name.starts_with("plugin:")) {
        called_once_ = true;
        bench_mark("first-call", 0);
    }
#endif
    if (name.starts_with("plugin:")) {
        handle_plugin_call(name, args, responder);
        return;
    }
    desktop::CommandCall call{std::move(name), std::move(args), std::move(responder)};
    if (app_ == nullptr || !desktop::dispatch_command(app_->commands(), *app_, call)) {
        call.responder.fail(desktop::command_not_found(call.name));
    }
}

void GtkShell::handle_plugin_call(const std::string& name, const std::string& args_text,
                                  desktop::Responder& responder) {
    if (!is_permitted_plugin_command(name)) {
        responder.fail(failure_text(name + " is not allowed in this window"));
        return;
    }
    const PluginArgs args(args_text);
    if (name == "plugin:event|listen") {
        plugin_listen(name, args, responder);
    } else if (name == "plugin:event|unlisten") {
        plugin_unlisten(name, args, responder);
    } else if (name == "plugin:window|destroy") {
        responder.answer("null");
        if (window_)
            gtk_widget_destroy(window_);
    } else if (name == "plugin:opener|open_url") {
        plugin_open_url(name, args, responder);
    } else if (name == "plugin:dialog|message") {
        plugin_message(message_dialog_of(args), responder);
    } else {
        responder.fail(failure_text(name + " is not provided by Praxle's window"));
    }
}

void GtkShell::plugin_listen(const std::string& name, const PluginArgs& args,
                             desktop::Responder& responder) {
    auto event = args.text("event");
    auto id = args.id("handler");
    if (!event || !id) {
        responder.fail(failure_text(name + " needs an event name and a handler id"));
        return;
    }
    listeners_[*event].insert(*id);
    responder.answer(std::to_string(*id));
}

void GtkShell::plugin_unlisten(const std::string& name, const PluginArgs& args,
                               desktop::Responder& responder) {
    auto event = args.text("event");
    auto id = args.id("eventId");
    if (!event || !id) {
        responder.fail(failure_text(name + " needs an event name and a listener id"));
        return;
    }
    if (auto it = listeners_.find(*event); it != listeners_.end())
        it->second.erase(*id);
    responder.answer("null");
}

void GtkShell::plugin_open_url(const std::string& name, const PluginArgs& args,
                               desktop::Responder& responder) {
    auto url = args.text("url");
    if (!url) {
        responder.fail(failure_text(name + " needs a url"));
        return;
    }
    if (!opener_scope_allows(*url)) {
        responder.fail(
            failure_text("the opener may only open http and https addresses, not " + *url));
        return;
    }
    auto opened = open_url(*url);
    if (opened) {
        responder.answer("null");
    } else {
        responder.fail(failure_text(opened.error()));
    }
}

void GtkShell::plugin_message(desktop::MessageDialog dialog, desktop::Responder& responder) {
    if (options_.automation)
        record("dialog " + dialog.message);
    auto shared = std::make_shared<desktop::Responder>(std::move(responder));
    show_message(std::move(dialog), [shared](desktop::DialogAnswer answer) {
        static constexpr const char* kWords[] = {"\"Ok\"", "\"Cancel\"", "\"Yes\"", "\"No\""};
        shared->answer(kWords[static_cast<int>(answer)]);
    });
}

void GtkShell::emit_app(desktop::AppEvent event) {
#if PRAXLE_BENCH_PROBE
    if (!options_.bench_probe.empty() && std::holds_alternative<desktop::ChatFinished>(event)) {
        bench_mark("reply-finished", 0);
        // How often the window painted since the page marked "sending".
        bench_mark("painted-" + std::to_string(frames_painted_.load()), 0);
    }
    if (!options_.bench_probe.empty() && std::holds_alternative<desktop::ChatDelta>(event) &&
        !delta_marked_.exchange(true))
        bench_mark("first-delta", 0);
#endif
    const bool at_once = flushes_at_once(event);
    if (events_.add(std::move(event)) && !at_once)
        schedule_flush();
    if (at_once)
        flush_now();
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
        std::fprintf(stderr, "Praxle: dropped window event %.*s with a payload that is not UTF-8\n",
                     static_cast<int>(event.size()), event.data());
        return;
    }
    if (events_.add(std::string(event), std::move(payload_json)))
        schedule_flush();
}

void GtkShell::schedule_flush() {
    std::lock_guard lock(mutex_);
    if (!loop_ended_)
        g_timeout_add_full(G_PRIORITY_DEFAULT, kEventFlushMs, Callbacks::flush, this, nullptr);
}

void GtkShell::flush_now() {
    std::lock_guard lock(mutex_);
    if (!loop_ended_)
        g_idle_add_full(G_PRIORITY_HIGH, Callbacks::flush, this, nullptr);
}

void GtkShell::flush_events() {
    auto app_listeners = listeners_.find(desktop::kAppEventChannel);
    std::vector<OutgoingEvent> events =
        events_.take(app_listeners != listeners_.end() && !app_listeners->second.empty());
    if (events.empty())
        return;
    std::erase_if(events, [this](const OutgoingEvent& e) {
        auto it = listeners_.find(e.name);
        if (it == listeners_.end() || it->second.empty())
            return true;
        if (g_utf8_validate(e.payload.data(), static_cast<gssize>(e.payload.size()), nullptr))
            return false;
        std::fprintf(stderr, "Praxle: dropped window event %s with a payload that is not UTF-8\n",
                     e.name.c_str());
        return true;
    });
    deliver_batch(events);
}

void GtkShell::deliver_batch(const std::vector<OutgoingEvent>& events) {
    if (view_ == nullptr || events.empty())
        return;
    // One script call for the whole batch: [[name, payload], ...] as one JSON text. It travels
    // as a function argument, never as part of the script's text.
    size_t size = 2;
    for (const OutgoingEvent& e : events)
        size += e.name.size() + e.payload.size() + 8;
    std::string batch;
    batch.reserve(size);
    batch += '[';
    for (const OutgoingEvent& e : events) {
        if (batch.size() > 1)
            batch += ',';
        batch += '[';
        json::write_string(batch, e.name);
        batch += ',';
        batch += e.payload;
        batch += ']';
    }
    batch += ']';
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    static constexpr char kBody[] = "window.__PRAXLE__.deliver(batch);";
    webkit_web_view_call_async_javascript_function(view_, kBody, -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::show_message(desktop::MessageDialog dialog,
                            std::function<void(desktop::DialogAnswer)> on_closed) {
#if PRAXLE_E2E
    // The end-to-end tests read the dialogs of a copy they do not drive (start-up failures).
    if (const char* log = std::getenv("PRAXLE_E2E_DIALOG_LOG")) {
        if (FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%s\n%s\n", dialog.title.c_str(), dialog.message.c_str());
            std::fclose(file);
        }
    }
#endif
    on_ui([this, dialog = std::move(dialog), on_closed = std::move(on_closed)]() mutable {
        GtkMessageType type = dialog.kind == desktop::MessageKind::error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == desktop::MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                             : GTK_MESSAGE_INFO;
        GtkButtonsType buttons =
            dialog.buttons == desktop::MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
            : dialog.buttons == desktop::MessageButtons::yes_no  ? GTK_BUTTONS_YES_NO
                                                                 : GTK_BUTTONS_OK;
        GtkWindow* parent =
            window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
        GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   buttons, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        if (parent)
            gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
        bool only_ok = dialog.buttons == desktop::MessageButtons::ok;
        auto* callback = new std::function<void(desktop::DialogAnswer)>(std::move(on_closed));
        g_object_set_data_full(G_OBJECT(widget), "praxle-callback", callback, [](gpointer c) {
            delete static_cast<std::function<void(desktop::DialogAnswer)>*>(c);
        });
        g_object_set_data(G_OBJECT(widget), "praxle-only-ok", GINT_TO_POINTER(only_ok ? 1 : 0));
        g_signal_connect(widget, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                             auto* cb = static_cast<std::function<void(desktop::DialogAnswer)>*>(
                                 g_object_get_data(G_OBJECT(d), "praxle-callback"));
                             bool only =
                                 g_object_get_data(G_OBJECT(d), "praxle-only-ok") != nullptr;
                             desktop::DialogAnswer answer =
                                 response == GTK_RESPONSE_OK    ? desktop::DialogAnswer::ok
                                 : response == GTK_RESPONSE_YES ? desktop::DialogAnswer::yes
                                 : response == GTK_RESPONSE_NO  ? desktop::DialogAnswer::no
                                 : only                         ? desktop::DialogAnswer::ok
                                                                : desktop::DialogAnswer::cancel;
                             auto handler = std::move(*cb);
                             gtk_widget_destroy(GTK_WIDGET(d));
                             if (handler)
                                 handler(answer);
                         }),
                         nullptr);
        gtk_widget_show(widget);
    });
}

void GtkShell::pick_folder(std::string title,
                           std::function<void(desktop::FolderChoice)> on_chosen) {
    on_ui([this, title = std::move(title), on_chosen = std::move(on_chosen)]() mutable {
        if (options_.automation) {
            record("pick " + title);
            std::optional<std::optional<std::string>> scripted;
            {
                std::lock_guard lock(mutex_);
                if (!scripted_picks_.empty()) {
                    scripted = std::move(scripted_picks_.front());
                    scripted_picks_.pop_front();
                }
            }
            if (scripted) {
                std::optional<std::filesystem::path> folder;
                if (*scripted)
                    folder = std::filesystem::path(**scripted);
                on_chosen(desktop::FolderChoice(std::move(folder)));
                return;
            }
        }
        GtkWindow* parent =
            window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        auto* callback = new std::function<void(desktop::FolderChoice)>(std::move(on_chosen));
        g_object_set_data_full(G_OBJECT(chooser), "praxle-callback", callback, [](gpointer c) {
            delete static_cast<std::function<void(desktop::FolderChoice)>*>(c);
        });
        g_signal_connect(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                auto* cb = static_cast<std::function<void(desktop::FolderChoice)>*>(
                    g_object_get_data(G_OBJECT(d), "praxle-callback"));
                desktop::FolderChoice choice{std::optional<std::filesystem::path>()};
                if (response == GTK_RESPONSE_ACCEPT) {
                    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                    char* path = file ? g_file_get_path(file) : nullptr;
                    if (path) {
                        choice = std::optional<std::filesystem::path>(path);
                    } else {
                        choice =
                            unexpected(std::string("the chosen folder is not on this computer"));
                    }
                    g_free(path);
                    if (file)
                        g_object_unref(file);
                }
                auto handler = std::move(*cb);
                g_object_unref(d);
                if (handler)
                    handler(std::move(choice));
            }),
            nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

Expected<void, std::string> GtkShell::launch_uri(const std::string& uri) {
    if (options_.automation) {
        record("open " + uri);
        return {};
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return unexpected(error_text(error));
    }
    return {};
}

Expected<void, std::string> GtkShell::open_url(const std::string& url) {
    if (on_ui_thread())
        return launch_uri(url);
    post_to_ui([this, url] { (void)launch_uri(url); });
    return {};
}

Expected<void, std::string> GtkShell::open_path(const std::filesystem::path& path) {
    std::string uri = take_string(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (uri.empty())
        return unexpected(std::string("cannot open ") + path.string());
    if (on_ui_thread())
        return launch_uri(uri);
    post_to_ui([this, uri] { (void)launch_uri(uri); });
    return {};
}

Expected<void, std::string> GtkShell::reveal_in_folder(const std::filesystem::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return unexpected(std::string("path doesn't exist"));
        return unexpected(std::string(std::strerror(errno)) + " (os error " +
                          std::to_string(errno) + ")");
    }
    std::string uri = take_string(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    std::string folder =
        take_string(g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr));
    if (uri.empty() || folder.empty())
        return unexpected(std::string("cannot show ") + path.string());
    on_ui([this, uri, folder] {
        if (options_.automation) {
            record("reveal " + uri);
            return;
        }
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) {
            (void)launch_uri(folder);
            return;
        }
        const gchar* uris[] = {uri.c_str(), nullptr};
        auto* fallback = new std::pair<GtkShell*, std::string>(this, folder);
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<std::pair<GtkShell*, std::string>*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply) {
                    g_variant_unref(reply);
                } else {
                    // No file manager answers the call: open the containing folder instead.
                    (void)pending->first->launch_uri(pending->second);
                }
                delete pending;
            },
            fallback);
        g_object_unref(bus);
    });
    return {};
}

bool GtkShell::has_main_window() {
    return window_alive_.load();
}

Expected<void, std::string> GtkShell::unminimize_main_window() {
    on_ui([this] {
        if (options_.automation)
            record("unminimize");
        if (window_)
            gtk_window_deiconify(GTK_WINDOW(window_));
    });
    return {};
}

Expected<void, std::string> GtkShell::show_main_window() {
    on_ui([this] {
        if (options_.automation)
            record("show");
        if (window_)
            gtk_widget_show(window_);
    });
    return {};
}

Expected<void, std::string> GtkShell::focus_main_window() {
    on_ui([this] {
        if (options_.automation)
            record("present");
        if (window_)
            gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    });
    return {};
}

Expected<void, std::string> GtkShell::hide_main_window() {
    on_ui([this] {
        if (window_)
            gtk_widget_hide(window_);
    });
    return {};
}

Expected<void, std::string> GtkShell::navigate_main_window(const std::string& url) {
    on_ui([this, url] {
        if (view_)
            webkit_web_view_load_uri(view_, url.c_str());
    });
    return {};
}

Expected<void, std::string> GtkShell::invoke_as_page(desktop::CommandCall call) {
    bool posted = post_to_ui([this, call = std::move(call)]() mutable {
        handle_call(key_, std::move(call.name), std::move(call.args_json),
                    std::move(call.responder));
    });
    if (!posted)
        return unexpected(std::string("the window's event loop has ended"));
    return {};
}

void GtkShell::exit(int code) {
    on_ui([this, code] {
        exit_code_ = code;
        g_application_quit(G_APPLICATION(application_));
    });
}

}  // namespace praxle::shell
