// The ignore rules against Git itself over the ignore fuzzer's seeds: each seed is an ignore
// file, a NUL byte and paths one per line (its first byte says whether the last part of each path
// is a folder). Every path is made in a fresh repository and asked of `git check-ignore`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/ignore.hpp"

namespace praxle::workspace {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> split(std::string_view text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(at, start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A path Git takes as one below the top level: no empty, ".", ".." or ".git" part, and names a
// file system can hold.
bool usable(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    if (path.front() == '/' || path.back() == '/')
        return false;
    for (const std::string& part : split(path, '/')) {
        std::string lower = part;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (part.empty() || part == "." || part == ".." || lower == ".git" || part.size() > 200)
            return false;
    }
    return true;
}

// What the walker decides for a path: ignored when a folder above it is (nothing below an ignored
// folder is looked at), else by its own rules.
bool ignored(const IgnoreRules& rules, const std::string& path, bool is_dir) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (rules.match(std::string_view(path).substr(0, slash), true) == IgnoreMatch::Ignore)
            return true;
    }
    return rules.match(path, is_dir) == IgnoreMatch::Ignore;
}

TEST(IgnoreRules, FuzzSeedsAgreeWithGit) {
    const fs::path seeds = PRAXLE_IGNORE_SEEDS;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(seeds))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    std::size_t asked = 0;
    for (const fs::path& file : files) {
        const std::string seed = read_bytes(file);
        if (seed.empty())
            continue;
        const bool is_dir = (static_cast<unsigned char>(seed[0]) & 2) != 0;
        const std::size_t nul = seed.find('\0', 1);
        if (nul == std::string::npos)
            continue;
        const std::string rules_text = seed.substr(1, nul - 1);
        test_support::TempDir base;
        test_support::IsolatedGitConfig git_config(base.path());
        const fs::path repo = base / "repo";
        fs::create_directories(repo);
        const auto quoted = test_support::shell_quote(repo.string());
        ASSERT_EQ(test_support::run_command("git -C " + quoted + " init -q").status, 0);
        std::ofstream(repo / ".gitignore", std::ios::binary) << rules_text;

        std::vector<std::string> paths;
        for (const std::string& path : split(std::string_view(seed).substr(nul + 1), '\n')) {
            if (!usable(path) || std::find(paths.begin(), paths.end(), path) != paths.end())
                continue;
            std::error_code ec;
            const fs::path target = repo / path;
            fs::create_directories(is_dir ? target : target.parent_path(), ec);
            if (!ec && !is_dir)
                std::ofstream(target, std::ios::binary).put('x');
            if (ec || !fs::exists(target, ec) || fs::is_directory(target, ec) != is_dir)
                continue;  // another path of the seed took its place
            paths.push_back(path);
        }
        if (paths.empty())
            continue;
        std::string input;
        for (const std::string& path : paths)
            input += path + '\0';
        std::ofstream(base / "paths", std::ios::binary) << input;
        const auto out = test_support::run_command(
            "cd " + quoted + " && git check-ignore --no-index -v -n -z --stdin < " +
            test_support::shell_quote((base / "paths").string()));
        ASSERT_TRUE(out.status == 0 || out.status == 1) << file;
        // source, line, pattern and path for every path asked.
        const std::vector<std::string> fields = [&] {
            std::vector<std::string> all;
            std::size_t start = 0;
            for (std::size_t end; (end = out.out.find('\0', start)) != std::string::npos;
                 start = end + 1)
                all.push_back(out.out.substr(start, end - start));
            return all;
        }();
        ASSERT_EQ(fields.size(), 4 * paths.size()) << file;
        const IgnoreRules rules = IgnoreRules::parse(rules_text);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const bool git_ignores = !fields[4 * i].empty() && !fields[4 * i + 2].starts_with('!');
            EXPECT_EQ(ignored(rules, paths[i], is_dir), git_ignores)
                << "seed " << file.filename() << ": rules " << testing::PrintToString(rules_text)
                << " on " << testing::PrintToString(paths[i]) << (is_dir ? " (a folder)" : "");
            ++asked;
        }
    }
    EXPECT_GT(asked, 0u);
}

}  // namespace
}  // namespace praxle::workspace
