// The test runs of node, bun, deno, pytest and unittest that may run without asking.

#include <algorithm>
#include <array>
#include <vector>

#include "praxle/agent/safe_commands.hpp"
#include "praxle/base/text.hpp"
#include "safe_commands_detail.hpp"

namespace praxle::agent {

namespace {

using safe_detail::is_plain_word;
using safe_detail::listed;
using safe_detail::NameList;

bool has_glob(std::string_view text) {
    return text.find_first_of("[{*?") != std::string_view::npos;
}

constexpr NameList<10> kCodeLoadingOptions{
    "-e",       "-p",       "-r",        "--eval",    "--print",
    "--import", "--loader", "--require", "--preload", "--experimental-loader"};

constexpr NameList<6> kNodeExtensions{"js", "ts", "mjs", "cjs", "mts", "cts"};
constexpr NameList<8> kBunExtensions{"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};

// The name split at its last '.'; none when it has no '.'.
struct StemAndExtension {
    std::string_view stem;
    std::string extension;  // ASCII lower case
};
std::optional<StemAndExtension> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    return StemAndExtension{name.substr(0, dot), ascii_lower(name.substr(dot + 1))};
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
    return std::ranges::any_of(endings, [&](std::string_view end) { return text.ends_with(end); });
}

// node --test's file: a script whose stem ends in ".test", "-test" or "_test", or "test.js",
// "test.mjs", "test.cjs"; inside the workspace.
bool is_node_test_file(std::string_view arg) {
    if (!is_plain_word(arg) || arg.empty() || is_code_loading_arg(arg) ||
        !is_plain_relative_path(arg))
        return false;
    const auto name = file_name_without_glob(arg);
    if (!name)
        return false;
    const auto split = split_extension(*name);
    if (!split || split->extension.empty() || !listed(kNodeExtensions, split->extension))
        return false;
    if (ends_with_any(split->stem, {".test", "-test", "_test"}))
        return true;
    return split->stem == "test" &&
           (split->extension == "js" || split->extension == "mjs" || split->extension == "cjs");
}

// bun test's path: a file whose stem is at least 5 bytes and ends in ".test", "_test", ".spec"
// or "_spec"; inside the workspace.
bool is_bun_test_path(std::string_view word) {
    if (!is_plain_relative_path(word))
        return false;
    const auto name = file_name_without_glob(word);
    if (!name)
        return false;
    const auto split = split_extension(*name);
    return split && split->stem.size() >= 5 &&
           ends_with_any(split->stem, {".test", "_test", ".spec", "_spec"});
}

constexpr NameList<4> kBunFlags{"--bail", "--only", "--todo", "--coverage"};
constexpr NameList<4> kBunValueOptions{"-t", "--timeout", "--rerun-each", "--test-name-pattern"};

constexpr NameList<10> kDenoFlags{"-q",          "--doc",        "--quiet",    "--reload",
                                  "--no-run",    "--shuffle",    "--no-check", "--parallel",
                                  "--fail-fast", "--trace-leaks"};
constexpr NameList<1> kDenoValueOptions{"--filter"};

constexpr NameList<23> kPytestFlags{"-q",
                                    "-v",
                                    "-x",
                                    "-s",
                                    "-l",
                                    "--lf",
                                    "--ff",
                                    "--nf",
                                    "--co",
                                    "--quiet",
                                    "--verbose",
                                    "--exitfirst",
                                    "--new-first",
                                    "--no-header",
                                    "--showlocals",
                                    "--no-summary",
                                    "--full-trace",
                                    "--last-failed",
                                    "--failed-first",
                                    "--collect-only",
                                    "--strict-config",
                                    "--strict-markers",
                                    "--disable-warnings"};
constexpr NameList<9> kPytestValueOptions{"-k",      "-m",        "-r",        "-n",         "--tb",
                                          "--color", "--maxfail", "--capture", "--durations"};

// A cluster of pytest's own short flags ("-vvx"), or a short value option with its value glued
// on ("-kslow", "-rA"), both read as one known flag.
bool is_pytest_cluster(std::string_view arg) {
    if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-')
        return false;
    const std::string_view letters = arg.substr(1);
    if (letters[0] == 'k' || letters[0] == 'm' || letters[0] == 'r')
        return true;
    return std::ranges::all_of(
        letters, [](char c) { return c == 'l' || c == 'q' || c == 's' || c == 'v' || c == 'x'; });
}

bool is_pytest_path(std::string_view word) {
    const std::string_view path = word.substr(0, word.find("::"));
    if (!is_plain_relative_path(path))
        return false;
    const auto name = file_name_without_glob(path);
    if (!name)
        return !has_glob(path);
    const auto split = split_extension(*name);
    if (!split || split->extension != "py")
        return true;
    return split->stem.size() >= 5 &&
           (split->stem.starts_with("test_") || split->stem.ends_with("_test"));
}

constexpr NameList<11> kUnittestFlags{"-v",       "-q",        "-f",        "-c",
                                      "-b",       "--quiet",   "--catch",   "--buffer",
                                      "--locals", "--verbose", "--failfast"};
constexpr NameList<2> kUnittestValueOptions{"-k", "--durations"};

// One part of a unittest name: longer than 3 bytes and starting or ending in "test", or longer
// than 4 and ending in "tests".
bool is_test_name_part(std::string_view part) {
    const std::string lowered = ascii_lower(part);
    if (lowered.size() <= 3)
        return false;
    return lowered.starts_with("test") || lowered.ends_with("test") ||
           (lowered.size() > 4 && lowered.ends_with("tests"));
}

bool all_parts(std::string_view text, std::string_view separators, bool (*test)(std::string_view)) {
    std::size_t start = 0;
    while (true) {
        const auto end = text.find_first_of(separators, start);
        if (!test(text.substr(start, end == std::string_view::npos ? end : end - start)))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool is_unittest_name(std::string_view word) {
    if (word.ends_with(".py")) {
        const std::string_view path = word.substr(0, word.size() - 3);
        return is_plain_relative_path(path) && all_parts(path, "/\\", is_test_name_part);
    }
    return all_parts(word, ".", is_test_name_part);
}

// unittest discover: options with checked values, then at most three plain words (start folder,
// pattern, top folder).
bool is_safe_unittest_discover(Args args) {
    std::size_t words = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (is_plain_word(arg)) {
            ++words;
            const bool ok =
                words == 2 ? is_test_module_name(arg) : words <= 3 && is_plain_relative_path(arg);
            if (!ok)
                return false;
            continue;
        }
        // A long option carries its value after '='; a short one is never split.
        const bool is_long = arg.starts_with("--");
        const auto eq = is_long ? arg.find('=') : std::string_view::npos;
        const std::string_view name = arg.substr(0, eq);
        if (listed(kUnittestFlags, name))
            continue;
        const bool folder = name == "-s" || name == "--start-directory" || name == "-t" ||
                            name == "--top-level-directory";
        const bool pattern = name == "-p" || name == "--pattern";
        if (!folder && !pattern && name != "-k")
            return false;
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        if (pattern) {
            if (!value || !is_test_module_name(*value))
                return false;
        } else if (value) {
            if (value->starts_with('-') || (folder && !is_plain_relative_path(*value)))
                return false;
        }
    }
    return true;
}

}  // namespace

bool is_code_loading_arg(std::string_view text) {
    return listed(kCodeLoadingOptions, text.substr(0, text.find('='))) || has_data_url_part(text);
}

bool has_data_url_part(std::string_view text) {
    for (std::size_t start = 0;;) {
        if (ascii_istarts_with(text.substr(start), "data:"))
            return true;
        const auto eq = text.find('=', start);
        if (eq == std::string_view::npos)
            return false;
        start = eq + 1;
    }
}

std::optional<std::string_view> file_name_without_glob(std::string_view text) {
    if (has_glob(text))
        return std::nullopt;
    const auto cut = text.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (name.empty())
        return std::nullopt;
    return name;
}

bool is_plain_relative_path(std::string_view text) {
    if (text.starts_with('/') || text.starts_with('\\') || text.starts_with('~') ||
        text.find(':') != std::string_view::npos)
        return false;
    return all_parts(text, "/\\", [](std::string_view part) { return part != ".."; });
}

bool is_test_module_name(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    return lowered.starts_with("test") || lowered.ends_with("test.py") ||
           lowered.ends_with("tests.py");
}

bool args_start_with(Args args, std::string_view first, std::string_view second) {
    return args.size() >= 2 && args[0] == first && args[1] == second;
}

bool is_safe_node_test(Args args) {
    if (args.empty())
        return false;
    if (args[0] == "--test")
        return std::ranges::all_of(args.subspan(1), is_node_test_file);
    if (args.size() == 2 && (args[0] == "-c" || args[0] == "--check")) {
        const std::string_view file = args[1];
        return is_plain_word(file) && !is_code_loading_arg(file) && is_plain_relative_path(file);
    }
    return false;
}

bool is_safe_js_test_run(Args rest) {
    // Every option whose name starts with "--bail" is the flag ("--bail=2", "--bailout").
    std::vector<std::string> read(rest.begin(), rest.end());
    for (auto& arg : read) {
        if (arg.starts_with("--bail"))
            arg = "--bail";
    }
    return walk_options(read, {kBunFlags, kBunValueOptions}, [](std::string_view word) {
        if (is_code_loading_arg(word))
            return false;
        if (word.find_first_of("/\\") != std::string_view::npos || word.starts_with('.'))
            return is_bun_test_path(word);
        if (const auto split = split_extension(word);
            split && listed(kBunExtensions, split->extension))
            return is_bun_test_path(word);
        return !has_glob(word);  // a test-name filter
    });
}

bool is_safe_deno_test(Args rest) {
    if (std::ranges::any_of(rest, [](std::string_view arg) {
            return arg.find("://") != std::string_view::npos || is_code_loading_arg(arg);
        }))
        return false;
    return walk_options(rest, {kDenoFlags, kDenoValueOptions}, [](std::string_view word) {
        return word.find(':') == std::string_view::npos && is_plain_relative_path(word);
    });
}

bool is_safe_pytest(Args args) {
    // pytest reads the arguments of an "@file" wherever it stands, an option's value included.
    if (std::ranges::any_of(args, [](std::string_view arg) { return arg.starts_with('@'); }))
        return false;
    std::vector<std::string> read(args.begin(), args.end());
    for (auto& arg : read) {
        if (is_pytest_cluster(arg))
            arg = "-q";
    }
    return walk_options(read, {kPytestFlags, kPytestValueOptions}, is_pytest_path);
}

bool is_safe_unittest(Args rest) {
    if (!rest.empty() && rest[0] == "discover")
        return is_safe_unittest_discover(rest.subspan(1));
    return walk_options(rest, {kUnittestFlags, kUnittestValueOptions}, is_unittest_name);
}

}  // namespace praxle::agent
