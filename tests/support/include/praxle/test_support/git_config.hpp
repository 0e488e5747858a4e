#pragma once
// A Git configuration of the test's own, so that neither `git` nor the workspace walker reads the
// configuration or the global ignore rules of the machine running the tests.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace praxle::test_support {

// Points HOME, XDG_CONFIG_HOME and GIT_CONFIG_GLOBAL (an empty file) into `base`, which must
// exist, and turns the system configuration off, for this process and the programs it starts.
// The environment is restored on destruction.
class IsolatedGitConfig {
  public:
    explicit IsolatedGitConfig(const std::filesystem::path& base);
    ~IsolatedGitConfig();
    IsolatedGitConfig(const IsolatedGitConfig&) = delete;
    IsolatedGitConfig& operator=(const IsolatedGitConfig&) = delete;

  private:
    void set(const std::string& name, const std::string& value);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace praxle::test_support
