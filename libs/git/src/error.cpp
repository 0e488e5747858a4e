#include "praxle/git/error.hpp"

namespace praxle::git {

std::string GitError::display() const {
    switch (kind) {
        case GitErrorKind::NotInstalled:
            return "Git is not installed or not on PATH";
        case GitErrorKind::NotRepo:
            return "this folder is not a Git repository";
        case GitErrorKind::Invalid:
        case GitErrorKind::Failed:
            return text;
        case GitErrorKind::OutputTooLarge:
            return "git " + text +
                   " output is too large; ignore or clean up large untracked folders";
    }
    return text;
}

CommandError convert_git_error(const GitError& error) {
    ErrorCode code = ErrorCode::Git;
    if (error.kind == GitErrorKind::NotRepo)
        code = ErrorCode::NotFound;
    else if (error.kind == GitErrorKind::Invalid)
        code = ErrorCode::InvalidInput;
    return CommandError{code, error.display()};
}

}  // namespace praxle::git
