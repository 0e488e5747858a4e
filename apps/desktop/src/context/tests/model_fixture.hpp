#pragma once
// A chat database whose provider is a fake model server on loopback, an App whose events are
// recorded, and readers for those events.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/tests/chat_fixture.hpp"
#include "core/app.hpp"
#include "core/startup.hpp"
#include "core/tests/fake_shell.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::desktop::testing {

inline constexpr std::string_view kEventPrefix = "event praxle://event ";

struct ModelFixture {
    explicit ModelFixture(std::optional<std::uint32_t> context_length = 8192,
                          test_support::ServerFlavor flavor = test_support::ServerFlavor::Vllm)
        : server(flavor, {model(context_length)}) {
        db.exec("UPDATE providers SET base_url = ?1 WHERE id = 'p'", {server.base_url()});
        register_services(app);
        app.manage(db.fixture.state);
    }
    ~ModelFixture() { executor.shutdown(); }

    AppState& state() { return db.state(); }
    test_support::FakeClock& fixture_clock() { return db.fixture.clock; }

    static test_support::FakeModel model(std::optional<std::uint32_t> context_length) {
        test_support::FakeModel model;
        model.id = "model";
        model.context_length = context_length;
        return model;
    }

    // The app events sent so far, as {"type": …, …} objects.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        for (const std::string& entry : shell.requests()) {
            if (entry.starts_with(kEventPrefix))
                out.push_back(nlohmann::json::parse(entry.substr(kEventPrefix.size()))["event"]);
        }
        return out;
    }
    std::vector<std::string> event_types() const {
        std::vector<std::string> types;
        for (const nlohmann::json& event : events())
            types.push_back(event["type"]);
        return types;
    }

    // The user message of each summary request the server received.
    std::vector<std::string> summary_requests() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests_to(server.chat_path()))
            out.push_back(request.json()["messages"][1]["content"]);
        return out;
    }

    ChatFixture db;
    test_support::FakeModelServer server;
    FakeShell shell;
    Executor executor;
    App app{shell, shell, executor};
};

inline test_support::ScriptedReply answer(std::string text) {
    test_support::ScriptedReply reply;
    reply.content = {std::move(text)};
    return reply;
}

}  // namespace praxle::desktop::testing
