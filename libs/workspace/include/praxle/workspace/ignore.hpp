#pragma once
// Git's ignore rules: the pattern syntax of .gitignore files (also used by .ignore files,
// info/exclude and the global excludes file) and Git's wildmatch matching.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace praxle::workspace {

// Git's wildmatch. With `pathname`, "*" and "?" and classes never match "/", and "**" between
// slashes matches any number of folders; without it "/" is an ordinary character.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class IgnoreMatch : std::uint8_t { None, Ignore, Include };

// The compiled patterns of one ignore file, relative to the folder the file applies to.
class IgnoreRules {
  public:
    // Compiles the lines of an ignore file: blank lines and comments are skipped, as are lines
    // that are not valid patterns (a trailing lone backslash).
    static IgnoreRules parse(std::string_view content);

    bool empty() const { return patterns_.empty(); }

    // Decides for a path relative to the rules' folder ("a/b/c.txt"; "/" separated): the last
    // pattern that matches decides. Folder-only patterns are skipped for non-folders.
    IgnoreMatch match(std::string_view relative_path, bool is_dir) const;

  private:
    enum class Shape : std::uint8_t { Literal, EndsWith, Wild };
    struct Pattern {
        std::string text;  // the pattern to match; for EndsWith the literal suffix
        Shape shape;
        bool negated;
        bool dir_only;
        bool basename;  // no slash: matches the last component at any depth
    };
    std::vector<Pattern> patterns_;
};

}  // namespace praxle::workspace
