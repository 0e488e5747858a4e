#include "praxle/test_support/sandbox_fixtures.hpp"
#include "praxle/test_support/wait.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "praxle/test_support/scoped_env.hpp"

namespace praxle::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir outside_tmp_dir(std::string_view prefix) {
    ScopedEnv env;
    if (fs::is_directory("/var/tmp"))
        env.set("TMPDIR", "/var/tmp");
    return TempDir(prefix);
}

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string name = fs::relative(it->path(), folder).string();
        if (it->is_symlink())
            entries[name] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "dir";
        else
            entries[name] = "file:" + read_file(it->path());
    }
    return entries;
}

bool alive(pid_t pid) {
    const char state = process_state("/proc/" + std::to_string(pid) + "/stat");
    return state != '?' && state != 'Z';
}

bool process_with(std::string_view token) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (process_state(entry.path() / "stat") != 'Z' &&
            read_file(entry.path() / "cmdline").find(token) != std::string::npos)
            return true;
    }
    return false;
}

::testing::AssertionResult process_gone_soon(std::string_view token) {
    return wait_until("no process with " + std::string(token) + " left",
                      [&] { return !process_with(token); });
}

std::optional<CommandOutput> rerun_as_nobody(std::string_view gtest_filter,
                                             std::string_view inner_variable) {
    fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv))
        setpriv = "/bin/setpriv";
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !fs::exists(setpriv))
        return std::nullopt;
    std::string command = shell_quote(setpriv.string()) +
                          " --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "
                          "/usr/bin/env -i PATH=/usr/bin:/bin TMPDIR=/tmp HOME=/ " +
                          shell_quote(std::string(inner_variable) + "=1");
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        command += " " + shell_quote(std::string("ASAN_OPTIONS=") + asan);
    command += " " + shell_quote(self.string()) + " " +
               shell_quote("--gtest_filter=" + std::string(gtest_filter)) + " 2>&1";
    return run_command(command);
}

}  // namespace praxle::test_support
