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
// file that covers hidden files. Removed with everything in it when this goes.
class SandboxRun {
  public:
    explicit SandboxRun(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~SandboxRun();
    SandboxRun(const SandboxRun&) = delete;
    SandboxRun& operator=(const SandboxRun&) = delete;

  private:
    std::filesystem::path folder_;
};

// Rewrites `spec` (its sandbox option already taken out) to start bwrap, which starts the helper,
// which starts the program. Fails with sandbox_unavailable when the machine or the places given
// do not allow a sandbox, and with an error number when the run's folder cannot be made.
Expected<std::unique_ptr<SandboxRun>, ProcessError> enter_sandbox(const SandboxSpec& sandbox,
                                                                  ProcessSpec& spec);

}  // namespace praxle::platform
