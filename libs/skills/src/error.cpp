#include "praxle/skills/error.hpp"

#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/os_error.hpp"

namespace praxle::skills {

SkillError SkillError::io(const std::filesystem::path& path, const std::error_code& error) {
    return io(path, error.value());
}

SkillError SkillError::io(const std::filesystem::path& path, int error_number) {
    return {SkillErrorKind::Io, path_text(path) + ": " + platform::os_error_text(error_number)};
}

SkillError SkillError::not_utf8(const std::filesystem::path& path) {
    return {SkillErrorKind::Io, path_text(path) + ": stream did not contain valid UTF-8"};
}

std::string SkillError::display() const {
    switch (kind) {
        case SkillErrorKind::Invalid:
        case SkillErrorKind::Io:
            return text;
        case SkillErrorKind::AlreadyInstalled:
            return "a skill pack named " + debug_quote(text) + " is already installed";
        case SkillErrorKind::NoSuchPack:
            return "no skill pack named " + debug_quote(text);
        case SkillErrorKind::NoSuchSkill:
            return "no skill with id " + debug_quote(text);
        case SkillErrorKind::Git:
            return "git failed: " + text;
    }
    return text;
}

CommandError convert_skill_error(const SkillError& error) {
    ErrorCode code = ErrorCode::Internal;
    switch (error.kind) {
        case SkillErrorKind::Invalid:
        case SkillErrorKind::AlreadyInstalled:
            code = ErrorCode::InvalidInput;
            break;
        case SkillErrorKind::NoSuchPack:
        case SkillErrorKind::NoSuchSkill:
            code = ErrorCode::NotFound;
            break;
        case SkillErrorKind::Git:
        case SkillErrorKind::Io:
            code = ErrorCode::Internal;
            break;
    }
    return CommandError{code, error.display()};
}

SkillError invalid_name(std::string_view name) {
    return SkillError::invalid("invalid name " + debug_quote(name));
}

std::string path_text(const std::filesystem::path& path) {
    return to_utf8_lossy(path.native());
}

}  // namespace praxle::skills
