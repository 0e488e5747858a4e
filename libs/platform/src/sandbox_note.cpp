// Whether a sandboxed run's output shows the sandbox at work, and the line that says so.

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "praxle/platform/sandbox.hpp"
#include "sandbox_run.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;

// The system's texts for EACCES, EPERM and EROFS.
constexpr std::array<std::string_view, 3> kDenials = {
    "Permission denied", "Operation not permitted", "Read-only file system"};
// ENOENT's: what a run reports for a place the sandbox left out.
constexpr std::array<std::string_view, 2> kMissing = {"No such file or directory",
                                                      "Directory nonexistent"};

bool is_quote_or_space(char c) {
    return c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '`' || c == '=' || c == '(' ||
           c == ')' || c == '[' || c == ']' || c == ',' || c == ';';
}

// The words of a text that look like paths, without the punctuation around them.
std::vector<std::string_view> path_words(std::string_view text, bool bare_names) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_quote_or_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_quote_or_space(text[i]))
            ++i;
        std::string_view word = text.substr(start, i - start);
        while (!word.empty() && (word.back() == ':' || word.back() == '.'))
            word.remove_suffix(1);
        if (!word.empty() && (bare_names || word.find('/') != std::string_view::npos))
            words.push_back(word);
    }
    return words;
}

// The absolute, normalised form of a word, read from `cwd`; "~/" is the home folder.
std::optional<fs::path> resolve(std::string_view word, const SandboxFacts& facts) {
    if (word == "~" || word.starts_with("~/")) {
        if (!facts.home)
            return std::nullopt;
        return (*facts.home / std::string(word.substr(std::min<std::size_t>(2, word.size()))))
            .lexically_normal();
    }
    fs::path path(word);
    if (path.is_relative())
        path = facts.cwd / path;
    return path.lexically_normal();
}

// Where a path leads through the links that exist now; the path itself when nothing does.
fs::path followed(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    return error ? path : real;
}

bool under_hidden(const fs::path& path, const SandboxFacts& facts) {
    return std::any_of(facts.hidden.begin(), facts.hidden.end(),
                       [&](const fs::path& h) { return is_under(path, h.lexically_normal()); });
}

bool names_hidden(std::string_view word, const SandboxFacts& facts) {
    std::optional<fs::path> path = resolve(word, facts);
    return path && (under_hidden(*path, facts) || under_hidden(followed(*path), facts));
}

bool outside_root(const fs::path& path, const fs::path& root) {
    return !is_under(path, root) || !is_under(followed(path), root);
}

// Whether a path that a run found missing (or the folder it would be made in) exists here,
// where the run could not see it.
bool kept_out(const fs::path& path, const SandboxFacts& facts) {
    if (facts.visible.empty())
        return false;
    struct stat st {};
    fs::path here = path;
    if (::lstat(here.c_str(), &st) != 0) {
        here = path.parent_path();
        if (here == path || ::lstat(here.c_str(), &st) != 0)
            return false;
    }
    fs::path real = followed(here);
    return std::none_of(facts.visible.begin(), facts.visible.end(),
                        [&](const fs::path& place) { return is_under(real, place); });
}

}  // namespace

bool run_hit_sandbox(std::string_view output, const std::vector<std::string>& args,
                     const SandboxFacts& facts) {
    for (const std::string& arg : args) {
        if (names_hidden(arg, facts))
            return true;
        for (std::string_view word : path_words(arg, true)) {
            if (names_hidden(word, facts))
                return true;
        }
    }
    fs::path root = facts.workspace_root.lexically_normal();
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = std::min(output.find('\n', start), output.size());
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        bool denied = std::any_of(kDenials.begin(), kDenials.end(), [&](std::string_view d) {
            return line.find(d) != std::string_view::npos;
        });
        bool missing = std::any_of(kMissing.begin(), kMissing.end(), [&](std::string_view m) {
            return line.find(m) != std::string_view::npos;
        });
        for (std::string_view word : path_words(line, false)) {
            if (names_hidden(word, facts))
                return true;
            std::optional<fs::path> path = resolve(word, facts);
            if (denied && (!path || outside_root(*path, root)))
                return true;
            if (missing && path && kept_out(*path, facts))
                return true;
        }
    }
    return false;
}

std::string append_sandbox_note(std::string result) {
    if (!result.empty() && result.back() != '\n')
        result += '\n';
    result += kSandboxNote;
    return result;
}

}  // namespace praxle::platform
