#include "praxle/agent/comment_syntax.hpp"

#include <algorithm>
#include <array>

#include "praxle/base/text.hpp"

namespace praxle::agent {

namespace {

CommentSyntax hash_syntax() {
    CommentSyntax syntax;
    syntax.hash_line = true;
    return syntax;
}

CommentSyntax slash_block_syntax() {
    CommentSyntax syntax;
    syntax.slash_line = true;
    syntax.c_block = true;
    return syntax;
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, word) != words.end();
}

constexpr std::array<std::string_view, 34> kSlashBlock{
    "rs",   "c",      "h",      "cc",    "cpp",   "cxx",  "hpp", "hh",    "hxx",
    "m",    "mm",     "cs",     "java",  "swift", "kt",   "kts", "scala", "dart",
    "php",  "groovy", "gradle", "proto", "scss",  "less", "v",   "sv",    "glsl",
    "wgsl", "jsonc",  "json5",  "sol",   "ino",   "cu",   "d"};

constexpr std::array<std::string_view, 26> kHash{
    "r",    "rb",   "sh",   "pl",   "pm",   "mk",   "tf",    "ex",    "jl",
    "cr",   "zsh",  "yml",  "ps1",  "nix",  "exs",  "nim",   "cfg",   "ini",
    "bash", "fish", "toml", "yaml", "psm1", "conf", "cmake", "coffee"};

}  // namespace

CommentSyntax comment_syntax_for_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string name =
        ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name == "dockerfile" || name.ends_with(".dockerfile")) {
        CommentSyntax syntax = hash_syntax();
        syntax.first_line_markers = {"#syntax=", "#escape=", "#check="};
        return syntax;
    }
    if (name == "makefile" || name == "rakefile" || name == "gemfile" || name == "cmakelists.txt")
        return hash_syntax();
    CommentSyntax unknown;
    unknown.dash_line = DashLine::Unknown;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return unknown;
    const std::string_view ext = std::string_view(name).substr(dot + 1);

    if (ext == "py" || ext == "pyi" || ext == "pyw") {
        CommentSyntax syntax = hash_syntax();
        syntax.triple_quoted = true;
        syntax.first_line_markers = {"coding:", "coding=", "-*-", "vim:", "vi:"};
        return syntax;
    }
    if (ext == "go") {
        CommentSyntax syntax = slash_block_syntax();
        syntax.directive_comments = {"//go:", "//line ", "//export ", "//extern ", "// +build"};
        return syntax;
    }
    if (is_one_of(ext, std::array<std::string_view, 8>{"js", "ts", "jsx", "mjs", "cjs", "tsx",
                                                       "mts", "cts"})) {
        CommentSyntax syntax = slash_block_syntax();
        syntax.directive_comments = {"/// <reference", "/// <amd"};
        syntax.first_line_markers = {"@jsx"};
        return syntax;
    }
    if (ext == "hs" || ext == "elm") {
        CommentSyntax syntax;
        syntax.dash_line = DashLine::Yes;
        syntax.extra_block = std::pair<std::string, std::string>{"{-", "-}"};
        syntax.directive_comments = {"{-#"};
        return syntax;
    }
    if (ext == "lua") {
        CommentSyntax syntax;
        syntax.dash_line = DashLine::Yes;
        syntax.extra_block = std::pair<std::string, std::string>{"--[[", "]]"};
        return syntax;
    }
    if (ext == "sql") {
        CommentSyntax syntax;
        syntax.dash_line = DashLine::Yes;
        syntax.c_block = true;
        syntax.directive_comments = {"/*!", "/*+"};
        return syntax;
    }
    if (ext == "adb" || ext == "ads") {
        CommentSyntax syntax;
        syntax.dash_line = DashLine::Yes;
        return syntax;
    }
    if (ext == "css") {
        CommentSyntax syntax;
        syntax.c_block = true;
        return syntax;
    }
    if (ext == "zig") {
        CommentSyntax syntax;
        syntax.slash_line = true;
        return syntax;
    }
    if (is_one_of(ext, kSlashBlock))
        return slash_block_syntax();
    if (is_one_of(ext, kHash))
        return hash_syntax();
    return unknown;
}

}  // namespace praxle::agent
