// discover_endpoints and subnet_ranges. The run reaches the adapters, name lookups and the
// Tailscale program through the DiscoveryEnv service, which start-up registers and tests replace.
#include <memory>

#include "core/app.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/storage/settings.hpp"

namespace praxle::desktop {
namespace {

std::shared_ptr<const discovery::DiscoveryEnv> discovery_env(App& app) {
    if (auto env = app.state<discovery::DiscoveryEnv>())
        return env;
    return std::make_shared<const discovery::DiscoveryEnv>();
}

CommandResult discover_endpoints(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto settings =
        state.db.with([&](storage::Connection& conn) { return storage::load_settings(conn); });
    if (!settings)
        return error_result(ErrorCode::Storage, settings.error().display());
    std::shared_ptr<const discovery::DiscoveryEnv> env = discovery_env(app);
    discovery::DiscoveryReport report =
        discovery::discover_endpoints(settings->discovery, state.provider_client, *env);
    std::string out;
    discovery::write_report_json(out, report);
    return out;
}

CommandResult subnet_ranges(App& app, CommandArgs&) {
    return discovery::subnet_ranges_json(discovery_env(app)->adapters);
}

}  // namespace

void add_discovery_commands(CommandTable& table) {
    add_command(table, "discover_endpoints", Runs::async, discover_endpoints);
    add_command(table, "subnet_ranges", Runs::sync, subnet_ranges);
}

}  // namespace praxle::desktop
