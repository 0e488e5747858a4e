// Fuzzes the argument walk and the confinement check over a fixture project with protected files
// and real links (outside, to a protected file, dangling, a cycle, inside to inside, a hard link
// to a file outside).
//
// An input is a mode byte and then the program and its arguments, one per line; NUL bytes stay
// inside the words. The mode byte picks the working folder and how the Git that the check asks
// about objects answers: no repository, a failure, answers made from the question, or noise.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "confine_rules.hpp"

// How fake_git.cpp answers the objects check.
extern unsigned praxle_fuzz_git_mode;

namespace {

namespace fs = std::filesystem;
using namespace praxle::agent;

fs::path g_base;
fs::path g_root;

void write(const fs::path& path, const char* text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void remove_fixture() {
    std::error_code ec;
    if (!g_base.empty())
        fs::remove_all(g_base, ec);
}

void make_fixture() {
    std::string pattern = (fs::temp_directory_path() / "praxle-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    g_base = fs::canonical(pattern);
    g_root = g_base / "proj";
    write(g_root / ".env", "A=1\n");
    write(g_root / ".ssh/id_rsa", "key\n");
    write(g_root / ".git/hooks/pre-commit", "#!/bin/sh\n");
    write(g_root / "src/main.c", "int main;\n");
    write(g_root / "sub/a.txt", "a\n");
    write(g_base / "elsewhere/b.txt", "b\n");
    fs::create_symlink(".env", g_root / "notes");
    fs::create_symlink(g_base / "elsewhere", g_root / "out");
    fs::create_symlink("missing", g_root / "dangling");
    fs::create_symlink("loop2", g_root / "loop1");
    fs::create_symlink("loop1", g_root / "loop2");
    fs::create_symlink("src", g_root / "inner");
    fs::create_symlink("..", g_root / "sub/up");
    fs::create_hard_link(g_base / "elsewhere/b.txt", g_root / "sub/hard");
    std::atexit(remove_fixture);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::string> words(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == '\n')
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    const std::string program = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const fs::path folders[] = {g_root, g_root / "sub", g_root / ".git/hooks", g_root / "inner"};
    const fs::path& cwd = folders[mode % 4];
    praxle_fuzz_git_mode = (mode >> 4) % 4;

    (void)check_program_name(program);
    (void)check_command_args(program, args, cwd);
    const std::vector<std::string> planned = add_git_diff_guards(program, args);
    const ConfinementVerdict verdict = check_confined_command(program, planned, g_root, cwd);
    // The walk alone again, with a state shared by both modes' rules.
    WalkState state;
    state.confinement = Confinement{g_root, cwd};
    state.per_folder = (mode & 4) != 0;
    (void)walk_command_args(program, args, state);
    if ((mode & 8) != 0) {
        for (const std::string& arg : args)
            (void)resolve_candidate_path(arg, cwd);
    }
    if (const auto* refused = std::get_if<ConfinedRefused>(&verdict)) {
        if (refused->message.empty())
            std::abort();  // a refusal always says why
    }
    return 0;
}
