#pragma once
// Fixtures for the workspace tests: temporary folders, files and running real programs.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace praxle::workspace::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "praxle-ws-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        // The canonical form, as workspace roots are.
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        // Folders made read-only by a test must be writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Git and the walker read the same configuration: a global config file and an XDG folder
// inside the test's own folder, no system config; the environment is restored afterwards.
class IsolatedGitConfig {
  public:
    explicit IsolatedGitConfig(const fs::path& base) {
        fs::create_directories(base / "home");
        fs::create_directories(base / "xdg");
        set("HOME", (base / "home").string());
        set("XDG_CONFIG_HOME", (base / "xdg").string());
        set("GIT_CONFIG_GLOBAL", (base / "gitconfig").string());
        set("GIT_CONFIG_NOSYSTEM", "1");
        write_file(base / "gitconfig", "");
    }
    ~IsolatedGitConfig() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct CommandOutput {
    int status = -1;
    std::string out;
};

// Runs a shell command line (fixed text built by the test) and collects its standard output.
inline CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Single-quotes a word for the shell.
inline std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

}  // namespace praxle::workspace::testing
