#include "praxle/workspace/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "display.hpp"

namespace praxle::workspace {

OsError OsError::from_errno(int code) {
    char buffer[256];
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return OsError{code, fmt::format("{} (os error {})", message, code)};
}

OsError OsError::raised(int code, std::string text) {
    return OsError{code, std::move(text)};
}

bool OsError::is_not_found() const {
    return code == ENOENT || code == ENOTDIR;
}

bool operator==(const OsError& a, const OsError& b) {
    return a.code == b.code && a.text == b.text;
}

WorkspaceError::WorkspaceError(WorkspaceErrorKind kind, std::string text,
                               std::filesystem::path path, std::optional<OsError> os_error)
    : kind_(kind), text_(std::move(text)), path_(std::move(path)), os_error_(std::move(os_error)) {}

WorkspaceError WorkspaceError::does_not_exist(std::filesystem::path path) {
    return {WorkspaceErrorKind::DoesNotExist, {}, std::move(path), std::nullopt};
}
WorkspaceError WorkspaceError::file_not_found(std::string text) {
    return {WorkspaceErrorKind::FileNotFound, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::not_a_folder(std::filesystem::path path) {
    return {WorkspaceErrorKind::NotAFolder, {}, std::move(path), std::nullopt};
}
WorkspaceError WorkspaceError::outside(std::string text) {
    return {WorkspaceErrorKind::Outside, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::invalid_path(std::string text) {
    return {WorkspaceErrorKind::InvalidPath, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::invalid_search(std::string text) {
    return {WorkspaceErrorKind::InvalidSearch, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::protected_path(std::string text) {
    return {WorkspaceErrorKind::Protected, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::conflict(std::string text) {
    return {WorkspaceErrorKind::Conflict, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::partly_applied(std::string text) {
    return {WorkspaceErrorKind::PartlyApplied, std::move(text), {}, std::nullopt};
}
WorkspaceError WorkspaceError::cannot_resolve(std::filesystem::path path, OsError error) {
    return {WorkspaceErrorKind::CannotResolve, {}, std::move(path), std::move(error)};
}

std::string WorkspaceError::display() const {
    switch (kind_) {
        case WorkspaceErrorKind::DoesNotExist:
            return "does not exist: " + display_path(path_);
        case WorkspaceErrorKind::FileNotFound:
            return "file not found: " + text_;
        case WorkspaceErrorKind::NotAFolder:
            return "not a folder: " + display_path(path_);
        case WorkspaceErrorKind::Outside:
            return text_ + " is outside the workspace";
        case WorkspaceErrorKind::InvalidPath:
            return "invalid path: " + text_;
        case WorkspaceErrorKind::InvalidSearch:
            return "invalid search: " + text_;
        case WorkspaceErrorKind::Protected:
            return "protected: " + text_;
        case WorkspaceErrorKind::Conflict:
            return text_;
        case WorkspaceErrorKind::PartlyApplied:
            return "patch partly applied: " + text_;
        case WorkspaceErrorKind::CannotResolve:
            return fmt::format("cannot resolve {}: {}", display_path(path_),
                               os_error_ ? os_error_->text : std::string());
    }
    return text_;
}

ErrorCode workspace_error_code(WorkspaceErrorKind kind) {
    switch (kind) {
        case WorkspaceErrorKind::DoesNotExist:
        case WorkspaceErrorKind::FileNotFound:
            return ErrorCode::NotFound;
        case WorkspaceErrorKind::NotAFolder:
        case WorkspaceErrorKind::Outside:
        case WorkspaceErrorKind::InvalidPath:
        case WorkspaceErrorKind::CannotResolve:
            return ErrorCode::InvalidPath;
        case WorkspaceErrorKind::InvalidSearch:
            return ErrorCode::InvalidInput;
        case WorkspaceErrorKind::Protected:
            return ErrorCode::Protected;
        case WorkspaceErrorKind::Conflict:
            return ErrorCode::Conflict;
        case WorkspaceErrorKind::PartlyApplied:
            return ErrorCode::Internal;
    }
    return ErrorCode::Internal;
}

CommandError to_command_error(const WorkspaceError& error) {
    return CommandError{workspace_error_code(error.kind()), error.display()};
}

}  // namespace praxle::workspace
