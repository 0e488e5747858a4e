#pragma once
// The error of the whole Git component and its command error.

#include <ostream>
#include <string>

#include "praxle/base/command_error.hpp"

namespace praxle::git {

enum class GitErrorKind {
    NotInstalled,    // no `git` program was found
    NotRepo,         // the folder is in no repository
    Invalid,         // a request refused before (or instead of) running git
    Failed,          // what git (or starting it) reported
    OutputTooLarge,  // output a caller must parse whole was cut; the text is the subcommand
};

struct GitError {
    GitErrorKind kind = GitErrorKind::Failed;
    std::string text;

    static GitError not_installed() { return {GitErrorKind::NotInstalled, {}}; }
    static GitError not_repo() { return {GitErrorKind::NotRepo, {}}; }
    static GitError invalid(std::string text) { return {GitErrorKind::Invalid, std::move(text)}; }
    static GitError failed(std::string text) { return {GitErrorKind::Failed, std::move(text)}; }
    static GitError output_too_large(std::string what) {
        return {GitErrorKind::OutputTooLarge, std::move(what)};
    }

    // "Git is not installed or not on PATH", "this folder is not a Git repository", the carried
    // text, or "git {what} output is too large; …".
    std::string display() const;
    bool operator==(const GitError&) const = default;
};

// For test output: the kind's number and the display text.
inline void PrintTo(const GitError& error, std::ostream* out) {
    *out << "GitError{" << static_cast<int>(error.kind) << ", \"" << error.display() << "\"}";
}

// The command error of a Git error: its display text with the kind's code (not_found for
// NotRepo, invalid_input for Invalid, git otherwise).
CommandError convert_git_error(const GitError& error);

}  // namespace praxle::git
