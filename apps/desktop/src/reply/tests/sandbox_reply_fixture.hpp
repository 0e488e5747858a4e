#pragma once
// Replies whose commands run kept inside the project, against the loopback fake model: a
// workspace folder under a base outside /tmp (the sandbox's /tmp is its own), Git settings of the
// test's own under the base, and the agent's tool planner.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "context/prompt_sources.hpp"
#include "praxle/agent/agent_tools.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/sandbox.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/sandbox_fixtures.hpp"
#include "reply/tests/reply_server_fixture.hpp"
#include "reply/tool_calls.hpp"

namespace praxle::desktop::testing::served {

inline std::filesystem::path made(std::filesystem::path folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

// The text without npm's "npm notice" lines (and the standard error's heading when nothing else
// is left there): they tell of a newer npm whenever its own daily check of the registry runs, and
// a fresh home (as inside the sandbox) has no record of the last one.
inline std::string without_npm_notices(std::string_view text) {
    std::string kept;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view from = rest;
        const std::optional<std::string_view> line = take_line(rest);
        if (!line->starts_with("npm notice"))
            kept.append(from.substr(0, from.size() - rest.size()));
    }
    constexpr std::string_view kErrorHeading = "--- stderr ---\n";
    const std::size_t heading = kept.rfind(kErrorHeading);
    if (heading != std::string::npos &&
        kept.find_first_not_of('\n', heading + kErrorHeading.size()) == std::string::npos)
        kept.resize(heading);
    return kept;
}

// The text with the figures of "Ran 1 test in 0.002s" (unittest's timing) taken out, and npm's
// notices.
inline std::string without_timings(std::string_view text) {
    static const std::regex timing(" in [0-9.]+s\n");
    return std::regex_replace(without_npm_notices(text), timing, " in …s\n");
}

#define SKIP_WITHOUT_SANDBOX()                                                     \
    do {                                                                           \
        const auto& support = platform::sandbox_support();                         \
        if (!support.available())                                                  \
            GTEST_SKIP() << "no sandbox on this machine: " << support.unavailable; \
    } while (false)

struct SandboxReplyTest : ServedReplyTest {
    test_support::TempDir base;
    std::filesystem::path root = base / "ws";
    // HOME is base/user/home, for Praxle and the commands alike.
    test_support::IsolatedGitConfig git_config{made(base / "user")};
    const std::string ws;

    // A base folder named after `prefix`, and the workspace `workspace_id` at base/ws once
    // add_workspace is called.
    SandboxReplyTest(std::string_view prefix, std::string workspace_id)
        : base(test_support::outside_tmp_dir(prefix)), ws(std::move(workspace_id)) {
        f.app.manage<agent::ToolPlanner>(agent_tools_planner(pack_skill_lookup()));
    }

    void add_workspace() {
        f.exec(
            "INSERT INTO workspaces (id, name, root_path, git_enabled, created_at, "
            "last_opened_at) VALUES (?1, 'proj', ?2, 1, '2025-01-01T00:00:00.000Z', "
            "'2025-01-01T00:00:00.000Z')",
            {ws, root.string()});
    }

    void confine_commands(bool on) {
        DatabaseLock lock = f.state().db.lock();
        storage::AppSettings settings;
        settings.agent_confine_commands = on;
        ASSERT_TRUE(storage::save_settings(lock.connection(), settings));
    }

    using Ran = RanCall;

    // One call of `tool` with `arguments` through a reply in a chat of `approval`. When the call
    // asks, the user answers `approve`.
    Ran run_tool(Approval approval, const std::string& tool, const std::string& arguments,
                 bool approve = false) {
        return run_one_call(ws, approval, tool, arguments, approve);
    }

    // Whether any request the fake server logged carries `text`.
    bool sent(std::string_view text) const {
        for (const auto& request : server.requests()) {
            if (request.body.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

}  // namespace praxle::desktop::testing::served
