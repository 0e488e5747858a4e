#include "e2e_hooks.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "praxle/base/one_shot.hpp"

namespace praxle::shell {
namespace {

using desktop::CommandFailure;
using desktop::CommandResult;

nlohmann::json parse(std::string_view args) {
    nlohmann::json value = nlohmann::json::parse(args, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

// Recurses until the calling thread's stack runs out, as runaway recursion on deep input would.
volatile bool g_stack_floor = false;
[[gnu::noinline]] unsigned overflow_stack(unsigned depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_stack_floor)
        return 0;
    return overflow_stack(depth + 1) + static_cast<unsigned char>(frame[0]);
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandResult echo(desktop::App&, std::string_view args) {
    nlohmann::json value = parse(args);
    return dump(value.contains("value") ? value["value"] : nlohmann::json());
}

}  // namespace

// One registration per test command, each with its body: a table that reads best as it is.
void register_e2e_commands(desktop::App& owner, GtkShell& shell) {
    auto& table = owner.commands();
    table.add("e2e_echo", desktop::Runs::sync, echo);
    table.add("e2e_echo_async", desktop::Runs::async, echo);
    table.add(
        "e2e_fail", desktop::Runs::sync, [](desktop::App&, std::string_view args) -> CommandResult {
            return unexpected(CommandFailure{dump(parse(args).value("error", nlohmann::json()))});
        });
    table.add("e2e_emit", desktop::Runs::async,
              [](desktop::App& app, std::string_view args) -> CommandResult {
                  nlohmann::json value = parse(args);
                  app.events().emit(value.value("event", std::string(desktop::kAppEventChannel)),
                                    dump(value.value("payload", nlohmann::json())));
                  return "null";
              });
    table.add("e2e_log", desktop::Runs::sync,
              [&shell](desktop::App&, std::string_view) -> CommandResult {
                  return dump(shell.test_log());
              });
    table.add("e2e_mark_started", desktop::Runs::sync,
              [](desktop::App& app, std::string_view) -> CommandResult {
                  app.mark_started();
                  return "null";
              });
    // As remote access does: from a worker thread, through the page's own path.
    table.add(
        "e2e_invoke_as_page", desktop::Runs::async,
        [](desktop::App& app, std::string_view args) -> CommandResult {
            nlohmann::json value = parse(args);
            auto [sender, receiver] = make_one_shot<desktop::CommandOutcome>();
            auto cell = std::make_shared<OneShotSender<desktop::CommandOutcome>>(std::move(sender));
            desktop::CommandCall call{value.value("command", std::string()),
                                      dump(value.value("args", nlohmann::json::object())),
                                      desktop::Responder([cell](desktop::CommandOutcome outcome) {
                                          (void)cell->send(std::move(outcome));
                                      })};
            auto posted = app.shell().invoke_as_page(std::move(call));
            if (!posted)
                return unexpected(CommandFailure{dump(posted.error())});
            auto outcome = receiver.wait(CancellationToken());
            if (!outcome)
                return unexpected(CommandFailure{dump("no outcome")});
            if (auto* result = std::get_if<std::string>(&*outcome)) {
                return "{\"ok\":" + *result + "}";
            }
            if (auto* failure = std::get_if<CommandFailure>(&*outcome)) {
                return "{\"error\":" + failure->json + "}";
            }
            return "\"dropped\"";
        });
    // Holds the UI thread for {seconds}, as a frozen window would (the watchdog's hang report).
    table.add(
        "e2e_block_ui", desktop::Runs::sync,
        [](desktop::App&, std::string_view args) -> CommandResult {
            std::this_thread::sleep_for(std::chrono::seconds(parse(args).value("seconds", 0)));
            return "null";
        });
    // Ends the program with a stack overflow on the pool thread that runs it.
    table.add("e2e_overflow_stack", desktop::Runs::async,
              [](desktop::App&, std::string_view) -> CommandResult {
                  return std::to_string(overflow_stack(0));
              });
    table.add("e2e_pid", desktop::Runs::sync, [](desktop::App&, std::string_view) -> CommandResult {
        return std::to_string(::getpid());
    });
    table.add("e2e_script_pick", desktop::Runs::sync,
              [&shell](desktop::App&, std::string_view args) -> CommandResult {
                  nlohmann::json folder = parse(args).value("path", nlohmann::json());
                  shell.script_folder_pick(
                      folder.is_string() ? std::optional<std::string>(folder.get<std::string>())
                                         : std::nullopt);
                  return "null";
              });
    table.add("e2e_request_close", desktop::Runs::sync,
              [&shell](desktop::App&, std::string_view) -> CommandResult {
                  shell.request_close();
                  return "null";
              });
}

}  // namespace praxle::shell
