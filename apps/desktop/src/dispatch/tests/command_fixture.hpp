#pragma once
// The command table against a window-less shell and a real database in a fresh folder:
// `call` dispatches a command as the bridge would and waits for its one answer.

#include <future>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/startup.hpp"
#include "core/tests/fake_shell.hpp"
#include "core/tests/state_fixture.hpp"
#include "dispatch/commands.hpp"
#include "praxle/base/executor.hpp"

namespace praxle::desktop::testing {

struct Answer {
    bool ok = false;
    std::string json;  // the result, or the failure value
};

class CommandFixture {
  public:
    explicit CommandFixture(bool with_state = true) : fixture_(with_state) {
        register_commands(app);
        register_services(app);
        if (with_state)
            app.manage(fixture_.state);
    }

    Answer call(std::string name, std::string args_json = "{}") {
        auto promise = std::make_shared<std::promise<CommandOutcome>>();
        std::future<CommandOutcome> future = promise->get_future();
        CommandCall call{std::move(name), std::move(args_json),
                         Responder([promise](CommandOutcome outcome) {
                             promise->set_value(std::move(outcome));
                         })};
        if (!dispatch_command(app.commands(), app, call)) {
            call.responder.fail(command_not_found(call.name));
        }
        CommandOutcome outcome = future.get();
        if (auto* result = std::get_if<std::string>(&outcome))
            return {true, *result};
        if (auto* failure = std::get_if<CommandFailure>(&outcome))
            return {false, failure->json};
        return {false, "(dropped)"};
    }

    AppState& state() { return *fixture_.state; }
    const test_support::TempDir& dir() const { return fixture_.dir; }
    test_support::FakeClock& clock() { return fixture_.clock; }

    // The app events the shell received, as envelope texts.
    std::vector<std::string> events() const {
        std::vector<std::string> found;
        for (const std::string& request : shell.requests()) {
            constexpr std::string_view prefix = "event praxle://event ";
            if (request.starts_with(prefix))
                found.push_back(request.substr(prefix.size()));
        }
        return found;
    }

    FakeShell shell;
    Executor executor;
    App app{shell, shell, executor};

  private:
    StateFixture fixture_;
};

}  // namespace praxle::desktop::testing
