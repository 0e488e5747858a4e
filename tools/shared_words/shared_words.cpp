// Prints the words the back end shares with the front end, read from where the back end defines
// them, as one JSON object:
//   {"commands":["app_info",…],"shell":{"plugin:opener|open_url":true,…},
//    "events":["workspace_opened",…],"error_codes":["not_found",…],
//    "error_details":["invalid_endpoint_url",…],"unfit_kinds":["not_chat",…],
//    "continue_text":"Continue where you left off."}
// commands: the names of the command table; shell: which of the shell commands named on the
// command line the window's shell permits; events: the `type` word of every app event;
// error_codes, error_details: the words of ErrorCode and ErrorDetail; unfit_kinds: the words of
// UnfitKind (why a worker cannot take a job); continue_text: the message the chat page sends to go
// on with a reply, which starting a reply recognises. The front end's build compares its own with
// them.
#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chat/chat_commands.hpp"
#include "core/app.hpp"
#include "core/events.hpp"
#include "core/startup.hpp"
#include "core/tests/fake_shell.hpp"
#include "praxle/agent/worker_fit.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/words.hpp"
#include "window_config.hpp"

namespace {

// The type word of each alternative of AppEvent, in declaration order.
std::vector<std::string> event_type_words() {
    using praxle::desktop::AppEvent;
    std::vector<std::string> words;
    auto add_each = [&]<std::size_t... I>(std::index_sequence<I...>) {
        (words.emplace_back(praxle::desktop::event_type_word(AppEvent{std::in_place_index<I>})),
         ...);
    };
    add_each(std::make_index_sequence<std::variant_size_v<AppEvent>>{});
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    praxle::desktop::testing::FakeShell shell;
    praxle::Executor executor;
    praxle::desktop::App app(shell, shell, executor);
    praxle::desktop::register_commands(app);

    nlohmann::ordered_json out;
    out["commands"] = app.commands().names();
    out["shell"] = nlohmann::ordered_json::object();
    for (int i = 1; i < argc; ++i)
        out["shell"][argv[i]] = praxle::shell::is_permitted_plugin_command(argv[i]);
    out["events"] = event_type_words();
    out["error_codes"] = nlohmann::ordered_json::array();
    for (std::string_view word : praxle::words_of<praxle::ErrorCode>())
        out["error_codes"].push_back(std::string(word));
    out["error_details"] = nlohmann::ordered_json::array();
    for (std::string_view word : praxle::words_of<praxle::ErrorDetail>())
        out["error_details"].push_back(std::string(word));
    out["unfit_kinds"] = nlohmann::ordered_json::array();
    for (std::string_view word : praxle::words_of<praxle::agent::UnfitKind>())
        out["unfit_kinds"].push_back(std::string(word));
    out["continue_text"] = std::string(praxle::desktop::kContinueText);
    std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
