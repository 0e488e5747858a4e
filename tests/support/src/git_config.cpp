#include "praxle/test_support/git_config.hpp"

#include <cstdlib>

#include "praxle/test_support/temp_dir.hpp"

namespace praxle::test_support {

namespace fs = std::filesystem;

IsolatedGitConfig::IsolatedGitConfig(const fs::path& base) {
    fs::create_directories(base / "home");
    fs::create_directories(base / "xdg");
    set("HOME", (base / "home").string());
    set("XDG_CONFIG_HOME", (base / "xdg").string());
    set("GIT_CONFIG_GLOBAL", (base / "gitconfig").string());
    set("GIT_CONFIG_NOSYSTEM", "1");
    write_file(base / "gitconfig", "");
}

IsolatedGitConfig::~IsolatedGitConfig() {
    for (auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void IsolatedGitConfig::set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace praxle::test_support
