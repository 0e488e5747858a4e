#pragma once
// The context a tool call of a reply is planned and run in, built afresh before every call so that
// each call sees what the calls before it left. Reads only; writes nothing and sends nothing.

#include "praxle/agent/planner.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

inline constexpr std::string_view kNoWorkspace = "this chat has no workspace";

// Fails with invalid_input "this chat has no workspace", storage with the storage error's text, or
// the workspace resolution's error unchanged.
Expected<agent::ToolContext, CommandError> build_tool_context(const ReplyRequest& request,
                                                              AppState& state);

}  // namespace praxle::desktop
