#pragma once
// Whether a Git command the model runs could print the contents of files that may hold secrets.
// Every Git run of the program's own work keeps such files out of diffs through the generated
// attributes file, but a repository's own .gitattributes can turn that off again; in auto mode a
// Git command that prints file contents waits for the user when that cannot be ruled out.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace praxle::agent {

// git log, diff and show, and git status with arguments: the program's file stem is "git" in any
// letter case ("GIT.EXE" and a path ending in git count).
bool git_shows_file_contents(std::string_view program, std::span<const std::string> args);

// True when a secret file's contents may show in Git output in the repository the command runs
// in, or when that cannot be ruled out (every failure of Git counts so, apart from a folder that is
// in no repository). `root` is the workspace root; `cwd` the command's working folder: when it lies
// in a repository nested under the root, that repository is checked, else the root's. Blocking:
// up to five Git runs; the rev-parse in `cwd` and the attribute query each get `limit`.
bool secret_diffs_may_show(const std::filesystem::path& root, const std::filesystem::path& cwd,
                           std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace praxle::agent
