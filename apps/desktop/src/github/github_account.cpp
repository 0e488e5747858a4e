// The account commands and the token sources. A pasted token lives only in the credential store,
// gh's only in memory; the settings hold which one is used.
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_table.hpp"
#include "github/github_commands.hpp"
#include "github/github_internal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/github/gh_token.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/storage/json_fields.hpp"
#include "praxle/storage/settings.hpp"
#include "settings/settings_commands.hpp"

namespace praxle::desktop {
namespace {

using namespace github_detail;

constexpr std::string_view kConnectFirst = "connect GitHub first (Settings → GitHub)";

Expected<GithubAuth, CommandError> stored_source(AppState& state) {
    auto settings =
        state.db.with([](storage::Connection& conn) { return storage::load_settings(conn); });
    if (!settings)
        return unexpected(storage_failure(settings.error()));
    return settings->github;
}

Expected<std::string, github::GitHubError> fetch_github_login(const github::GitHubClient& client) {
    nlohmann::json user = TRY(github::github_get(client, "/user"));
    if (user.is_object()) {
        auto login = user.find("login");
        if (login != user.end() && login->is_string())
            return login->get<std::string>();
    }
    return unexpected(github::GitHubError::unexpected("no login"));
}

std::string status_json(GithubAuth source, const std::optional<std::string>& login,
                        const std::optional<std::string>& error) {
    std::string out;
    json::ObjectWriter obj(out);
    storage::write_github_auth_field(obj, "source", source);
    json::write_opt_str_field(obj, "login", login);
    json::write_opt_str_field(obj, "error", error);
    obj.close();
    return out;
}

// After a successful change: settings_changed with the document as loaded again, unless that
// load fails.
void announce_settings(App& app, AppState& state) {
    auto settings =
        state.db.with([](storage::Connection& conn) { return storage::load_settings(conn); });
    if (settings)
        emit_app_event(app, SettingsChanged{std::move(*settings)});
}

CommandResult github_status(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    GithubAuth source = TRY(or_failure(stored_source(state)));
    if (source == GithubAuth::None)
        return status_json(source, std::nullopt, std::nullopt);
    auto token = resolve_github_token(state, source);
    if (!token)
        return status_json(source, std::nullopt, token.error().message);
    auto login =
        fetch_github_login(github::new_github_client(std::move(*token), state.github_api_base));
    if (!login)
        return status_json(source, std::nullopt, github::fmt_github_error(login.error()));
    return status_json(source, *login, std::nullopt);
}

CommandResult github_connect(App& app, CommandArgs& args) {
    GithubAuth source = TRY(args.required<GithubAuth>("source"));
    std::optional<std::string> typed = TRY(args.optional<std::string>("token"));
    AppState& state = TRY(args.app_state(app));
    std::string token;
    if (source == GithubAuth::None)
        return unexpected(command_failure(invalid_input("choose how to connect")));
    if (source == GithubAuth::GhCli) {
        github::forget_gh_token();
        token = TRY(or_failure(resolve_github_token(state, GithubAuth::GhCli)));
    } else {
        if (!typed || is_blank(*typed))
            return unexpected(command_failure(invalid_input("paste a token")));
        token = std::string(trim_white_space(*typed));
    }
    auto login = fetch_github_login(github::new_github_client(token, state.github_api_base));
    if (!login)
        return unexpected(command_failure(github::convert_github_error(login.error())));
    if (source == GithubAuth::Token) {
        TRY(or_failure(guarded([&]() -> Expected<void, CommandError> {
            auto stored =
                credentials_of(state).store_credential(storage::kGithubTokenAccount, token);
            if (!stored)
                return unexpected(CommandError{ErrorCode::Credentials, stored.error().display()});
            return {};
        })));
    }
    TRY(or_failure(store_github_auth(state, source)));
    announce_settings(app, state);
    return status_json(source, *login, std::nullopt);
}

CommandResult github_disconnect(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    github::forget_gh_token();
    GithubAuth noted = TRY(or_failure(stored_source(state)));
    TRY(or_failure(guarded([&]() -> Expected<void, CommandError> {
        auto removed = credentials_of(state).remove_credential(storage::kGithubTokenAccount);
        if (!removed && noted == GithubAuth::Token)
            return unexpected(CommandError{ErrorCode::Credentials, removed.error().display()});
        return {};
    })));
    TRY(or_failure(store_github_auth(state, GithubAuth::None)));
    announce_settings(app, state);
    return std::string("null");
}

}  // namespace

Expected<std::string, CommandError> resolve_github_token(AppState& state, GithubAuth source) {
    return guarded([&]() -> Expected<std::string, CommandError> {
        switch (source) {
            case GithubAuth::Token: {
                auto stored = credentials_of(state).read_credential(storage::kGithubTokenAccount);
                if (!stored)
                    return unexpected(
                        CommandError{ErrorCode::Credentials, stored.error().display()});
                if (!*stored)
                    return unexpected(
                        CommandError{ErrorCode::Credentials, std::string(kConnectFirst)});
                return std::move(**stored);
            }
            case GithubAuth::GhCli:
                return github::read_gh_token(state.gh_candidates);
            case GithubAuth::None:
                break;
        }
        return unexpected(CommandError{ErrorCode::Credentials, std::string(kConnectFirst)});
    });
}

Expected<github::GitHubClient, CommandError> github_command_client(AppState& state) {
    GithubAuth source = TRY(stored_source(state));
    std::string token = TRY(resolve_github_token(state, source));
    return github::new_github_client(std::move(token), state.github_api_base);
}

void add_github_commands(CommandTable& table) {
    add_command(table, "github_status", Runs::async, github_status);
    add_command(table, "github_connect", Runs::async, github_connect);
    add_command(table, "github_disconnect", Runs::async, github_disconnect);
    add_github_link_commands(table);
    add_github_issue_commands(table);
    add_github_pull_commands(table);
}

}  // namespace praxle::desktop
