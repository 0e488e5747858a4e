// The command guard on long command lines: a 5,000-argument find -exec, a long npx option list
// and nested wrappers, in both modes; and the confinement check of 1,000 file arguments in a
// project of 10,000 files; and a recursive read (grep -r) of a project of 100,000 files, which the
// check lists whole.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "praxle/agent/confine.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::test_support::write_file;
namespace agent = praxle::agent;

constexpr int kLongCommand = 5'000;

// A small project with a protected file, and the 10,000-file one.
const fs::path& small_project() {
    static const praxle::test_support::TempDir dir("praxle-bench-confine");
    static const bool made = [] {
        write_file(dir / "src/main.c", "int main;\n");
        write_file(dir / ".env", "A=1\n");
        return true;
    }();
    (void)made;
    return dir.path();
}

const fs::path& large_project() {
    static const praxle::test_support::TempDir dir("praxle-bench-confine-large");
    static const bool made = [] {
        for (int i = 0; i < 10'000; ++i) {
            write_file(dir / ("src/m" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".c"),
                       "x\n");
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

std::vector<std::string> find_exec_command() {
    std::vector<std::string> args = {"src", "-name", "*.c", "-exec", "wc", "-l"};
    for (int i = 0; args.size() < kLongCommand - 2; ++i)
        args.push_back("src/f" + std::to_string(i) + ".c");
    args.push_back("{}");
    args.push_back("+");
    return args;
}

std::vector<std::string> npx_options_command() {
    std::vector<std::string> args;
    for (int i = 0; args.size() < kLongCommand - 1; ++i) {
        args.push_back("--opt" + std::to_string(i));
        args.push_back("value" + std::to_string(i));
    }
    args.push_back("cowsay");
    return args;
}

// Wrappers nested well inside the walk's depth limit (every level is walked), with the rest of
// the 5,000 arguments given to the innermost program as files.
constexpr int kNestedWrappers = 150;

std::vector<std::string> nested_wrappers_command() {
    std::vector<std::string> args;
    for (int i = 0; i < kNestedWrappers; ++i) {
        if (i > 0)
            args.push_back("nice");
        args.push_back(i % 2 == 0 ? "-n1" : "--");
    }
    args.push_back("ls");
    while (args.size() < kLongCommand - 1)
        args.push_back("src/main.c");
    return args;
}

void run_both_modes(benchmark::State& state, std::string_view program,
                    const std::vector<std::string>& args) {
    const fs::path& root = small_project();
    const bool confined = state.range(0) != 0;
    // A refused command stops early; only whole checks are measured.
    const bool passes = confined ? std::holds_alternative<agent::ConfinedFine>(
                                       agent::check_confined_command(program, args, root, root))
                                 : !agent::check_command_args(program, args, root).has_value();
    if (!passes) {
        state.SkipWithError("the command is refused, so the check would stop early");
        return;
    }
    for (auto _ : state) {
        if (confined)
            benchmark::DoNotOptimize(agent::check_confined_command(program, args, root, root));
        else
            benchmark::DoNotOptimize(agent::check_command_args(program, args, root));
    }
    state.SetLabel(confined ? "confined" : "unconfined");
}

void BM_ConfineFindExec(benchmark::State& state) {
    run_both_modes(state, "find", find_exec_command());
}
BENCHMARK(BM_ConfineFindExec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConfineNpxOptions(benchmark::State& state) {
    run_both_modes(state, "npx", npx_options_command());
}
BENCHMARK(BM_ConfineNpxOptions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConfineNestedWrappers(benchmark::State& state) {
    run_both_modes(state, "nice", nested_wrappers_command());
}
BENCHMARK(BM_ConfineNestedWrappers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConfineThousandFiles(benchmark::State& state) {
    const fs::path& root = large_project();
    // Every seventh file of the project, named where it is (file i lives in src/m{i % 50}).
    std::vector<std::string> args;
    for (int i = 0; i < 1000; ++i) {
        const int file = i * 7;
        args.push_back("src/m" + std::to_string(file % 50) + "/f" + std::to_string(file) + ".c");
    }
    for (const std::string& file : args) {
        if (!fs::exists(root / file)) {
            state.SkipWithError("a named file does not exist");
            return;
        }
    }
    if (!std::holds_alternative<agent::ConfinedFine>(
            agent::check_confined_command("cat", args, root, root))) {
        state.SkipWithError("the command is not fine, so the check would stop early");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::check_confined_command("cat", args, root, root));
}
BENCHMARK(BM_ConfineThousandFiles)->Unit(benchmark::kMillisecond);

// 100,000 files in 1,000 folders, two levels deep, like an installed package tree.
const fs::path& tree_project() {
    static const praxle::test_support::TempDir dir("praxle-bench-confine-tree");
    static const bool made = [] {
        for (int i = 0; i < 100'000; ++i) {
            write_file(dir / ("node_modules/p" + std::to_string(i % 100)) /
                           ("d" + std::to_string(i / 100 % 10)) / ("f" + std::to_string(i) + ".js"),
                       "x\n");
        }
        return true;
    }();
    (void)made;
    return dir.path();
}

void BM_ConfineRecursiveRead(benchmark::State& state) {
    const fs::path& root = tree_project();
    const std::vector<std::string> args = {"-r", "needle", "."};
    if (!std::holds_alternative<agent::ConfinedFine>(
            agent::check_confined_command("grep", args, root, root))) {
        state.SkipWithError("the recursive read is not fine, so the check would stop early");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(agent::check_confined_command("grep", args, root, root));
}
BENCHMARK(BM_ConfineRecursiveRead)->Unit(benchmark::kMillisecond);

}  // namespace
