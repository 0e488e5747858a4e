#include "praxle/agent/git_attributes.hpp"

#include <algorithm>
#include <vector>

#include "praxle/agent/confine.hpp"
#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"
#include "praxle/git/secret_attributes.hpp"

namespace praxle::agent {

namespace {

namespace fs = std::filesystem;

// The last component, '/' and '\' both separating, and its stem: the text before the last '.',
// except for a name whose only '.' is its first character and for "..".
std::string_view file_stem(std::string_view program) {
    const auto slash = program.find_last_of("/\\");
    const std::string_view name =
        slash == std::string_view::npos ? program : program.substr(slash + 1);
    if (name == "..")
        return name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::string glob_pathspec(std::string_view magic, std::string_view pattern) {
    std::string out(magic);
    if (!pattern.starts_with("**/"))
        out += "**/";
    out += pattern;
    return out;
}

// A file under `folder` ("" or ending in '/') that each secret pattern matches.
void add_samples(std::string_view folder, std::vector<std::string>& out) {
    for (std::string_view pattern : git::secret_file_patterns) {
        std::string sample(folder);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern.substr(i).starts_with("**/")) {
                i += 2;
                continue;
            }
            sample += pattern[i] == '*' ? 'x' : pattern[i];
        }
        out.push_back(std::move(sample));
    }
}

// The repository to check: the one nested under the root that holds `cwd`, else the root's.
// None when Git failed in a way that leaves the answer open.
std::optional<fs::path> repository_to_check(const fs::path& root, const fs::path& cwd,
                                            std::chrono::seconds limit) {
    std::error_code error;
    const fs::path real_root = fs::weakly_canonical(root, error);
    const fs::path real_cwd = fs::weakly_canonical(cwd, error);
    if (real_cwd == real_root || !is_inside(real_cwd, real_root))
        return root;
    auto output =
        git::run_git(cwd, {.args = {"rev-parse", "--show-toplevel"}, .time_limit = limit});
    if (!output) {
        if (output.error().kind == git::GitErrorKind::Failed &&
            output.error().text.find("not a git repository") != std::string::npos)
            return root;
        return std::nullopt;
    }
    const std::string text = git::output_to_string(std::move(output->stdout));
    const std::vector<std::string_view> lines = git::split_fields(text);
    if (lines.empty() || lines.front().empty())
        return std::nullopt;
    const fs::path top = fs::weakly_canonical(fs::path(std::string(lines.front())), error);
    if (error)
        return std::nullopt;
    return is_inside(top, real_root) ? top : root;
}

}  // namespace

bool git_shows_file_contents(std::string_view program, std::span<const std::string> args) {
    if (!ascii_iequals(file_stem(program), "git") || args.empty())
        return false;
    const std::string_view first = args[0];
    return first == "log" || first == "diff" || first == "show" ||
           (first == "status" && args.size() >= 2);
}

bool secret_diffs_may_show(const fs::path& root, const fs::path& cwd, std::chrono::seconds limit) {
    const auto folder = repository_to_check(root, cwd, limit);
    if (!folder)
        return true;
    const auto repository = git::open_repository(*folder);
    if (!repository)
        return repository.error().kind != git::GitErrorKind::NotRepo;
    const fs::path& top = repository->top_level;

    std::vector<std::string> pathspecs;
    for (std::string_view pattern : git::secret_file_patterns)
        pathspecs.push_back(glob_pathspec(":(glob,icase)", pattern));
    for (std::string_view pattern : git::secret_template_patterns)
        pathspecs.push_back(glob_pathspec(":(exclude,glob,icase)", pattern));
    auto tracked = git::list_tracked_files(top, pathspecs);
    if (!tracked)
        return true;
    const auto attribute_files = git::list_tracked_files(top, {":(glob,icase)**/.gitattributes"});
    if (!attribute_files)
        return true;

    std::vector<std::string> candidates = std::move(*tracked);
    add_samples("", candidates);
    for (const std::string& file : *attribute_files) {
        const auto slash = file.rfind('/');
        if (slash != std::string::npos)
            add_samples(std::string_view(file).substr(0, slash + 1), candidates);
    }
    std::string input;
    for (const std::string& path : candidates) {
        input += path;
        input.push_back('\0');
    }
    auto output = git::run_git(
        top,
        {.args = {"check-attr", "--stdin", "-z", "diff"}, .input = input, .time_limit = limit});
    if (!output || output->truncated)
        return true;
    const std::vector<std::string_view> pieces = split_nul(output->stdout);
    if (pieces.empty())
        return true;  // no answer for the candidates
    if (pieces.size() % 3 != 0)
        return true;
    for (std::size_t i = 2; i < pieces.size(); i += 3) {
        if (pieces[i] != "unset")
            return true;
    }
    return false;
}

}  // namespace praxle::agent
