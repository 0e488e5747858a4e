// Fuzzes the search of a file's lines: plain text (full lower-case forms) and regular
// expressions, against a reference that reads the file line by line.
//
// An input is a mode byte, then the query, a NUL byte and the file's bytes (any bytes but NUL:
// invalid UTF-8, CR LF and lone CR line ends, non-BMP characters, combining marks, U+0130 and
// final sigma all reach it). The file is written into a folder of its own and searched on one
// thread; the lines found must be the lines the reference finds:
//   plain text: the line's lower_full form (invalid UTF-8 read as U+FFFD) holds the query's,
//   trimmed; lines end at LF, and a CR before the LF belongs to the line ending;
//   an expression: RE2, case-insensitive, with \w, \d, \s, \b and \B made Unicode-aware, over
//   each line of the text as valid UTF-8 with CR LF read as LF.
// An expression the reference cannot compile must be refused, and one it can must be accepted.
//
// With the mode's second bit the query is instead a needle for FoldedNeedle alone, in its
// lower_full form or (third bit) its case-class form, looked for in the text without any file:
// the lines next_line finds and what found_in says of the whole text must be the reference's.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "folded_needle.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/search.hpp"
#include "search_threads.hpp"
#include "unicode_pattern.hpp"

namespace {

namespace fs = std::filesystem;
using namespace praxle;
using namespace praxle::workspace;

fs::path g_root;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "search_fuzz: %s\n", what);
    std::abort();
}

void remove_root() {
    std::error_code ec;
    if (!g_root.empty())
        fs::remove_all(g_root, ec);
}

// The lines of the text, each without its LF (and, for plain text, the CR before it).
std::vector<std::string> lines_of(std::string_view text, bool drop_cr) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (drop_cr && ended && line.ends_with('\r'))
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The line starts of the text where the needle's folded form is in the line's folded form.
void check_needle(std::string_view query, std::string_view text, CaseFolding folding) {
    auto fold = [&](std::string_view part) {
        const std::string valid = to_utf8_lossy(part);
        return folding == CaseFolding::LowerFull ? lower_full(valid) : case_class_form(valid);
    };
    const std::string needle = fold(query);
    if (needle.empty())
        return;
    const FoldedNeedle folded(needle, folding);
    if (folded.found_in(text) != (fold(text).find(needle) != std::string::npos))
        finding("found_in differs from the reference on a whole text");
    std::vector<std::size_t> want;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > start && text[end - 1] == '\r')
            --end;
        if (fold(text.substr(start, end - start)).find(needle) != std::string::npos)
            want.push_back(start);
        start = next;
    }
    std::vector<std::size_t> got;
    for (auto line = folded.next_line(text, 0); line; line = folded.next_line(text, line->next)) {
        if (line->start > line->end || line->end > text.size() || line->next <= line->start)
            finding("next_line gave a line outside the text");
        got.push_back(line->start);
        if (line->next >= text.size())
            break;
    }
    if (got != want)
        finding("next_line found other lines than the reference");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "praxle-search-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    g_root = fs::canonical(pattern);
    std::atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    const bool regex = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos)
        return 0;
    const std::string query(rest.substr(0, nul));
    if ((data[0] & 2) != 0) {
        check_needle(query, rest.substr(nul + 1),
                     (data[0] & 4) != 0 ? CaseFolding::CaseClass : CaseFolding::LowerFull);
        return 0;
    }
    std::string file(rest.substr(nul + 1));
    std::replace(file.begin(), file.end(), '\0', '\x01');  // a NUL makes it a binary file
    std::size_t line_feeds = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\n' && ++line_feeds == 150) {
            file.resize(i + 1);  // within one result page
            break;
        }
    }
    std::ofstream(g_root / "notes.txt", std::ios::binary | std::ios::trunc) << file;

    std::string_view text = file;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::set<std::uint32_t> want;
    bool refused = false;
    if (!regex) {
        const std::string needle = lower_full(trim_white_space(query));
        std::uint32_t number = 0;
        for (const std::string& line : lines_of(text, true)) {
            ++number;
            if (!needle.empty() &&
                lower_full(to_utf8_lossy(line)).find(needle) != std::string::npos)
                want.insert(number);
        }
    } else if (!query.empty()) {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(false);
        const RE2 re(unicode_aware_pattern(query), options);
        refused = !re.ok();
        std::uint32_t number = 0;
        const std::string repaired = to_utf8_lossy(text);
        for (const std::string& line : lines_of(repaired, true)) {
            ++number;
            if (re.ok() && RE2::PartialMatch(line, re))
                want.insert(number);
        }
    }

    SearchQuery search{.query = query, .regex = regex};
    auto result = search_workspace_threads(g_root, search, 1);
    if (!result) {
        if (!refused)
            finding("the search refused a query the reference takes");
        return 0;
    }
    if (refused)
        finding("the search took an expression the reference cannot compile");
    std::set<std::uint32_t> got;
    for (const SearchMatch& match : result->matches) {
        if (match.line)
            got.insert(*match.line);
    }
    if (got != want)
        finding("the search found other lines than the reference");
    return 0;
}
