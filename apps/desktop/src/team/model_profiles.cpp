// The model profile commands: model_profiles lists every stored profile, set_model_nickname gives
// a model a nickname or clears it.
#include "team/model_profiles.hpp"

#include <array>
#include <utility>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/team.hpp"
#include "team/team_commands.hpp"
#include "team/team_json.hpp"

namespace praxle::desktop {

namespace {

struct CharRange {
    char32_t first;
    char32_t last;
};

// clang-format off
constexpr std::array<CharRange, 25> kInvisible{{
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
}};
// clang-format on

template <typename Test>
bool any_char(std::string_view text, Test test) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (test(decode_char(text, pos)))
            return true;
    }
    return false;
}

CommandError storage_error(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

CommandError refusal(std::string text) {
    return CommandError{ErrorCode::Storage, std::move(text)};
}

CommandResult model_profiles(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto profiles =
        state.db.with([](storage::Connection& conn) { return storage::load_model_profiles(conn); });
    if (!profiles)
        return error_result(ErrorCode::Storage, profiles.error().display());
    std::string out;
    json::ArrayWriter list(out);
    for (const storage::ModelProfile& profile : *profiles)
        serialize_model_profile(profile, list.next());
    list.close();
    return out;
}

// The first other profile with this nickname, ignoring case: "{model} on {server} is already
// called {nickname}".
Expected<void, CommandError> check_nickname_clash(
    storage::Connection& conn, const storage::ModelRef& target, std::string_view lowered,
    const std::vector<storage::ModelProfile>& profiles) {
    for (const storage::ModelProfile& profile : profiles) {
        if (!profile.nickname ||
            (profile.provider_id == target.provider_id && profile.model_id == target.model_id))
            continue;
        if (lower_full(*profile.nickname) != lowered)
            continue;
        auto provider = storage::load_provider(conn, profile.provider_id);
        if (!provider)
            return unexpected(storage_error(provider.error()));
        const std::string server =
            *provider ? (*provider)->name : std::string(storage::removed_server_name());
        return unexpected(refusal(profile.model_id + " on " + server + " is already called " +
                                  *profile.nickname));
    }
    return {};
}

// The nickname may not be the id of a team member or of a profiled model, unless it is the
// target's own id.
Expected<void, CommandError> check_id_clash(storage::Connection& conn,
                                            const storage::ModelRef& target,
                                            const std::string& nickname, std::string_view lowered,
                                            const std::vector<storage::ModelProfile>& profiles) {
    if (lower_full(target.model_id) == lowered)
        return {};
    auto members = storage::load_team_members(conn);
    if (!members)
        return unexpected(storage_error(members.error()));
    bool clash = false;
    for (const storage::ModelRef& member : *members)
        clash = clash || lower_full(member.model_id) == lowered;
    for (const storage::ModelProfile& profile : profiles)
        clash = clash || lower_full(profile.model_id) == lowered;
    if (clash)
        return unexpected(refusal(nickname + " is another model's id"));
    return {};
}

Expected<void, CommandError> change_nickname(AppState& state, const storage::ModelRef& target,
                                             const std::optional<std::string>& given) {
    DatabaseLock lock = state.db.lock();
    storage::Connection& conn = lock.connection();
    auto provider = storage::load_provider(conn, target.provider_id);
    if (!provider)
        return unexpected(storage_error(provider.error()));
    if (!*provider)
        return unexpected(CommandError{ErrorCode::NotFound, "provider not found"});
    const std::optional<std::string> nickname = trimmed_nickname(given);
    if (nickname) {
        if (std::optional<std::string> refused = nickname_rule_refusal(*nickname))
            return unexpected(refusal(std::move(*refused)));
        auto profiles = storage::load_model_profiles(conn);
        if (!profiles)
            return unexpected(storage_error(profiles.error()));
        const std::string lowered = lower_full(*nickname);
        TRY(check_nickname_clash(conn, target, lowered, *profiles));
        TRY(check_id_clash(conn, target, *nickname, lowered, *profiles));
    }
    if (auto saved = storage::save_model_nickname(conn, target, nickname); !saved)
        return unexpected(storage_error(saved.error()));
    if (auto pruned = storage::prune_model_profile(conn, target); !pruned)
        return unexpected(storage_error(pruned.error()));
    return {};
}

CommandResult set_model_nickname(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const storage::ModelRef target = TRY(read_model_ref(args));
    std::optional<std::string> nickname = TRY(args.optional<std::string>("nickname"));
    if (auto changed = change_nickname(state, target, nickname); !changed)
        return unexpected(command_failure(changed.error()));
    emit_app_event(app, TeamChanged{});
    return std::string("null");
}

}  // namespace

bool is_invisible_char(char32_t c) noexcept {
    for (const CharRange& range : kInvisible) {
        if (c >= range.first && c <= range.last)
            return true;
    }
    return false;
}

std::optional<std::string> trimmed_nickname(const std::optional<std::string>& given) {
    if (!given)
        return std::nullopt;
    std::string_view trimmed = trim_white_space(*given);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> nickname_rule_refusal(std::string_view nickname) {
    if (char_count(nickname) > kNicknameMaxChars)
        return "a nickname can be at most " + std::to_string(kNicknameMaxChars) + " characters";
    if (any_char(nickname, [](char32_t c) { return is_control(c); }))
        return std::string("a nickname can't contain control characters");
    if (any_char(nickname, is_invisible_char))
        return std::string("a nickname can't contain invisible or text-direction characters");
    return std::nullopt;
}

void add_model_profile_commands(CommandTable& table) {
    add_command(table, "model_profiles", Runs::ordered, model_profiles);
    add_command(table, "set_model_nickname", Runs::ordered, set_model_nickname);
}

}  // namespace praxle::desktop
