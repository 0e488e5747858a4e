#include "praxle/workspace/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace praxle::workspace {
namespace {

TEST(WorkspaceError, DisplayTextsAndCodes) {
    const std::pair<WorkspaceError, CommandError> cases[] = {
        {WorkspaceError::does_not_exist("notes/plan.md"),
         {ErrorCode::NotFound, "does not exist: notes/plan.md"}},
        {WorkspaceError::file_not_found("notes/plan.md"),
         {ErrorCode::NotFound, "file not found: notes/plan.md"}},
        {WorkspaceError::not_a_folder("/w/root"),
         {ErrorCode::InvalidPath, "not a folder: /w/root"}},
        {WorkspaceError::outside("a/../b"),
         {ErrorCode::InvalidPath, "a/../b is outside the workspace"}},
        {WorkspaceError::invalid_path("x: bad"), {ErrorCode::InvalidPath, "invalid path: x: bad"}},
        {WorkspaceError::invalid_search("missing ): ("),
         {ErrorCode::InvalidInput, "invalid search: missing ): ("}},
        {WorkspaceError::protected_path(".env: may contain secrets"),
         {ErrorCode::Protected, "protected: .env: may contain secrets"}},
        {WorkspaceError::conflict("src/a.rs changed on disk since the patch was made"),
         {ErrorCode::Conflict, "src/a.rs changed on disk since the patch was made"}},
        {WorkspaceError::partly_applied("x; already written: a.txt"),
         {ErrorCode::Internal, "patch partly applied: x; already written: a.txt"}},
        {WorkspaceError::cannot_resolve("/w/a", OsError::from_errno(EACCES)),
         {ErrorCode::InvalidPath, "cannot resolve /w/a: Permission denied (os error 13)"}},
        {WorkspaceError::cannot_resolve("/w",
                                        OsError::raised(EEXIST, "too many temporary files exist")),
         {ErrorCode::InvalidPath, "cannot resolve /w: too many temporary files exist"}},
        // Paths that are not valid UTF-8 show U+FFFD.
        {WorkspaceError::does_not_exist("a\xff"), {ErrorCode::NotFound, "does not exist: a\uFFFD"}},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(to_command_error(error), expected);
    }
}

}  // namespace
}  // namespace praxle::workspace
