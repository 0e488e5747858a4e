#pragma once
// Globs that narrow a search to some files, translated to RE2. Matching is case-sensitive and
// covers the whole relative path: "*" and "?" also match "/", "**" matches any number of
// folders, "{a,b}" are alternatives, "[...]" and "[!...]" are character classes, and "\" is an
// ordinary character.

#include <memory>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"

namespace re2 {
class RE2;
}

namespace praxle::workspace {

class Glob {
  public:
    // The glob compiled, or a description of its fault that names it.
    static Expected<Glob, std::string> compile(std::string_view glob);

    Glob(Glob&&) noexcept;
    Glob& operator=(Glob&&) noexcept;
    ~Glob();

    bool matches(std::string_view path) const;

    // The regular expression the glob became.
    const std::string& pattern() const { return pattern_; }

  private:
    Glob(std::string pattern, std::unique_ptr<re2::RE2> regex);
    std::string pattern_;
    std::unique_ptr<re2::RE2> regex_;
};

}  // namespace praxle::workspace
