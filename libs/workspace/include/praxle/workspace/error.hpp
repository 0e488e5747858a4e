#pragma once
// The one error type of the workspace files: every path rule, read, listing, search, preview and
// patch reports its refusals as a WorkspaceError. Its display text is what users and models see.

#include <filesystem>
#include <optional>
#include <string>

#include "praxle/base/command_error.hpp"

namespace praxle::workspace {

// An operating-system failure: its kind (the errno value) and its text, which is the system's
// message followed by " (os error N)", or a fixed text for a failure the program raised itself.
struct OsError {
    int code = 0;
    std::string text;

    static OsError from_errno(int code);
    static OsError raised(int code, std::string text);

    // The not-found kind of the file operations: the entry or a folder on its way is missing.
    bool is_not_found() const;
};

// The kinds in their fixed order; the order is the index of the code table.
enum class WorkspaceErrorKind {
    DoesNotExist,
    FileNotFound,
    NotAFolder,
    Outside,
    InvalidPath,
    InvalidSearch,
    Protected,
    Conflict,
    PartlyApplied,
    CannotResolve,
};

class WorkspaceError {
  public:
    static WorkspaceError does_not_exist(std::filesystem::path path);
    static WorkspaceError file_not_found(std::string text);
    static WorkspaceError not_a_folder(std::filesystem::path path);
    static WorkspaceError outside(std::string text);
    static WorkspaceError invalid_path(std::string text);
    static WorkspaceError invalid_search(std::string text);
    static WorkspaceError protected_path(std::string text);
    static WorkspaceError conflict(std::string text);
    static WorkspaceError partly_applied(std::string text);
    static WorkspaceError cannot_resolve(std::filesystem::path path, OsError error);

    WorkspaceErrorKind kind() const { return kind_; }
    // The text payload (empty for the path kinds).
    const std::string& text() const { return text_; }
    // The path payload of DoesNotExist, NotAFolder and CannotResolve.
    const std::filesystem::path& path() const { return path_; }
    // The operating-system error of CannotResolve.
    const std::optional<OsError>& os_error() const { return os_error_; }

    // The display text, e.g. "invalid path: src/a:b: file names must not contain a colon".
    std::string display() const;

    friend bool operator==(const WorkspaceError&, const WorkspaceError&) = default;

  private:
    WorkspaceError(WorkspaceErrorKind kind, std::string text, std::filesystem::path path,
                   std::optional<OsError> os_error);

    WorkspaceErrorKind kind_;
    std::string text_;
    std::filesystem::path path_;
    std::optional<OsError> os_error_;
};

bool operator==(const OsError& a, const OsError& b);

// The command error code of each kind.
ErrorCode workspace_error_code(WorkspaceErrorKind kind);

// The command error for a workspace error: its code and its display text.
CommandError to_command_error(const WorkspaceError& error);

}  // namespace praxle::workspace
