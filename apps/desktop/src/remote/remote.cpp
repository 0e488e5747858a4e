#include "remote/remote.hpp"

#include <fmt/format.h>

#include "core/app.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {
namespace {

CommandResult remote_status(App& app, CommandArgs& args) {
    std::shared_ptr<Remote> remote = app.state<Remote>();
    if (!remote) {
        return unexpected(
            string_failure("command " + args.command() +
                           " needs the remote-access state, which start-up has not set up"));
    }
    return serialize_remote_status(remote->status());
}

}  // namespace

void add_remote_commands(CommandTable& table) {
    add_command(table, "remote_status", Runs::sync, remote_status);
}

void manage_remote(App& app, std::shared_ptr<Remote> remote) {
    app.manage(remote->events);
    app.manage(std::move(remote));
}

std::string serialize_remote_status(const RemoteStatus& status) {
    std::string out;
    json::ObjectWriter obj(out);
    json::write_bool_field(obj, "enabled", status.enabled);
    json::write_bool_field(obj, "starting", status.starting);
    json::write_opt_str_field(obj, "url", status.url);
    json::write_opt_str_field(obj, "error", status.error);
    obj.close();
    return out;
}

Remote::Remote()
    : wait_before_retry(
          [](const CancellationToken& token) { return token.wait_for(kRemoteRetryDelay); }) {}

RemoteStatus Remote::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void Remote::set_status(RemoteStatus status) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
}

void Remote::publish_status(const CancellationToken& token, RemoteStatus status) {
    std::lock_guard slot(slot_mutex_);
    if (!token.is_cancelled())
        set_status(std::move(status));
}

void apply_remote_access(App& app, std::uint16_t port, bool enabled) {
    std::shared_ptr<Remote> remote = app.state<Remote>();
    if (!remote)
        return;
    std::lock_guard slot(remote->slot_mutex_);
    if (remote->slot_token_) {
        if (enabled && remote->slot_port_ == port)
            return;
        CancellationToken old = std::move(*remote->slot_token_);
        remote->slot_token_.reset();
        old.cancel();
        if (!enabled) {
            remote->set_status(RemoteStatus{});
            return;
        }
    }
    if (!enabled)
        return;
    CancellationToken token;
    remote->slot_token_ = token;
    remote->slot_port_ = port;
    remote->set_status(RemoteStatus{true, true, std::nullopt, std::nullopt});
    if (!app.executor().spawn(
            [&app, remote, token, port] { run_remote_server(app, remote, token, port); })) {
        // No task runs for the slot: say so. Turning remote access off, or another port, clears
        // the slot as it does for a task that keeps failing.
        remote->set_status(RemoteStatus{true, false, std::nullopt, std::string(kRemoteNoTask)});
    }
}

void run_remote_server(App& app, const std::shared_ptr<Remote>& remote, CancellationToken lifecycle,
                       std::uint16_t port) {
    for (;;) {
        Expected<void, std::string> outcome = remote->start_server(app, lifecycle, port);
        if (lifecycle.is_cancelled())
            return;
        if (outcome)
            continue;
        remote->publish_status(
            lifecycle,
            RemoteStatus{.enabled = true,
                         .starting = false,
                         .url = std::nullopt,
                         .error = fmt::format("{}. Trying again every {} s.", outcome.error(),
                                              kRemoteRetryDelay.count())});
        if (remote->wait_before_retry(lifecycle))
            return;
    }
}

}  // namespace praxle::desktop
