// The tool definitions as the model receives them: the exact bytes of all 13, and who is offered
// which.
#include "praxle/agent/tool_definitions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "praxle/agent/tools.hpp"

namespace praxle::agent {
namespace {

std::string golden() {
    std::ifstream in(std::string(PRAXLE_AGENT_TEST_DATA) + "/tool_definitions.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ToolDefinitionsTest, MatchTheGoldenBytes) {
    std::string all;
    for (std::size_t index = 0; index < kToolCount; ++index)
        all += build_tool_definition(index).dump() + "\n";
    EXPECT_EQ(all, golden());
}

TEST(ToolDefinitionsTest, SchemasWithoutRequired) {
    for (Tool tool : {Tool::WorkspaceList, Tool::GitStatus, Tool::GitDiff, Tool::TeamWait})
        EXPECT_FALSE(build_tool_parameters(static_cast<std::size_t>(tool)).contains("required"));
    EXPECT_EQ(build_tool_parameters(static_cast<std::size_t>(Tool::GitStatus)).dump(),
              R"({"properties":{},"type":"object"})");
}

TEST(ToolDefinitionsTest, WorkersGetTheReadingToolsAndDirectWorkersTheEditTools) {
    EXPECT_EQ(worker_tool_indices(false), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(worker_tool_indices(true), (std::vector<std::size_t>{0, 1, 2, 6, 7}));
}

}  // namespace
}  // namespace praxle::agent
