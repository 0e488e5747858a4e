// Installed skill packs through the whole reply loop against the loopback fake model server: the
// chat's ticked skills, a pack's brainstorming skill, the catalog section and skill_load.
#include <gtest/gtest.h>

#include "context/prompt_sources.hpp"
#include "praxle/skills/essentials.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "reply/agent_run.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace testing::served;

constexpr std::string_view kSafeRefactoringLine = "A refactoring changes the shape of the code";
constexpr std::string_view kBuiltInBrainstorming = "approaches with their trade-offs";

struct SkillsEndToEnd : ServedReplyTest {
    fs::path skills = f.state().data_dir / "skills";

    SkillsEndToEnd() {
        f.app.manage<agent::ToolPlanner>(agent_tools_planner(pack_skill_lookup()));
        auto written = skills::write_essentials_pack(skills);
        EXPECT_TRUE(written) << written.error().display();
    }

    std::string system_text(const json& body) {
        for (const json& message : body["messages"]) {
            if (message["role"] == "system")
                return message["content"];
        }
        return {};
    }
    // The system message of one reply of `chat` to "hello".
    std::string system_of(const storage::ChatSession& chat) {
        script({sse(text("ok"))});
        const std::size_t before = chat_requests().size();
        auto request = f.start(chat, "hello");
        EXPECT_EQ(run_reply(*request).kind, ReplyOutcome::Kind::Completed);
        auto bodies = chat_requests();
        EXPECT_EQ(bodies.size(), before + 1);
        return bodies.empty() ? std::string() : system_text(bodies.back());
    }
    void set_catalog(bool on) {
        DatabaseLock lock = f.state().db.lock();
        storage::AppSettings settings;
        settings.skills_catalog = on;
        ASSERT_TRUE(storage::save_settings(lock.connection(), settings));
    }
};

TEST_F(SkillsEndToEnd, TickedSkillsAndTheCatalogReachTheSystemMessage) {
    auto chat = f.add_chat(workspace, Access::Ask);
    {
        DatabaseLock lock = f.state().db.lock();
        const std::vector<std::string> ticked{"praxle-essentials/safe-refactoring"};
        auto updated = storage::update_session_skills(lock.connection(), chat.id, ticked);
        ASSERT_TRUE(updated && *updated);
        chat = **updated;
    }
    std::string with_catalog = system_of(chat);
    EXPECT_NE(with_catalog.find(kSafeRefactoringLine), std::string::npos) << with_catalog;
    EXPECT_NE(with_catalog.find("- codebase-onboarding: Use when starting work"), std::string::npos)
        << with_catalog;

    set_catalog(false);
    std::string without = system_of(chat);
    EXPECT_NE(without.find(kSafeRefactoringLine), std::string::npos);
    EXPECT_EQ(without.find("- codebase-onboarding: "), std::string::npos) << without;
}

TEST_F(SkillsEndToEnd, APacksBrainstormingReplacesTheBuiltInText) {
    auto chat = f.add_chat(workspace, Access::Ask);
    {
        DatabaseLock lock = f.state().db.lock();
        auto updated =
            storage::update_session_mode(lock.connection(), chat.id, SessionMode::Brainstorm);
        ASSERT_TRUE(updated && *updated);
        chat = **updated;
    }
    EXPECT_NE(system_of(chat).find(kBuiltInBrainstorming), std::string::npos);
    test_support::write_file(skills / "mine/brainstorming/SKILL.md",
                             "---\nname: brainstorming\ndescription: d\n---\nAsk one question.\n");
    std::string from_pack = system_of(chat);
    EXPECT_NE(from_pack.find("Ask one question."), std::string::npos) << from_pack;
    EXPECT_EQ(from_pack.find(kBuiltInBrainstorming), std::string::npos);
}

TEST_F(SkillsEndToEnd, SkillLoadAnswersWithTheSkillsId) {
    script({sse(tool_call("skill_load", R"({"name":"security-review"})", "c1")),
            sse(text("Reviewed."))});
    auto chat = f.add_chat(workspace, Access::Ask);
    auto request = f.start(chat, "review it");
    EXPECT_EQ(run_reply(*request).kind, ReplyOutcome::Kind::Completed);
    auto bodies = chat_requests();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(mentions(bodies[1], "Read the change as an attacker would."));
    bool loaded = false;
    for (const json& event : f.sink.of_type("tool_action_updated")) {
        if (event["action"]["status"] == "done")
            loaded = event["action"]["result"] == "Loaded praxle-essentials/security-review";
    }
    EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace praxle::desktop
