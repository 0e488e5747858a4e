#pragma once
// The error of the skills component and its command error.

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "praxle/base/command_error.hpp"

namespace praxle::skills {

enum class SkillErrorKind {
    Invalid,           // the text itself
    AlreadyInstalled,  // "a skill pack named {name} is already installed"
    NoSuchPack,        // "no skill pack named {name}"
    NoSuchSkill,       // "no skill with id {id}"
    Git,               // "git failed: {text}"
    Io,                // "{path}: {error}"
};

struct SkillError {
    SkillErrorKind kind = SkillErrorKind::Invalid;
    // The text, the name or id, or for Io the path and the system's message joined.
    std::string text;

    static SkillError invalid(std::string text) {
        return {SkillErrorKind::Invalid, std::move(text)};
    }
    static SkillError already_installed(std::string name) {
        return {SkillErrorKind::AlreadyInstalled, std::move(name)};
    }
    static SkillError no_such_pack(std::string name) {
        return {SkillErrorKind::NoSuchPack, std::move(name)};
    }
    static SkillError no_such_skill(std::string id) {
        return {SkillErrorKind::NoSuchSkill, std::move(id)};
    }
    static SkillError git(std::string text) { return {SkillErrorKind::Git, std::move(text)}; }
    // "{path}: {strerror} (os error N)".
    static SkillError io(const std::filesystem::path& path, const std::error_code& error);
    static SkillError io(const std::filesystem::path& path, int error_number);
    // A file whose bytes are not UTF-8: "{path}: stream did not contain valid UTF-8".
    static SkillError not_utf8(const std::filesystem::path& path);

    std::string display() const;
    bool operator==(const SkillError&) const = default;
};

inline void PrintTo(const SkillError& error, std::ostream* out) {
    *out << "SkillError{" << static_cast<int>(error.kind) << ", \"" << error.display() << "\"}";
}

// invalid_input for Invalid and AlreadyInstalled, not_found for NoSuchPack and NoSuchSkill,
// internal for Git and Io; the message is the display text.
CommandError convert_skill_error(const SkillError& error);

// "invalid name {quoted name}".
SkillError invalid_name(std::string_view name);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace praxle::skills
