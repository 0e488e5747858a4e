#include "team/git_restorable.hpp"

#include <sys/stat.h>

#include <system_error>

#include "praxle/base/text.hpp"
#include "praxle/git/repository.hpp"
#include "praxle/git/run.hpp"

namespace praxle::desktop {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> path_parts(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return parts;
}

// Something is there, a link whose target is missing included.
bool exists_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Expected<git::GitOutput, git::GitError> run_in(const fs::path& top, std::vector<std::string> args,
                                               std::vector<std::int32_t> ok_codes) {
    git::GitRequest request;
    request.args = std::move(args);
    request.ok_codes = std::move(ok_codes);
    return git::run_git(top, request);
}

// No when the file is untracked, marked skip-worktree ("S") or assume-unchanged (a lower-case
// tag), or shows in the status at all (changed, untracked or ignored).
Expected<bool, git::GitError> restorable(const fs::path& top, const std::string& path) {
    git::GitOutput listed = TRY(
        run_in(top, {"--literal-pathspecs", "ls-files", "-v", "--error-unmatch", "--", path}, {1}));
    if (listed.stdout.empty())
        return false;
    std::size_t start = 0;
    while (start < listed.stdout.size()) {
        const char tag = listed.stdout[start];
        if (tag == 'S' || (tag >= 'a' && tag <= 'z'))
            return false;
        const std::size_t end = listed.stdout.find('\n', start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    git::GitOutput status = TRY(run_in(
        top, {"--literal-pathspecs", "status", "--porcelain=v2", "--ignored", "--", path}, {}));
    return status.stdout.empty();
}

}  // namespace

std::string disk_case_path(const fs::path& top, std::string_view path) {
    fs::path folder = top;
    std::string out;
    for (const std::string& part : path_parts(path)) {
        const std::string lowered = lower_full(part);
        std::string chosen = part;
        std::size_t matches = 0;
        bool exact = false;
        std::string match;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name == part)
                exact = true;
            if (lower_full(name) == lowered) {
                ++matches;
                match = name;
            }
        }
        if (matches == 1 && !exact)
            chosen = match;
        folder /= chosen;
        if (!out.empty())
            out += '/';
        out += chosen;
    }
    return out;
}

Expected<bool, git::GitError> check_git_restorable(const fs::path& root,
                                                   const std::vector<std::string>& owned_files) {
    const git::RepoRoot repo = TRY(git::open_repository(root));
    for (const std::string& owned : owned_files) {
        TRY(git::check_git_path(owned));
        const std::string repo_path = repo.prefix + owned;
        if (!exists_here(repo.top_level / repo_path))
            continue;
        if (!TRY(restorable(repo.top_level, disk_case_path(repo.top_level, repo_path))))
            return false;
    }
    return true;
}

}  // namespace praxle::desktop
