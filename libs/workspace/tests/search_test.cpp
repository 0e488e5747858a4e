#include "praxle/workspace/search.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "praxle/base/text.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/glob.hpp"
#include "praxle/workspace/protection.hpp"
#include "praxle/workspace/walker.hpp"
#include "unicode_pattern.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

class Search : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_); }

    SearchResult search(SearchQuery query) {
        auto result = search_workspace(root_, query);
        EXPECT_TRUE(result) << result.error().display();
        return result.value_or(SearchResult{});
    }

    // "path" for a path match, "path:line" for a line match.
    std::vector<std::string> found(SearchQuery query) {
        std::vector<std::string> out;
        for (const SearchMatch& m : search(std::move(query)).matches) {
            out.push_back(m.line ? m.path + ":" + std::to_string(*m.line) : m.path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    // No global excludes of the machine running the tests.
    test_support::IsolatedGitConfig git_config_{dir_.path()};
    fs::path root_ = dir_ / "ws";
};

using Found = std::vector<std::string>;

TEST_F(Search, PlainTextIgnoresCaseBothWays) {
    write_file(root_ / "src/main.rs", "fn main() {}\n");
    write_file(root_ / "notes.txt", "nothing\nCALL MAIN NOW\n");
    write_file(root_ / "kelvin.txt", "caf\u00E9\n5 \u212A\n");  // KELVIN SIGN lowers to "k"
    write_file(root_ / "dotted.txt", "\u0130stanbul\nistanbul\n");
    write_file(root_ / "greek.txt", "\u039F\u0394\u039F\u03A3\n\u03BF\u03B4\u03BF\u03C2\n");
    EXPECT_EQ(found({.query = " Main "}), (Found{"notes.txt:2", "src/main.rs", "src/main.rs:1"}));
    // A folder's name matches the paths of its files, never the folder.
    EXPECT_EQ(found({.query = "src"}), (Found{"src/main.rs"}));

    // Lower case by the Unicode rules, character by character.
    EXPECT_EQ(found({.query = "5 k"}), (Found{"kelvin.txt:2"}));
    EXPECT_EQ(found({.query = "5 \u212A"}), (Found{"kelvin.txt:2"}));
    // U+0130 lowers to "i" + U+0307: the dotted line holds "stanbul" and "i", not "istanbul".
    EXPECT_EQ(found({.query = "i\u0307stanbul"}), (Found{"dotted.txt:1"}));
    EXPECT_EQ(found({.query = "\u0130STANBUL"}), (Found{"dotted.txt:1"}));
    EXPECT_EQ(found({.query = "istanbul"}), (Found{"dotted.txt:2"}));
    // Capital sigma lowers to "σ", never to final "ς"; "ς" only finds itself.
    EXPECT_EQ(found({.query = "\u03C3"}), (Found{"greek.txt:1"}));
    EXPECT_EQ(found({.query = "\u03C2"}), (Found{"greek.txt:2"}));
    EXPECT_EQ(found({.query = "\u03BF\u03B4\u03BF"}), (Found{"greek.txt:1", "greek.txt:2"}));
}

TEST_F(Search, RegularExpressionsIgnoreCaseByRe2sRules) {
    // The prefilter's strings must not rule out what RE2 matches: "(?i)s" also matches U+017F,
    // "(?i)k" U+212A, and RE2 joins "σ", "Σ" and "ς".
    write_file(root_ / "ascii.txt", "STOP here\nKELVIN\nnothing\n");
    write_file(root_ / "long-s.txt", "\u017Ftop there\n\u212Aelvin\n\u03BF\u03B4\u03BF\u03C2\n");
    write_file(root_ / "none.txt", "no match at all\n");
    EXPECT_EQ(found({.query = "stop\\s+\\w+", .regex = true}),
              (Found{"ascii.txt:1", "long-s.txt:1"}));
    EXPECT_EQ(found({.query = "\u017Ftop", .regex = true}), (Found{"ascii.txt:1", "long-s.txt:1"}));
    EXPECT_EQ(found({.query = "kelvin|absent", .regex = true}),
              (Found{"ascii.txt:2", "long-s.txt:2"}));
    EXPECT_EQ(found({.query = "\u03BF\u03B4\u03BF\u03C3", .regex = true}), (Found{"long-s.txt:3"}));
}

TEST_F(Search, ExpressionClassesAreUnicode) {
    write_file(root_ / "scripts.txt",
               "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC "
               "\u03C3\u03C4\u03BF\u03B9\u03C7\u03B5\u03AF\u03B1\n"               // 1 Greek
               "\u043D\u043E\u0432\u044B\u0439 \u0442\u0435\u043A\u0441\u0442\n"  // 2 Cyrillic
               "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\n"               // 3 Japanese
               "cafe\u0301\n"                     // 4 a combining mark
               "\uFF11\uFF12\uFF13 and \u0663\n"  // 5 full-width and Arabic-Indic digits
               "\u65E5\u672C\u3000\u8A9E\n"       // 6 an ideographic space
               "a\u00A0b\n"                       // 7 a no-break space
               "plain ascii_words 42\n"           // 8
               "back\\w slash\n"                  // 9
               "\u0395\u03BB\u03BB\u03B7-\u03BD\u03B9\u03BA\u03AC\n");  // 10
    auto lines = [&](std::string_view pattern) {
        std::vector<std::uint32_t> out;
        for (const SearchMatch& m :
             search({.query = std::string(pattern), .regex = true}).matches) {
            if (m.line)
                out.push_back(*m.line);
        }
        return out;
    };
    using Lines = std::vector<std::uint32_t>;
    const std::pair<std::string_view, Lines> cases[] = {
        {"\u0395\u03BB\u03BB\u03B7\u03BD\\w+", {1}},
        {"\u0395\u039B\u039B\u0397\u039D\\w+", {1}},  // upper case, ignored
        {"\u043D\u043E\u0432\\w\\w \\w", {2}},
        {"^\\w+\\s\\w+$", {1, 2, 6, 7}},
        {"^\\w+$", {3, 4}},
        {"^\\W+$", {}},
        {"\\d\\d\\d", {5}},
        {"^\\D+$", {1, 2, 3, 4, 6, 7, 9, 10}},
        {"^\\S+$", {3, 4, 10}},
        {"\\s", {1, 2, 5, 6, 7, 8, 9}},
        // Inside classes, negations included.
        {"^[^\\W\\d_]+$", {3, 4}},
        {"^[\\w-]+$", {3, 4, 10}},
        {"a[^\\S\\n]b", {7}},
        {"[\\d]+ and [\\d]", {5}},
        {"^[\\D]+$", {1, 2, 3, 4, 6, 7, 9, 10}},
        {"[\\s-~]\\p{Cyrillic}", {2}},
        // Escaped backslashes and quoted text stay as written.
        {"back\\\\w", {9}},
        {"\\Qback\\w\\E", {9}},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(lines(pattern), expected) << pattern;
}

TEST_F(Search, WordBoundariesUseTheSameWordCharacters) {
    write_file(
        root_ / "words.txt",
        "\u03A4\u03B1 \u03C3\u03C4\u03BF\u03B9\u03C7\u03B5\u03AF\u03B1 \u03C4\u03BF\u03C5\n"  // 1
                                                                                              // Τα
                                                                                              // στοιχεία
                                                                                              // του
        "\u03C5\u03C0\u03BF\u03C3\u03C4\u03BF\u03B9\u03C7\u03B5\u03AF\u03B1\n"  // 2 υποστοιχεία
        "\u043D\u043E\u0432\u044B\u0439 \u0442\u0435\u043A\u0441\u0442, "
        "\u0442\u0435\u043A\u0441\u0442\u043E\u0432\u044B\u0439\n"  // 3 новый текст, текстовый
        "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\n"    // 4 日本語のテキスト
        "(\u03C3\u03C4\u03BF\u03B9\u03C7\u03B5\u03AF\u03BF)\n"  // 5 (στοιχείο)
        "plain ascii_words 42\n"                                // 6
        "na\u00EFve caf\u00E9\n"                                // 7 naïve café
        "a-b\n"                                                 // 8
        "\n");                                                  // 9
    auto lines = [&](std::string_view pattern) {
        std::vector<std::uint32_t> out;
        for (const SearchMatch& m :
             search({.query = std::string(pattern), .regex = true}).matches) {
            if (m.line)
                out.push_back(*m.line);
        }
        return out;
    };
    const std::string stoichei = "\u03C3\u03C4\u03BF\u03B9\u03C7\u03B5\u03AF";  // στοιχεί
    const std::string tekst = "\u0442\u0435\u043A\u0441\u0442";                 // текст
    using Lines = std::vector<std::uint32_t>;
    const std::pair<std::string, Lines> cases[] = {
        // Greek: after a space or "(", not inside a word.
        {"\\b" + stoichei + "\\w*", {1, 5}},
        {"\\B" + stoichei, {2}},
        {stoichei + "\\B", {1, 2, 5}},
        {"\\b" + stoichei + "\\w\\b", {1, 5}},
        {"\\b" + stoichei + "\\w*\\b", {1, 5}},
        {"\\b(?:" + stoichei + ")+\\w?\\b", {1, 5}},
        // Cyrillic: a comma ends a word; a longer word has no boundary there.
        {"\\b" + tekst + "\\b", {3}},
        {"\\b\\w*" + tekst + "\\w*\\b", {3}},
        {"(?P<w>\\b" + tekst + ")\\b", {3}},
        {"(?i)(?s:\\b" + tekst + ")\\b", {3}},
        {tekst + "\\B", {3}},
        {"\\b\u0435\u043A\u0441\u0442", {}},
        // Japanese: kana and kanji are word characters, so only the line's ends are boundaries.
        {"\\b\u65E5\u672C", {4}},
        {"\\b\u30C6\u30AD\u30B9\u30C8", {}},
        {"\u30C6\u30AD\u30B9\u30C8\\b", {4}},
        // ASCII and Latin letters beyond it.
        {"\\bascii_words\\b", {6}},
        {"\\bwords", {}},
        {"\\b42\\b", {6}},
        {"na\\B\u00EFve\\b", {7}},
        {"caf\\w\\b", {7}},
        // Punctuation beside words.
        {"\\(\\b", {5}},
        {"\\b\\)", {5}},
        {"\\b-\\b", {8}},
        {"\\B-", {}},
        // Known on both sides, in groups, or on its own.
        {"\\w\\b\\w", {}},
        {"\\w\\B\\w", {1, 2, 3, 4, 5, 6, 7}},
        {"\\b(" + stoichei + "|" + tekst + ")", {1, 3, 5}},
        {"(\\s|^)\\b" + stoichei, {1}},
        {"\\b", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"\\B", {1, 2, 3, 4, 5, 6, 7, 9}},
        {"^\\B$", {9}},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(lines(pattern), expected) << pattern;
}

TEST_F(Search, BlankAndEmptyQueries) {
    write_file(root_ / "a.txt", "two words\n");
    EXPECT_EQ(search({.query = "  \t"}), SearchResult{});
    EXPECT_EQ(search({.query = "", .regex = true}), SearchResult{});
    EXPECT_EQ(found({.query = " ", .regex = true}), (Found{"a.txt:1"}));
}

TEST_F(Search, ProtectedLargeAndBinaryFilesKeepTheirContentBack) {
    write_file(root_ / ".env", "needle=1\n");
    write_file(root_ / "needle.pem", "needle\n");
    std::string exact(kMaxSearchFileBytes - 7, 'a');
    exact += "needle\n";
    write_file(root_ / "exact.txt", exact);
    write_file(root_ / "over.txt", exact + "x");
    std::string zero_last(8191, 'a');
    zero_last += std::string("\0 needle\n", 9);
    write_file(root_ / "zero-in-probe.txt", zero_last);
    std::string zero_after(8192, 'a');
    zero_after += std::string("\0 needle\n", 9);
    write_file(root_ / "zero-after.txt", zero_after);
    ASSERT_EQ(::mkfifo((root_ / "needle.fifo").c_str(), 0600), 0);

    const SearchResult result = search({.query = "needle"});
    EXPECT_EQ(result.too_large, 1u);
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(found({.query = "needle"}),
              (Found{"exact.txt:1", "needle.fifo", "needle.pem", "zero-after.txt:1"}));
}

TEST_F(Search, OtherNamesOfProtectedFilesKeepTheirContentBack) {
    write_file(root_ / ".env", "needle=1\n");
    write_file(root_ / "deploy/.ssh/id_rsa", "needle key\n");
    write_file(root_ / "plain.txt", "needle plain\n");
    fs::create_hard_link(root_ / ".env", root_ / "notes.txt");
    fs::create_hard_link(root_ / "deploy/.ssh/id_rsa", root_ / "key.txt");
    fs::create_hard_link(root_ / "plain.txt", root_ / "again.txt");
    // Their names still match; their lines are not read.
    EXPECT_EQ(found({.query = "needle"}), (Found{"again.txt:1", "plain.txt:1"}));
    EXPECT_EQ(found({.query = "notes"}), (Found{"notes.txt"}));
}

TEST_F(Search, LinesBomCrLfAndInvalidUtf8) {
    write_file(root_ / "bom.txt",
               "\xEF\xBB\xBF"
               "first line\nsecond\n");
    write_file(root_ / "crlf.txt", "alpha end\r\nbeta end\r\n");
    write_file(root_ / "bad.txt", "caf\xE9 ok\n");
    write_file(root_ / "lone-cr.txt", "one\rtwo end\n");

    const SearchResult bom = search({.query = "^first", .regex = true});
    ASSERT_EQ(bom.matches.size(), 1u);
    EXPECT_EQ(bom.matches[0].text, "first line");
    EXPECT_EQ(found({.query = "end$", .regex = true}),
              (Found{"crlf.txt:1", "crlf.txt:2", "lone-cr.txt:1"}));
    EXPECT_EQ(found({.query = "caf\uFFFD"}), (Found{"bad.txt:1"}));
    EXPECT_EQ(found({.query = "one\rtwo"}), (Found{"lone-cr.txt:1"}));
}

TEST_F(Search, RegularExpressionsStayOnOneLine) {
    write_file(root_ / "a.txt", "a\nb\n\nfoo\n");
    EXPECT_EQ(found({.query = "a\\sb", .regex = true}), Found{});
    EXPECT_EQ(found({.query = "a[^x]b", .regex = true}), Found{});
    EXPECT_EQ(found({.query = "(?s)a.b", .regex = true}), Found{});
    EXPECT_EQ(found({.query = "\\C*b", .regex = true}), (Found{"a.txt:2"}));
    // Empty matches find every line and no line after the last line feed.
    EXPECT_EQ(found({.query = "x*", .regex = true}),
              (Found{"a.txt", "a.txt:1", "a.txt:2", "a.txt:3", "a.txt:4"}));
    EXPECT_EQ(found({.query = "^$", .regex = true}), (Found{"a.txt:3"}));
    // Text anchors mean the line's edges.
    EXPECT_EQ(found({.query = "\\Afoo\\z", .regex = true}), (Found{"a.txt:4"}));
    EXPECT_EQ(found({.query = "(?-m)^foo$", .regex = true}), (Found{"a.txt:4"}));
    EXPECT_EQ(found({.query = "FOO", .regex = true}), (Found{"a.txt:4"}));
    // A file name is matched as one text, line feed included, as a line would be.
    write_file(root_ / "odd\nname.txt", "nothing\n");
    EXPECT_EQ(found({.query = "odd\\sname", .regex = true}), (Found{"odd\nname.txt"}));
    EXPECT_EQ(found({.query = "odd.name", .regex = true}), Found{});
    EXPECT_EQ(found({.query = "^name", .regex = true}), Found{});
}

TEST_F(Search, ContextLines) {
    std::string ten;
    for (int i = 1; i <= 10; ++i)
        ten += (i == 1 || i == 5 ? "  hit " : "line ") + std::to_string(i) + "\n";
    write_file(root_ / "ten.txt", ten);
    auto context_of = [&](std::uint32_t context) {
        std::vector<std::vector<std::uint32_t>> out;
        for (const SearchMatch& m : search({.query = "hit", .context = context}).matches) {
            std::vector<std::uint32_t> lines;
            for (const SearchContextLine& c : m.context)
                lines.push_back(c.line);
            out.push_back(lines);
        }
        return out;
    };
    using L = std::vector<std::vector<std::uint32_t>>;
    EXPECT_EQ(context_of(2), (L{{2, 3}, {3, 4, 6, 7}}));
    EXPECT_EQ(context_of(9), (L{{2, 3, 4, 5, 6}, {1, 2, 3, 4, 6, 7, 8, 9, 10}}));
    EXPECT_EQ(context_of(0), (L{{}, {}}));
    const SearchResult result = search({.query = "hit", .context = 1});
    EXPECT_EQ(result.matches[0].text, "hit 1");
    EXPECT_EQ(result.matches[0].context, (std::vector<SearchContextLine>{{2, "line 2"}}));
}

TEST_F(Search, ResultLimit) {
    write_file(root_ / "a.txt", "hit\nhit\n");
    const SearchResult one = search({.max_results = 1, .query = "hit"});
    EXPECT_EQ(one.matches.size(), 1u);
    EXPECT_TRUE(one.truncated);
    EXPECT_EQ(search({.max_results = 0, .query = "hit"}), one);
    const SearchResult exact = search({.max_results = 2, .query = "hit"});
    EXPECT_EQ(exact.matches.size(), 2u);
    EXPECT_FALSE(exact.truncated);

    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "hit\n";
    write_file(root_ / "a.txt", many);
    EXPECT_EQ(search({.max_results = 500, .query = "hit"}).matches.size(), 200u);
    EXPECT_EQ(search({.query = "hit"}).matches.size(), 200u);
}

TEST_F(Search, Globs) {
    write_file(root_ / "src/main.rs", "hit\n");
    write_file(root_ / "README.md", "hit\n");
    EXPECT_EQ(found({.query = "hit", .glob = "*.rs"}), (Found{"src/main.rs:1"}));
    EXPECT_EQ(found({.query = "hit", .glob = " \t "}), (Found{"README.md:1", "src/main.rs:1"}));
    EXPECT_EQ(found({.query = "hit", .glob = "{*.md,nothing}"}), (Found{"README.md:1"}));
}

TEST_F(Search, UnusableQueriesReadNothing) {
    write_file(root_ / "a.txt", "x\n");
    auto failure = [&](SearchQuery query) {
        auto result = search_workspace(root_, query);
        return result ? std::string("(ok)") : to_command_error(result.error()).message;
    };
    EXPECT_EQ(failure({.query = "(", .regex = true}), "invalid search: missing ): (");
    EXPECT_EQ(failure({.query = "x", .glob = "[ab"}),
              "invalid search: error parsing glob '[ab': unclosed character class; missing ']'");
    EXPECT_EQ(workspace_error_code(WorkspaceErrorKind::InvalidSearch), ErrorCode::InvalidInput);
}

TEST_F(Search, FileCountLimit) {
    // 20,001 files the walk yields; ignored files and folders do not count, glob-rejected ones do.
    write_file(root_ / ".gitignore", "ignored/\n");
    for (int i = 0; i < 50; ++i)
        write_file(root_ / "ignored" / std::to_string(i), "");
    // With the .gitignore itself, exactly 20,000 files.
    for (std::size_t i = 1; i < kMaxSearchFiles; ++i) {
        write_file(root_ / ("d" + std::to_string(i % 100)) / std::to_string(i), "");
    }
    EXPECT_FALSE(search({.query = "nothing", .glob = "*.none"}).truncated);
    write_file(root_ / "one-more", "");
    EXPECT_TRUE(search({.query = "nothing", .glob = "*.none"}).truncated);
}

// The plain-text rules written out directly, with the matcher the search had before it folded
// on the fly: an ASCII file lower-cased whole, in any other file every line decoded, lower-cased
// and searched. Same walk, same caps. One pass serves several queries.
std::vector<SearchResult> search_by_rule(const fs::path& root,
                                         const std::vector<SearchQuery>& queries) {
    struct Run {
        std::string needle;
        std::unique_ptr<RE2> regex;  // an expression: RE2 on each decoded line
        bool matches(std::string_view text, std::string_view lowered) const {
            return regex ? RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *regex)
                         : lowered.find(needle) != std::string::npos;
        }
        SearchResult result;
        std::vector<SearchMatch> paths, lines;
        bool done = false;
        bool full() const { return paths.size() + lines.size() >= kDefaultSearchResults; }
    };
    std::vector<Run> runs;
    for (const SearchQuery& query : queries) {
        Run run;
        if (query.regex) {
            RE2::Options options;
            options.set_case_sensitive(false);
            run.regex = std::make_unique<RE2>(unicode_aware_pattern(query.query), options);
        } else {
            run.needle = lower_full(trim_white_space(query.query));
        }
        runs.push_back(std::move(run));
    }
    auto active = [&] {
        return std::any_of(runs.begin(), runs.end(), [](const Run& r) { return !r.done; });
    };
    std::size_t files = 0;
    WorkspaceWalker walker = build_workspace_walker(root, root);
    while (const WalkItem* item = walker.next()) {
        if (!active())
            break;
        if (item->error != 0 || item->depth == 0 || item->kind == EntryKind::Dir ||
            item->kind == EntryKind::Symlink) {
            continue;
        }
        ++files;
        for (Run& run : runs) {
            if (!run.done && (files > kMaxSearchFiles || run.full())) {
                run.result.truncated = true;
                run.done = true;
            }
        }
        const std::string relative = to_utf8_lossy(item->path.substr(root.native().size() + 1));
        const std::string lowered_path = lower_full(relative);
        for (Run& run : runs) {
            if (!run.done && run.matches(relative, lowered_path))
                run.paths.push_back({.path = relative, .text = relative});
        }
        if (protection_reason(relative) || item->kind != EntryKind::File)
            continue;
        std::error_code error;
        if (fs::file_size(item->path, error) > kMaxSearchFileBytes) {
            for (Run& run : runs)
                run.result.too_large += run.done ? 0 : 1;
            continue;
        }
        const std::string bytes = test_support::read_file(item->path);
        if (has_zero_in_probe(bytes))
            continue;
        const std::string text = to_utf8_lossy(strip_bom(bytes));
        const bool ascii = std::all_of(text.begin(), text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::string ascii_lowered = ascii ? ascii_lower(text) : std::string();
        std::vector<bool> left_file(runs.size(), false);
        std::uint32_t number = 0;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            const std::size_t next = end + 1;
            if (end < text.size() && end > start && text[end - 1] == '\r')
                --end;
            ++number;
            const std::string_view line(text.data() + start, end - start);
            const std::string lowered_line = ascii ? std::string() : lower_full(line);
            const std::string_view lowered =
                ascii ? std::string_view(ascii_lowered).substr(start, end - start) : lowered_line;
            for (std::size_t r = 0; r < runs.size(); ++r) {
                Run& run = runs[r];
                if (run.done || left_file[r] || !run.matches(line, lowered))
                    continue;
                if (run.full()) {
                    run.result.truncated = true;
                    left_file[r] = true;
                    continue;
                }
                run.lines.push_back({.path = relative,
                                     .line = number,
                                     .text = std::string(take_chars(trim_white_space(line), 200))});
            }
            start = next;
        }
        for (std::size_t r = 0; r < runs.size(); ++r)
            runs[r].done = runs[r].done || left_file[r];
    }
    std::vector<SearchResult> results;
    for (Run& run : runs) {
        run.result.matches = std::move(run.paths);
        run.result.matches.insert(run.result.matches.end(), run.lines.begin(), run.lines.end());
        results.push_back(std::move(run.result));
    }
    return results;
}

// The system's header and library folders, which the benchmarks copy, searched in place (the
// search only reads): the results equal the direct rule's, caps included.
TEST(SearchOnSystemFolders, EqualsTheLineByLineRule) {
    // Folders rich in UTF-8 text among mostly ASCII ones, and Python's with its binary files.
    const char* const roots[] = {"/usr/include/unicode", "/usr/include/glib-2.0",
                                 "/usr/include/gtk-4.0", "/usr/include/X11",
                                 "/usr/include/linux",   "/usr/lib/python3"};
    const std::vector<SearchQuery> queries = {
        {.query = "u_strToUpper"},  // rare, ASCII
        {.query = "\u00FC"},        // non-ASCII
        {.query = "\u03C3"},        // sigma, not final sigma
        {.query = "\u0130"},        // lowers to two characters
        {.query = "kelvin"},        // U+212A lowers to "k"
        {.query = "Copyright"},     // stops at 200 matches
        {.query = "u_str\\w+upper", .regex = true},
        {.query = "(\u00FC|\u03C3)\\w", .regex = true},
        {.query = "^\\s*#\\s*define\\s+\\w+_H\\s*$", .regex = true},
        {.query = "\\w+\u00FC\\w*\\s", .regex = true},
        {.query = "[^\\W\\d]+\u03C3[\\s\\d]", .regex = true},
    };
    std::size_t searched = 0;
    for (const char* root : roots) {
        if (!fs::is_directory(root))
            continue;
        ++searched;
        const std::vector<SearchResult> expected = search_by_rule(root, queries);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const auto result = search_workspace(root, queries[i]);
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, expected[i]) << root << " " << queries[i].query;
        }
    }
    if (searched == 0)
        GTEST_SKIP() << "no system folders to search";
}

TEST(SearchJson, PathMatchesCarryANullLine) {
    SearchResult result;
    result.too_large = 2;
    result.matches = {{.path = "a/main.rs", .text = "a/main.rs"},
                      {.path = "b.rs", .line = 3, .text = "main()", .context = {{2, "x"}}}};
    std::string out;
    write_json(result, out);
    EXPECT_EQ(out,
              R"j({"too_large":2,"matches":[{"path":"a/main.rs","line":null,"text":"a/main.rs"},)j"
              R"j({"path":"b.rs","line":3,"text":"main()"}],"truncated":false})j");
}

TEST(Glob, Translation) {
    struct Case {
        const char* glob;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"*.rs", "src/main.rs", true},
        {"*.rs", "main.RS", false},
        {"src/?.rs", "src/a.rs", true},
        {"?", "/", true},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"a/**", "a/b/c", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"{a,b}.txt", "b.txt", true},
        {"{a,b}.txt", "c.txt", false},
        {"[!a]x", "bx", true},
        {"[!a]x", "ax", false},
        {"[a-c]x", "bx", true},
        {"[]]x", "]x", true},
        {"a\\b", "a\\b", true},
        {"a.b", "axb", false},
        {"(a)+", "(a)+", true},
        {"x,y}", "x,y}", true},
        {"*", "a\nb", true},
        {"caf\u00e9?", "caf\u00e9\u00e9", true},
    };
    for (const Case& c : cases) {
        auto glob = Glob::compile(c.glob);
        ASSERT_TRUE(glob) << glob.error();
        EXPECT_EQ(glob->matches(c.path), c.matches) << c.glob << " " << c.path;
    }
    EXPECT_EQ(Glob::compile("{a,{b}}").error(),
              "error parsing glob '{a,{b}}': nested alternate groups are not allowed");
    EXPECT_EQ(Glob::compile("{a").error(),
              "error parsing glob '{a': unclosed alternate group; missing '}'");
    EXPECT_EQ(Glob::compile("[z-a]").error(),
              "error parsing glob '[z-a]': invalid range; 'z' > 'a'");
}

}  // namespace
}  // namespace praxle::workspace
