#include "praxle/test_support/model_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::test_support {
namespace {

using nlohmann::json;

// One server whose chat route answers through a script, as the server program does, so that a
// worker's thinking probe and its jobs can share it.
class ScriptedServer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<ScriptEntry> entries(4);
        entries[0].model = "m1";
        entries[0].reply.content = {"by model"};
        entries[1].tool_name = "submit_summary";
        entries[1].reply.content = {"by tool"};
        entries[2].contains = "broken";
        entries[2].error_status = 503;
        entries[2].error_message = "the server is down";
        entries[3].contains = "silent";
        entries[3].never_answer = true;
        script.set(std::move(entries));
        server.on("POST", server.chat_path(), [this](const RecordedRequest& request) {
            return script.answer(request, server);
        });
    }

    // The status and the body of a chat request, or status 0 when no answer came in time.
    std::pair<int, std::string> ask(const std::string& model, const std::vector<std::string>& tools,
                                    const std::string& message) {
        json body{{"model", model},
                  {"stream", false},
                  {"messages", json::array({{{"role", "user"}, {"content", message}}})}};
        for (const std::string& name : tools)
            body["tools"].push_back(
                {{"type", "function"},
                 {"function", {{"name", name}, {"parameters", json::object()}}}});
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(0, 400'000);
        auto answer = client.Post(server.chat_path(), body.dump(), "application/json");
        if (!answer)
            return {0, ""};
        return {answer->status, answer->body};
    }

    static std::vector<FakeModel> two_models() {
        std::vector<FakeModel> models(2);
        models[0].id = "m1";
        models[1].id = "m2";
        return models;
    }

    FakeModelServer server{ServerFlavor::Vllm, two_models()};
    ModelScript script{ServerFlavor::Vllm};
};

std::string content_of(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("choices"))
        return "<not a completion: " + body + ">";
    return parsed["choices"][0]["message"].value("content", "");
}

TEST_F(ScriptedServer, TheFirstEntryWhoseModelOrToolMatchesAnswers) {
    struct Case {
        const char* what;
        std::string model;
        std::vector<std::string> tools;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the model alone", "m1", {}, "by model"},
        {"a tool offered among others", "m2", {"read_file", "submit_summary"}, "by tool"},
        {"both: the earlier entry wins", "m1", {"submit_summary"}, "by model"},
        {"another model and another tool", "m2", {"read_file"}, "ok"},
        {"a model name that only starts alike", "m1x", {}, "ok"},
    };
    for (const Case& c : cases) {
        const auto [status, body] = ask(c.model, c.tools, "hello");
        EXPECT_EQ(status, 200) << c.what;
        EXPECT_EQ(content_of(body), c.expected) << c.what;
    }
}

TEST_F(ScriptedServer, AnswersWithAStatusOrNotAtAllAndStillServesOthers) {
    const auto [status, body] = ask("m2", {}, "broken");
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find("the server is down"), std::string::npos) << body;

    EXPECT_EQ(ask("m2", {}, "silent").first, 0);
    // The request left unanswered holds nothing the next one needs.
    const auto [later, answer] = ask("m1", {}, "hello");
    EXPECT_EQ(later, 200);
    EXPECT_EQ(content_of(answer), "by model");
}

}  // namespace
}  // namespace praxle::test_support
