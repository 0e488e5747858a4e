#pragma once
// Git fixtures shared by the tests of the Git runner and of the programs that run git: running
// git in a test repository, a recording `git` wrapper, and a hostile repository whose own
// configuration names a program for every way git could start one.
//
// They run the real git with this process's environment: put an IsolatedGitConfig in place first.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace praxle::test_support {

// Runs `git -C repo args...` with this process's environment and returns its standard output;
// a failing git stops the test program with git's message.
std::string git_in(const std::filesystem::path& repo, const std::vector<std::string>& args);

// A new repository with one commit of `files` (path, content) on branch "main".
void make_repository(const std::filesystem::path& repo,
                     const std::map<std::string, std::string>& files = {{"README", "hello\n"}});

// Writes `folder`/git, a wrapper that appends one record per run to `log` and then runs
// `real_git` with the same arguments and environment. Put `folder` first on PATH.
void write_recording_git(const std::filesystem::path& folder, const std::filesystem::path& log,
                         const std::filesystem::path& real_git);

// One run the wrapper recorded: its arguments and its environment.
struct RecordedGitRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
std::vector<RecordedGitRun> read_git_records(const std::filesystem::path& log);

// A repository at `root` whose local configuration (part of it through an include.path file)
// sets filter clean/smudge with `* filter=x` and a process filter for `*.dat`, diff.x.textconv,
// diff.external, merge.x.driver, core.fsmonitor, core.sshCommand, core.askPass,
// credential.helper, core.alternateRefsCommand (with objects borrowed from the bare
// `base`/upstream.git), gpg.program with commit.gpgsign, alias.lfs (with the user-global
// filter.lfs.smudge = "git lfs smudge %f" and `*.bin filter=lfs`), an `ext::` remote with
// protocol.ext.allow=always, uploadpack and receivepack of the remotes "origin" (a file:// URL)
// and "upstream" (a path), both leading to upstream.git, and core.hooksPath. Every one of these
// is a script that creates a file named after it in `markers` ("upload-pack", "receive-pack",
// "merge-driver" …); the hooks create "hook". The remote "plain" leads to upstream.git with git's
// own programs. Branches "main" and "other" both changed a.txt since they parted, other's other
// files differ too, and a.txt is changed in the work tree. Needs GIT_CONFIG_GLOBAL set.
struct HostileRepository {
    std::filesystem::path root;
    std::filesystem::path markers;
    // The names of the markers created so far, sorted.
    std::vector<std::string> markers_present() const;
};
HostileRepository make_hostile_repository(const std::filesystem::path& base);

}  // namespace praxle::test_support
