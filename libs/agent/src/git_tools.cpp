#include "git_tools.hpp"

namespace praxle::agent {

namespace {

ToolError unavailable() {
    return ToolError{ToolErrorKind::Failed, "the Git tools are not available in this build"};
}

}  // namespace

Expected<ToolOutcome, ToolError> execute_git_status(const ToolContext&) {
    return unexpected(unavailable());
}
Expected<ToolOutcome, ToolError> execute_git_diff(const ToolContext&, const GitDiffPayload&) {
    return unexpected(unavailable());
}
Expected<ToolOutcome, ToolError> execute_git_commit(const ToolContext&, const CommitPayload&,
                                                    const StopFlag&) {
    return unexpected(unavailable());
}

}  // namespace praxle::agent
