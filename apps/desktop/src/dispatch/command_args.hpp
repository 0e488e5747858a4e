#pragma once
// Decoding a command's arguments by key, with the failure texts the front end
// shows:
//   missing member:        invalid args `{key}` for command `{name}`: command
//   {name} missing required key {key} wrong type or range:   invalid args
//   `{key}` for command `{name}`: {the JSON reader's reason}
// Such failures are plain JSON strings, not CommandError objects. Members no
// argument names are left unread; arguments that are not an object have no
// members. An optional argument that is absent or null has no value; null is
// not a value for a required one.
// Arguments that are not valid JSON (a lone UTF-16 surrogate among them) fail
// every argument asked for with the reader's reason, under the key whose value
// could not be read, or else the key asked for; a command that asks for none
// still runs.
//
// Adding a command (commands.cpp / the subsystem's own file):
//
//   add_command(table, "git_log", Runs::async, [](App& app, CommandArgs& args)
//   -> CommandResult {
//       auto workspace_id = TRY(args.required<std::string>("workspaceId"));
//       auto limit = TRY(args.required<std::uint32_t>("limit"));
//       AppState& state = TRY(args.app_state(app));
//       ... return json_result(text) or command_failure(CommandError{...});
//   });
//
// Arguments are decoded in the order the handler asks for them, which is the
// command table's order; an async command decodes inside its job, since the
// handler runs there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dispatch/commands.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle::desktop {

struct AppState;

// A plain JSON string as a failure value.
CommandFailure string_failure(std::string_view text);
// A CommandError in its JSON form as a failure value.
CommandFailure command_failure(const CommandError& error);
inline CommandResult error_result(ErrorCode code, std::string message) {
    return unexpected(command_failure(CommandError{code, std::move(message)}));
}

class CommandArgs {
  public:
    CommandArgs(std::string_view command, std::string_view args_json);

    const std::string& command() const { return command_; }

    template <typename T>
    Expected<T, CommandFailure> required(std::string_view key) {
        if (refused_)
            return unexpected(refusal(key));
        const json::Raw* raw = member(key);
        if (raw == nullptr) {
            return unexpected(
                invalid(key, "command " + command_ + " missing required key " + std::string(key)));
        }
        T value{};
        json::Reader reader(*raw);
        if (!reader.read(value))
            return unexpected(invalid(key, reader.error().message));
        return value;
    }

    template <typename T>
    Expected<std::optional<T>, CommandFailure> optional(std::string_view key) {
        if (refused_)
            return unexpected(refusal(key));
        const json::Raw* raw = member(key);
        if (raw == nullptr)
            return std::optional<T>();
        std::optional<T> value;
        json::Reader reader(*raw);
        if (!reader.read(value))
            return unexpected(invalid(key, reader.error().message));
        return value;
    }

    // The raw text of a member (for values read as a whole later, such as the
    // settings patch).
    Expected<std::string_view, CommandFailure> required_raw(std::string_view key);

    // The registered AppState; before start-up registered it, a plain-text
    // failure naming the command.
    Expected<std::reference_wrapper<AppState>, CommandFailure> app_state(App& app);

  private:
    const json::Raw* member(std::string_view key) const;
    CommandFailure invalid(std::string_view key, std::string_view reason) const;
    CommandFailure refusal(std::string_view asked) const;

    std::string command_;
    std::string text_;
    std::unordered_map<std::string, json::Raw> members_;
    // Why the text is not valid JSON, and the member whose value it failed in.
    std::optional<std::string> refused_;
    std::optional<std::string> refused_key_;
};

using ArgsHandler = std::function<CommandResult(App& app, CommandArgs& args)>;

// Registers a command whose handler receives its decoded-on-demand arguments.
void add_command(CommandTable& table, std::string name, Runs runs, ArgsHandler handler);

}  // namespace praxle::desktop
