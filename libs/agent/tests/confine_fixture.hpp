#pragma once
// The command guard's test project (protected files and real links beside a folder outside it),
// the refusal texts and the table runner shared by the guard's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "praxle/agent/confine.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent::confine_test {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using Command = std::vector<std::string>;

inline std::string never(std::string_view key) {
    return std::string(key) + " is never run by Praxle";
}
inline std::string anything(std::string_view key) {
    return std::string(key) +
           " can run anything on this computer, so it isn't allowed while commands are kept "
           "inside the project folder (Settings → Agent)";
}
inline std::string code(std::string_view key, std::string_view option) {
    return std::string(key) + " " + std::string(option) +
           " runs code given on the command line, which isn't allowed while commands are kept "
           "inside the project folder (Settings → Agent); put the code in a file in the project "
           "instead";
}
inline std::string inside_use(std::string_view c, std::string_view reason) {
    return std::string(c) + ": " + std::string(reason) +
           ", so commands may not use it while they are kept inside the project folder "
           "(Settings → Agent)";
}
inline std::string outside_use(std::string_view c, std::string_view reason) {
    return std::string(c) + ": " + std::string(reason) +
           ", so commands may not use it (Settings → Agent)";
}
inline std::string outside(std::string_view c) {
    return "outside: " + std::string(c) +
           " is outside the project folder; commands are kept inside it (Settings → Agent)";
}
inline std::string bare(std::string_view name, std::string_view reason) {
    return std::string(name) + ": " + std::string(reason) +
           ", and this command also reaches outside the project, where it may be that file, so "
           "it may not run while commands are kept inside the project folder (Settings → Agent)";
}
// A read by recursion that reaches a protected file under `operand`.
inline std::string reads(std::string_view operand, std::string_view key, std::string_view path,
                         std::string_view reason) {
    return std::string(operand) + ": " + std::string(key) +
           " would read the files under it, among them " + std::string(path) + ": " +
           std::string(reason) +
           ", so it may not run while commands are kept inside the project folder (Settings → "
           "Agent); leave that file out or name the files to read";
}

constexpr std::string_view kSecrets = "may contain secrets";
constexpr std::string_view kSsh = "may contain SSH keys";
constexpr std::string_view kGit = "Praxle never writes inside .git";

// The refusal text, "outside: " and the note, or "fine".
inline std::string verdict_text(const ConfinementVerdict& verdict) {
    if (const auto* refused = std::get_if<ConfinedRefused>(&verdict))
        return refused->message;
    if (const auto* out = std::get_if<ConfinedOutside>(&verdict))
        return "outside: " + out->message;
    return "fine";
}

// A project with protected files and real links, beside a folder outside it.
class ConfineTest : public ::testing::Test {
  public:
    ConfineTest() {
        write_file(root() / ".env", "TOKEN=1\n");
        write_file(root() / ".ssh/id_rsa", "key\n");
        write_file(root() / ".git/hooks/pre-commit", "#!/bin/sh\n");
        write_file(root() / "src/main.c", "int main;\n");
        write_file(root() / "sub/readme.txt", "hi\n");
        write_file(base_.path() / "elsewhere/file.txt", "out\n");
        write_file(base_.path() / "bin/sudo", "#!/bin/sh\n");
        fs::create_symlink(".env", root() / "notes");
        fs::create_symlink(base_.path() / "elsewhere", root() / "out");
        fs::create_symlink("missing-target", root() / "dangling");
        fs::create_symlink("loop2", root() / "loop1");
        fs::create_symlink("loop1", root() / "loop2");
        fs::create_symlink("src", root() / "inner");
        fs::create_symlink(base_.path() / "bin/sudo", root() / "s");
        fs::create_symlink("/bin/bash", root() / "sh2");
    }

    fs::path root() const { return base_.path() / "proj"; }

    // The planner's order: program name, arguments, then (confined) the confinement check.
    std::string run(const Command& command, bool confined, const fs::path& cwd = {}) const {
        const std::string& program = command.at(0);
        const ArgList args(command.data() + 1, command.size() - 1);
        const fs::path folder = cwd.empty() ? root() : cwd;
        if (auto refusal = check_program_name(program))
            return *refusal;
        if (auto refusal = check_command_args(program, args, folder))
            return *refusal;
        if (!confined)
            return "fine";
        const std::vector<std::string> planned = add_git_diff_guards(program, args);
        return verdict_text(check_confined_command(program, planned, root(), folder));
    }

    TempDir base_{"praxle-confine"};
};

struct Row {
    Command command;
    std::string unconfined;
    std::string confined;
};

// The words of a command line, each followed by a blank, for test messages.
inline std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words)
        line += word + " ";
    return line;
}

inline void expect_rows(const ConfineTest& test, const std::vector<Row>& rows,
                        std::string (ConfineTest::*run)(const Command&, bool, const fs::path&)
                            const) {
    for (const Row& row : rows) {
        const std::string line = joined(row.command);
        EXPECT_EQ((test.*run)(row.command, false, {}), row.unconfined) << "unconfined: " << line;
        EXPECT_EQ((test.*run)(row.command, true, {}), row.confined) << "confined: " << line;
    }
}

#define EXPECT_ROWS(rows) expect_rows(*this, rows, &ConfineTest::run)

}  // namespace praxle::agent::confine_test
