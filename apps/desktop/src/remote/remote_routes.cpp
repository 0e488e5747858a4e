// The request side of the remote-access server: the access guard, the command route, the event
// stream and the web UI.
#include <httplib.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/assets.hpp"
#include "praxle/base/text.hpp"
#include "remote/remote_server.hpp"
#include "remote/request_framing.hpp"

namespace praxle::desktop {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void refuse(httplib::Response& response, int status, std::string_view text) {
    response.status = status;
    response.set_content(std::string(text), kPlainText);
}

// Visible ASCII and tab only; anything else makes the header count as absent.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

// The first header of that name, when there is one.
std::optional<std::string> first_header(const httplib::Request& request, const char* name) {
    // Headers of one name keep their order; the first of them is the lower bound.
    auto found = request.headers.lower_bound(name);
    if (found == request.headers.end() || !ascii_iequals(found->first, name))
        return std::nullopt;
    return found->second;
}

std::string invoke_error(std::string_view code, std::string_view message) {
    nlohmann::json error = {{"code", code}, {"message", message}};
    return nlohmann::json{{"error", error}}.dump();
}

void answer_invoke(httplib::Response& response, std::string body) {
    response.status = 200;
    response.set_content(std::move(body), "application/json");
}

bool origin_allowed(const RemoteContext& context, const httplib::Request& request) {
    std::optional<std::string> origin = first_header(request, "Origin");
    if (!origin || !is_visible_ascii(*origin))
        return true;
    std::string_view value = *origin;
    if (value.size() < 7 || !value.starts_with("http://"))
        return false;
    return host_allowed(context, value.substr(7));
}

}  // namespace

bool RemoteContext::check_peer(const platform::IpAddress& peer) const {
    if (!stopping)
        return desktop::check_peer(*peers, user_id, peer, options->tailscale);
    discovery::TailscaleOptions tool = options->tailscale;
    tool.stop = stopping.get();
    return desktop::check_peer(*peers, user_id, peer, tool);
}

bool host_allowed(const RemoteContext& context, std::string_view host) {
    return std::any_of(context.allowed_hosts.begin(), context.allowed_hosts.end(),
                       [&](const std::string& allowed) { return ascii_iequals(allowed, host); });
}

bool guard_remote_access(const RemoteContext& context, const platform::IpAddress& peer,
                         const httplib::Request& request, httplib::Response& response) {
    std::optional<std::string> host = first_header(request, "Host");
    if (host && !is_visible_ascii(*host))
        host.reset();
    if (peer == context.own_address) {
        refuse(response, 403, kOwnComputerRefusal);
        return true;
    }
    if (!host || !host_allowed(context, *host)) {
        refuse(response, 421, kUnknownHost);
        return true;
    }
    if (!context.check_peer(peer)) {
        refuse(response, 403, kOtherUserRefusal);
        return true;
    }
    return false;
}

bool is_desktop_only(std::string_view command) {
    return command.starts_with("plugin:") || command == "pick_workspace" ||
           command == "reveal_path" || command == "reveal_crash_logs";
}

void invoke_remote(const RemoteContext& context, std::string_view command,
                   const httplib::Request& request, std::string_view body,
                   httplib::Response& response) {
    if (!request.has_header("x-praxle") || !origin_allowed(context, request)) {
        refuse(response, 403, kCrossSiteRefusal);
        return;
    }
    if (is_desktop_only(command)) {
        answer_invoke(response,
                      invoke_error("invalid_input",
                                   std::string(command) + " only works in the desktop window"));
        return;
    }
    // Handed on as the text that was checked: never rebuilt from a parsed value.
    Expected<std::string, std::string> args = invoke_arguments(body);
    if (!args) {
        refuse(response, 400, args.error());
        return;
    }
    ShellServices& shell = context.app->shell();
    if (!shell.has_main_window()) {
        answer_invoke(response, invoke_error("internal", kWindowClosed));
        return;
    }
    auto reply = std::make_shared<std::promise<CommandOutcome>>();
    std::future<CommandOutcome> outcome = reply->get_future();
    auto once = std::make_shared<std::once_flag>();
    CommandCall call{std::string(command), std::move(*args),
                     Responder([reply, once](CommandOutcome value) {
                         std::call_once(*once, [&] { reply->set_value(std::move(value)); });
                     })};
    if (auto posted = shell.invoke_as_page(std::move(call)); !posted) {
        answer_invoke(response, invoke_error("internal", posted.error()));
        return;
    }
    CommandOutcome result = outcome.get();
    if (const std::string* text = std::get_if<std::string>(&result)) {
        answer_invoke(response, nlohmann::json::accept(*text) ? "{\"ok\":" + *text + "}"
                                                              : std::string("{\"ok\":null}"));
    } else if (const CommandFailure* failure = std::get_if<CommandFailure>(&result)) {
        answer_invoke(response, nlohmann::json::accept(failure->json)
                                    ? "{\"error\":" + failure->json + "}"
                                    : std::string("{\"error\":null}"));
    } else {
        answer_invoke(response, invoke_error("internal", kNoAnswer));
    }
}

namespace {

// Every component between "/" and "\\" separators is a plain name: no ".", no "..", no drive or
// stream colon, and no leading "\\" (a network share).
bool plain_components(std::string_view key) {
    if (key.starts_with("\\"))
        return false;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = key.size();
        std::string_view part = key.substr(start, end - start);
        if (part == "." || part == ".." || part.find(':') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

struct FoundAsset {
    std::string bytes;
    std::string content_type;
};

std::optional<FoundAsset> find_asset(const AssetTable& table, std::string_view key) {
    std::string resolved = resolve_request_path(table, "/" + std::string(key));
    std::optional<std::string> bytes = lookup_asset(table, resolved);
    if (!bytes)
        return std::nullopt;
    std::string type(asset_content_type(resolved, *bytes));
    return FoundAsset{std::move(*bytes), std::move(type)};
}

}  // namespace

void serve_web_ui(const RemoteContext& context, const httplib::Request& request,
                  httplib::Response& response) {
    // The key as received, still percent-encoded: the decoded path could hide a "..".
    std::string_view path = request.target;
    if (std::size_t query = path.find('?'); query != std::string_view::npos)
        path = path.substr(0, query);
    while (path.starts_with("/"))
        path.remove_prefix(1);
    std::string key = path.empty() ? std::string("index.html") : std::string(path);
    if (!plain_components(key)) {
        response.status = 404;
        return;
    }
    const AssetTable* table = context.options->assets;
    std::optional<FoundAsset> found;
    if (table != nullptr) {
        found = find_asset(*table, key);
        if (found && key.starts_with("assets/") && !key.ends_with(".html") &&
            found->content_type.starts_with("text/html"))
            found.reset();
        if (!found && !key.starts_with("assets/"))
            found = find_asset(*table, "index.html");
    }
    if (!found) {
        refuse(response, 404, kWebUiNotBuilt);
        return;
    }
    response.status = 200;
    response.set_header("Content-Security-Policy", std::string(REMOTE_CSP));
    response.set_content(std::move(found->bytes), found->content_type);
}

// ---- event stream ----

struct EventStreamSource::Recheck {
    std::mutex mutex;
    bool running = false;
    std::optional<Instant> finished_at;  // when the last answer came, until looked at
};

EventStreamSource::EventStreamSource(RemoteContext context, platform::IpAddress peer,
                                     BroadcastSubscription<std::string> subscription)
    : context_(std::move(context)),
      peer_(peer),
      subscription_(std::move(subscription)),
      ended_(context_.shutdown.child()),
      recheck_(std::make_shared<Recheck>()),
      last_item_(std::chrono::steady_clock::now()),
      next_recheck_(deadline_after(context_.options->recheck)) {}

EventStreamSource::~EventStreamSource() = default;

void EventStreamSource::start_recheck_if_due(Instant now) {
    {
        std::lock_guard lock(recheck_->mutex);
        if (recheck_->finished_at) {
            // The next period starts when the answer came.
            next_recheck_ = deadline_after(context_.options->recheck, *recheck_->finished_at);
            recheck_->finished_at.reset();
        }
        if (recheck_->running || now < next_recheck_)
            return;
        recheck_->running = true;
    }
    next_recheck_ = kNoDeadline;
    auto recheck = recheck_;
    RemoteContext context = context_;
    CancellationToken ended = ended_;
    platform::IpAddress peer = peer_;
    bool spawned = context_.app->executor().spawn([recheck, context, ended, peer] {
        bool allowed = context.check_peer(peer);
        {
            std::lock_guard lock(recheck->mutex);
            recheck->running = false;
            recheck->finished_at = std::chrono::steady_clock::now();
        }
        if (!allowed)
            ended.cancel();
    });
    if (!spawned) {
        std::lock_guard lock(recheck_->mutex);
        recheck_->running = false;
        next_recheck_ = deadline_after(context_.options->recheck, now);
    }
}

bool EventStreamSource::recheck_running() const {
    std::lock_guard lock(recheck_->mutex);
    return recheck_->running;
}

std::optional<std::string> EventStreamSource::next() {
    for (;;) {
        Instant now = std::chrono::steady_clock::now();
        if (ended_.is_cancelled())
            return std::nullopt;
        start_recheck_if_due(now);
        Deadline keep_alive = deadline_after(context_.options->keep_alive, last_item_);
        Deadline wake = std::min(keep_alive, next_recheck_);
        // While the tool answers, look now and then for its result, to time the next period.
        if (recheck_running())
            wake = std::min(wake, deadline_after(kRecheckPoll, now));
        auto item = subscription_.receive(ended_, wake);
        if (item) {
            last_item_ = std::chrono::steady_clock::now();
            return "data: " + *item + "\n\n";
        }
        switch (item.error().kind) {
            case BroadcastError::Kind::lagged:
                last_item_ = std::chrono::steady_clock::now();
                return std::string("event: resync\ndata: lagged\n\n");
            case BroadcastError::Kind::closed:
            case BroadcastError::Kind::cancelled:
                return std::nullopt;
            case BroadcastError::Kind::timed_out:
                if (std::chrono::steady_clock::now() >= keep_alive) {
                    last_item_ = std::chrono::steady_clock::now();
                    return std::string(":\n\n");
                }
                break;
        }
    }
}

void stream_events(const RemoteContext& context, const platform::IpAddress& peer,
                   httplib::Response& response) {
    auto source = std::make_shared<EventStreamSource>(context, peer, context.events->subscribe());
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider("text/event-stream",
                                          [source](std::size_t, httplib::DataSink& sink) {
                                              std::optional<std::string> item = source->next();
                                              if (!item) {
                                                  sink.done();
                                                  return true;
                                              }
                                              return sink.write(item->data(), item->size());
                                          });
}

}  // namespace praxle::desktop
