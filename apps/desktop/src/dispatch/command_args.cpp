#include "dispatch/command_args.hpp"

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/state.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {

CommandFailure string_failure(std::string_view text) {
    CommandFailure failure;
    json::write_string(failure.json, text);
    return failure;
}

CommandFailure command_failure(const CommandError& error) {
    return CommandFailure{command_error_json(error)};
}

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command), text_(args_json) {
    json::Reader reader(text_, json::Duplicates::last_wins);
    const json::Kind kind = reader.peek();
    if (kind != json::Kind::object) {
        // Valid JSON that is not an object, or no text at all, has no members; a text that is
        // no JSON is refused.
        if (text_.find_first_not_of(" \t\r\n") == std::string::npos)
            return;
        json::Reader whole(text_);
        if (!whole.skip() || !whole.finish())
            refused_ = whole.error().text();
        return;
    }
    // Like a generic value read first: a repeated key keeps its last value.
    std::optional<std::string> reading;
    bool ok = reader.read_object([&](std::string_view key) {
        reading = std::string(key);
        json::Raw raw = reader.raw();
        if (reader.ok())
            reading.reset();
        members_.insert_or_assign(std::string(key), raw);
    });
    if (!ok || !reader.finish()) {
        members_.clear();
        refused_ = reader.error().text();
        refused_key_ = std::move(reading);
    }
}

CommandFailure CommandArgs::refusal(std::string_view asked) const {
    return invalid(refused_key_ ? std::string_view(*refused_key_) : asked, *refused_);
}

const json::Raw* CommandArgs::member(std::string_view key) const {
    auto found = members_.find(std::string(key));
    return found == members_.end() ? nullptr : &found->second;
}

CommandFailure CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return string_failure(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Expected<std::string_view, CommandFailure> CommandArgs::required_raw(std::string_view key) {
    if (refused_)
        return unexpected(refusal(key));
    const json::Raw* raw = member(key);
    if (raw == nullptr) {
        return unexpected(
            invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    }
    return raw->text;
}

Expected<std::reference_wrapper<AppState>, CommandFailure> CommandArgs::app_state(App& app) {
    std::shared_ptr<AppState> state = app.state<AppState>();
    if (!state) {
        return unexpected(string_failure(fmt::format(
            "command {} needs the application state, which start-up has not set up", command_)));
    }
    return std::ref(*state);
}

void add_command(CommandTable& table, std::string name, Runs runs, ArgsHandler handler) {
    table.add(name, runs,
              [name, handler = std::move(handler)](App& app, std::string_view args_json) {
                  CommandArgs args(name, args_json);
                  return handler(app, args);
              });
}

}  // namespace praxle::desktop
