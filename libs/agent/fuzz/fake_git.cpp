// The fuzzers' stand-in for the real git that the confinement check asks about the objects a git
// command names: confine_fuzz picks how it answers from its mode byte.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "confine_internal.hpp"

namespace fs = std::filesystem;
using praxle::agent::GuardGitAnswer;

unsigned praxle_fuzz_git_mode = 0;

// Stands in for the real git the objects check asks: each question line gets a type and an id
// picked from its text; a listing (no input) holds files protected by their whole path only, by
// their own name, and neither; the settings list that the remote and alias checks ask for holds a
// token in an address rewrite, a shell alias (st) and one of another git command (lg).
GuardGitAnswer praxle::agent::confine_detail::run_guard_git(const fs::path&,
                                                            const std::vector<std::string>& args,
                                                            const std::string& input) {
    switch (praxle_fuzz_git_mode) {
        case 0:
            return {GuardGitAnswer::Kind::NotRepository, {}};
        case 1:
            return {GuardGitAnswer::Kind::Failed, "git failed"};
        case 3:
            return {GuardGitAnswer::Kind::Output, input + " blob\n"};
        default:
            break;
    }
    // The settings of git remote's question and of the aliases: one plain address, one with a
    // token in a rewrite, and two aliases.
    if (std::find(args.begin(), args.end(), "--list") != args.end()) {
        static constexpr char kSettings[] =
            "remote.origin.url\nhttps://example.com/r.git\0"
            "url.https://tok@example.com/.insteadof\nhttps://example.com/\0"
            "alias.st\n!sh -c id\0"
            "alias.lg\nlog -p -a\0";
        return {GuardGitAnswer::Kind::Output, std::string(kSettings, sizeof kSettings - 1)};
    }
    static constexpr char kListing[] = "config\0.env\0src/a.c\0";
    if (input.empty())
        return {GuardGitAnswer::Kind::Output, std::string(kListing, sizeof kListing - 1)};
    static constexpr const char* kAnswers[] = {"commit 1234abcd", "tree 1234abcd", "blob 1234abcd",
                                               "tag 1234abcd",    "x missing",     "x ambiguous"};
    std::string output;
    std::size_t start = 0;
    while (start < input.size()) {
        const auto end = std::min(input.find('\n', start), input.size());
        output += kAnswers[(end - start) % 6];
        output += '\n';
        start = end + 1;
    }
    return {GuardGitAnswer::Kind::Output, output};
}
