#include "praxle/workspace/glob.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <optional>

namespace praxle::workspace {
namespace {

std::string fault(std::string_view glob, std::string_view description) {
    return fmt::format("error parsing glob '{}': {}", glob, description);
}

void append_literal(std::string& out, std::string_view text) {
    out += RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

// Appends a class member to an RE2 class: characters with a meaning inside classes escaped.
void append_class_char(std::string& out, std::string_view ch) {
    if (ch.size() == 1 &&
        (ch[0] == '\\' || ch[0] == ']' || ch[0] == '[' || ch[0] == '^' || ch[0] == '-')) {
        out.push_back('\\');
    }
    out.append(ch);
}

// The whole UTF-8 character starting at `at`.
std::string_view char_at(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        ++end;
    return text.substr(at, end - at);
}

// Appends the pattern for the run of stars at `i`, which ends past it and past the slash of
// "**/".
void append_stars(std::string_view glob, std::size_t& i, std::string& out) {
    const std::size_t start = i;
    while (i < glob.size() && glob[i] == '*')
        ++i;
    const bool doubled = i - start > 1;
    const bool after_slash = start == 0 || glob[start - 1] == '/';
    if (doubled && after_slash && i < glob.size() && glob[i] == '/') {
        out += "(?:.*/)?";  // "**/": any number of folders, none included
        ++i;
    } else {
        out += ".*";
    }
}

// Appends the RE2 class for the bracket class at `i`, which ends past its ']'; the fault's
// description when it is unclosed or holds a backwards range.
std::optional<std::string> append_class(std::string_view glob, std::size_t& i, std::string& out) {
    std::size_t j = i + 1;
    std::string cls = "[";
    if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
        cls += '^';
        ++j;
    }
    bool closed = false;
    bool first = true;
    while (j < glob.size()) {
        if (glob[j] == ']' && !first) {
            closed = true;
            ++j;
            break;
        }
        const std::string_view low = char_at(glob, j);
        j += low.size();
        first = false;
        if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
            const std::string_view high = char_at(glob, j + 1);
            if (high < low && high.size() == low.size())
                return fmt::format("invalid range; '{}' > '{}'", low, high);
            append_class_char(cls, low);
            cls += '-';
            append_class_char(cls, high);
            j += 1 + high.size();
            continue;
        }
        append_class_char(cls, low);
    }
    if (!closed)
        return "unclosed character class; missing ']'";
    out += cls + "]";
    i = j;
    return std::nullopt;
}

// The RE2 pattern a glob stands for, or the fault's description.
Expected<std::string, std::string> glob_pattern(std::string_view glob) {
    std::string out = "(?s)";
    bool in_braces = false;
    std::size_t i = 0;
    while (i < glob.size()) {
        const char c = glob[i];
        if (c == '*') {
            append_stars(glob, i, out);
        } else if (c == '?') {
            out += ".";
            ++i;
        } else if (c == '[') {
            if (auto fault_description = append_class(glob, i, out))
                return unexpected(std::move(*fault_description));
        } else if (c == '{') {
            if (in_braces)
                return unexpected(std::string("nested alternate groups are not allowed"));
            in_braces = true;
            out += "(?:";
            ++i;
        } else if (c == '}' && in_braces) {
            in_braces = false;
            out += ")";
            ++i;
        } else if (c == ',' && in_braces) {
            out += "|";
            ++i;
        } else {
            const std::string_view ch = char_at(glob, i);
            append_literal(out, ch);
            i += ch.size();
        }
    }
    if (in_braces)
        return unexpected(std::string("unclosed alternate group; missing '}'"));
    return out;
}

}  // namespace

Expected<Glob, std::string> Glob::compile(std::string_view glob) {
    auto pattern = glob_pattern(glob);
    if (!pattern)
        return unexpected(fault(glob, pattern.error()));
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);
    auto regex = std::make_unique<RE2>(*pattern, options);
    if (!regex->ok())
        return unexpected(fault(glob, regex->error()));
    return Glob(std::move(*pattern), std::move(regex));
}

Glob::Glob(std::string pattern, std::unique_ptr<re2::RE2> regex)
    : pattern_(std::move(pattern)), regex_(std::move(regex)) {}
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

bool Glob::matches(std::string_view path) const {
    return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *regex_);
}

}  // namespace praxle::workspace
