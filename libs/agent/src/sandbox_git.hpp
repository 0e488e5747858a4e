#pragma once
// Git inside the command sandbox answers as outside and tells no secret.
//
// Outside, git is given the generated secret-attributes file, the user's own settings and the
// repository's index. Inside, the data folder and the home folder are not there and the
// protected files are covered by empty ones, so before a sandboxed run:
// - the attributes file is bound at a fixed path and git is pointed there;
// - the user's identity and a few settings that change what git prints are written to a file
//   of the run's own that git reads as its global configuration;
// - replacement refs and notes are not applied, the repository's `info/` folder is a copy whose
//   attributes end with the secret ones (they outrank every `.gitattributes`), and its `config`
//   is a copy without credentials in addresses or HTTP headers;
// - when the project's repository tracks protected files, git works on a private copy of the
//   index in which those files are marked unchanged, so that the empty covers are neither shown
//   as changes nor make git print the committed content as removed lines (and `git grep` reads
//   them from the index, where the attributes mark them binary).
// After the run, a private index that the run changed (a commit, a checkout) goes back to the
// repository with those marks taken off, unless the repository's index changed meanwhile.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/platform/sandbox.hpp"

namespace praxle::agent {

class SandboxGit {
  public:
    SandboxGit() = default;
    ~SandboxGit();
    SandboxGit(const SandboxGit&) = delete;
    SandboxGit& operator=(const SandboxGit&) = delete;

    // After the run: the private index back into the repository when the run changed it.
    void finish();

  private:
    friend std::unique_ptr<SandboxGit> prepare_sandbox_git(const std::filesystem::path& root,
                                                           platform::SandboxSpec& sandbox,
                                                           std::vector<std::string>& env);

    // Git works on a copy of the index in which the entries under `pathspecs` are marked
    // unchanged; nothing changes when the copy cannot be made or marked.
    void use_private_index(const std::filesystem::path& git_dir,
                           const std::vector<std::string>& pathspecs,
                           platform::SandboxSpec& sandbox, std::vector<std::string>& env);

    std::filesystem::path folder_;
    std::filesystem::path root_;
    std::filesystem::path repository_index_;
    std::filesystem::path private_index_;
    // The paths this run marked unchanged (they were not marked before).
    std::vector<std::string> marked_;
    struct Stamp {
        long long mtime_ns = 0;
        long long size = -1;
        unsigned long long inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp repository_stamp_;
    Stamp private_stamp_;

    static Stamp stamp_of(const std::filesystem::path& path);
};

// What the Git history of a repository holds, from one walk of every commit that its refs,
// reflogs and stashes reach (replacements and notes included, replacements not applied), each
// commit compared with each parent and renames followed, and of its index.
struct GitHistoryFacts {
    // Some commit or the index holds a protected path (a rename's source or target included);
    // also true when git could not answer.
    bool holds_protected = false;
    // Paths that are not protected but once held what a protected path held: the same content,
    // or the source of a rename or copy into such a path.
    std::vector<std::string> earlier_names;
    // Git may run a hook of the repository's or the user's here: a hook folder holding more
    // than git's samples, or hooks named in the configuration (core.hooksPath, hook.*.command).
    bool runs_hooks = false;
};

// The facts of the repository whose work tree is `work_tree`, cached for the process while its
// refs, reflogs, packed refs, index, configuration and hook folder stay as they were.
GitHistoryFacts git_history_facts(const std::filesystem::path& work_tree);

// The git subcommand of `args`, after the global options (and the values of those that take
// one); empty when there is none.
std::string_view git_subcommand(const std::vector<std::string>& args);

// Whether git's arguments name a command that only reads (log, diff, show, status, …): it runs
// no hook and no driver of the repository's.
bool is_read_only_git_command(const std::vector<std::string>& args);

// Prepares a sandboxed run in the project at `root` (the child's environment `env` and the
// sandbox's files and writable places change). Never fails: what cannot be prepared is left
// out, and git inside then answers with less.
std::unique_ptr<SandboxGit> prepare_sandbox_git(const std::filesystem::path& root,
                                                platform::SandboxSpec& sandbox,
                                                std::vector<std::string>& env);

}  // namespace praxle::agent
