#pragma once
// Turning one run into a sandboxed one: the private temporary folder, the bwrap command line and
// the environment. Used by run_process.

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>

#include "praxle/base/expected.hpp"
#include "praxle/platform/process.hpp"

namespace praxle::platform {

// Whether `path` is `folder` or lies below it, compared component by component (both absolute
// and normal).
inline bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    // A trailing "/" of the folder gives an empty last component.
    return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

// The run's own folder: the private temporary folder the program sees as TMPDIR and the empty
// file and folder that cover hidden places, watched for opens. Removed with everything in it
// when this goes, unless it was left to someone else.
class SandboxRun {
  public:
    explicit SandboxRun(std::filesystem::path folder);
    ~SandboxRun();
    SandboxRun(const SandboxRun&) = delete;
    SandboxRun& operator=(const SandboxRun&) = delete;

    // Starts watching the covers; without inotify an opened cover just goes unseen.
    void watch_covers(const std::filesystem::path& file, const std::filesystem::path& folder);
    // After the run, once: whether it ran into the sandbox (ProcessResult::sandbox_hit). `args`
    // are the program's own.
    bool hit(const ProcessResult& result, const std::vector<std::string>& args);

    // The folder, made by enter_sandbox.
    const std::filesystem::path& folder() const { return folder_; }
    // Someone else removes the folder (a run's supervisor, once the run has ended).
    void leave_folder() { folder_.clear(); }

    // What the run was allowed, filled by enter_sandbox.
    SandboxFacts facts;

  private:
    bool covers_opened();

    std::filesystem::path folder_;
    std::vector<int> watches_;
};

// Removes `folder` with everything in it, opening up folders a run made unwritable; errors are
// ignored.
void remove_tree(const std::filesystem::path& folder);

// Rewrites `spec` (its sandbox option already taken out) to start bwrap, which starts the helper,
// which starts the program. Fails with sandbox_unavailable when the machine or the places given
// do not allow a sandbox, and with an error number when the run's folder cannot be made.
Expected<std::unique_ptr<SandboxRun>, ProcessError> enter_sandbox(const SandboxSpec& sandbox,
                                                                  ProcessSpec& spec);

}  // namespace praxle::platform
