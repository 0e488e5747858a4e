// Fuzzes the ignore rules, Git's wildmatch and the search globs.
//
// An input is a mode byte, then an ignore file's text, a NUL byte, and paths one per line. The
// rules decide for every path (as a file and as a folder), every line of the ignore file is
// matched against every path by wildmatch, and the first line is compiled as a glob and matched
// against the paths. Nothing may crash or take long; a rule that is a plain name ignores that
// name in any folder, and a pattern without special characters matches only itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/workspace/glob.hpp"
#include "praxle/workspace/ignore.hpp"

namespace {

using namespace praxle::workspace;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "ignore_fuzz: %s\n", what);
    std::abort();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// No special character, and not the byte-order mark an ignore file may start with.
bool plain(std::string_view text) {
    return !text.empty() && text.find_first_of("*?[]\\!#/ \t\r{},") == std::string_view::npos &&
           !text.starts_with("\xEF\xBB\xBF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view rules_text = rest.substr(0, nul);
    const std::string_view paths_text =
        nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const std::vector<std::string_view> patterns = lines_of(rules_text);
    std::vector<std::string_view> paths = lines_of(paths_text);
    if (paths.size() > 16)
        paths.resize(16);

    const IgnoreRules rules = IgnoreRules::parse(rules_text);
    for (std::string_view path : paths) {
        (void)rules.match(path, false);
        (void)rules.match(path, true);
    }
    for (std::size_t i = 0; i < patterns.size() && i < 16; ++i) {
        for (std::string_view path : paths) {
            (void)wildmatch(patterns[i], path, (mode & 1) != 0);
            if (plain(patterns[i]) &&
                wildmatch(patterns[i], path, (mode & 1) != 0) != (patterns[i] == path))
                finding("a pattern without special characters matched another text");
        }
        if (plain(patterns[i])) {
            const IgnoreRules one = IgnoreRules::parse(patterns[i]);
            const std::string deep = "x/y/" + std::string(patterns[i]);
            if (one.match(patterns[i], false) != IgnoreMatch::Ignore ||
                one.match(deep, (mode & 2) != 0) != IgnoreMatch::Ignore)
                finding("a plain name did not ignore that name");
        }
    }
    if (!patterns.empty()) {
        if (auto glob = Glob::compile(patterns.front())) {
            for (std::string_view path : paths)
                (void)glob->matches(path);
        } else if (glob.error().empty()) {
            finding("a glob refused without a reason");
        }
    }
    return 0;
}
