#pragma once
// The refusals the agent tools build, by kind.

#include <string>

#include "praxle/agent/planner.hpp"

namespace praxle::agent {

inline ToolError failed(std::string message) {
    return ToolError{ToolErrorKind::Failed, std::move(message)};
}
inline ToolError invalid(std::string message) {
    return ToolError{ToolErrorKind::InvalidArguments, std::move(message)};
}
inline ToolError not_allowed(std::string message) {
    return ToolError{ToolErrorKind::NotAllowed, std::move(message)};
}

}  // namespace praxle::agent
