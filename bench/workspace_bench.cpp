// Workspace search and walk against single-threaded ripgrep on the same tree: a generated
// repository of 20,000 files with ignore rules and a needle that occurs in a few files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/diff.hpp"
#include "praxle/workspace/search.hpp"
#include "praxle/workspace/walker.hpp"

namespace {

namespace fs = std::filesystem;
using praxle::test_support::run_command;
using praxle::test_support::run_program;
using praxle::test_support::shell_quote;
using praxle::test_support::write_file;
using praxle::workspace::SearchQuery;

constexpr int kFiles = 20'000;
constexpr const char* kNeedle = "zebraQuuxLantern";

// Source-like lines, a few kilobytes per file.
std::string source_file(std::mt19937& random, int index) {
    static const char* const kWords[] = {"let",   "value",  "return", "struct", "impl",  "for",
                                         "while", "match",  "self",   "config", "error", "map",
                                         "parse", "buffer", "index",  "count",  "Some",  "None"};
    std::string text;
    const int lines = 40 + static_cast<int>(random() % 120);
    for (int line = 0; line < lines; ++line) {
        text.append(static_cast<std::size_t>(random() % 4) * 4, ' ');
        const int words = 3 + static_cast<int>(random() % 8);
        for (int w = 0; w < words; ++w) {
            text += kWords[random() % std::size(kWords)];
            text += w + 1 == words ? ";\n" : " ";
        }
    }
    if (index % 5000 == 17)
        text += "    // " + std::string(kNeedle) + " marks this file\n";
    return text;
}

const fs::path& tree() {
    static const fs::path root = [] {
        // Removed when the benchmarks end.
        static const praxle::test_support::TempDir base("praxle-bench");
        // The walk, Git and rg read no configuration or ignore rules of the machine.
        static const praxle::test_support::IsolatedGitConfig git_config(base.path());
        const fs::path dir = base / "tree";
        std::mt19937 random(42);
        write_file(dir / ".gitignore", "target/\n*.log\nnode_modules/\n/dist\n!keep.log\n");
        write_file(dir / "src/.gitignore", "generated/\n*.tmp\n");
        int made = 0;
        for (int i = 0; made < kFiles; ++i, ++made) {
            const std::string folder =
                "src/m" + std::to_string(i % 40) + "/p" + std::to_string((i / 40) % 25);
            const char* extension = i % 10 == 0 ? ".log" : (i % 13 == 0 ? ".tmp" : ".rs");
            write_file(dir / folder / ("f" + std::to_string(i) + extension),
                       source_file(random, i));
        }
        // Ignored trees the walk must not enter.
        for (int i = 0; i < 2000; ++i) {
            write_file(dir / "target/debug" / ("o" + std::to_string(i)), "object\n");
            write_file(dir / "node_modules/pkg" / ("m" + std::to_string(i) + ".js"), kNeedle);
        }
        if (run_command("git -C " + shell_quote(dir.string()) + " init -q").status != 0)
            std::abort();
        return dir;
    }();
    return root;
}

// The needle sits in one file of every 5,000; the ignored trees hold it too but are not searched.
constexpr std::size_t kNeedleFiles = kFiles / 5000;

// Searches, and fails the benchmark unless every needle was found and nothing cut short.
void search(benchmark::State& state, const SearchQuery& query) {
    auto result = praxle::workspace::search_workspace(tree(), query);
    if (!result || result->truncated || result->matches.size() != kNeedleFiles)
        state.SkipWithError("the search did not find exactly the needles");
    benchmark::DoNotOptimize(result);
}

void BM_SearchLiteral(benchmark::State& state) {
    tree();  // made before the timing starts
    for (auto _ : state)
        search(state, SearchQuery{.query = kNeedle});
}
BENCHMARK(BM_SearchLiteral)->Unit(benchmark::kMillisecond);

void BM_RipgrepLiteral(benchmark::State& state) {
    for (auto _ : state) {
        run_program({"rg", "-j1", "--hidden", "-g", "!.git", "-i", "--max-filesize", "1M", "-F",
                     kNeedle, tree().string()});
    }
}
BENCHMARK(BM_RipgrepLiteral)->Unit(benchmark::kMillisecond);

void BM_SearchRegex(benchmark::State& state) {
    for (auto _ : state)
        search(state, SearchQuery{.query = "zebra\\w+lantern", .regex = true});
}
BENCHMARK(BM_SearchRegex)->Unit(benchmark::kMillisecond);

void BM_RipgrepRegex(benchmark::State& state) {
    for (auto _ : state) {
        run_program({"rg", "-j1", "--hidden", "-g", "!.git", "-i", "--max-filesize", "1M",
                     "zebra\\w+lantern", tree().string()});
    }
}
BENCHMARK(BM_RipgrepRegex)->Unit(benchmark::kMillisecond);

// The number of lines `rg --files` prints for the tree: the files the walk must yield too.
std::size_t ripgrep_file_count() {
    const auto listed = run_command("rg -j1 --hidden -g '!.git' --files " +
                                    shell_quote(tree().string()) + " | wc -l");
    std::size_t count = 0;
    if (std::sscanf(listed.out.c_str(), "%zu", &count) != 1)
        count = 0;
    return count;
}

void BM_Walk(benchmark::State& state) {
    const std::size_t expected = ripgrep_file_count();
    for (auto _ : state) {
        auto walker = praxle::workspace::build_workspace_walker(tree(), tree());
        std::size_t files = 0;
        while (const auto* item = walker.next())
            files += item->kind != praxle::workspace::EntryKind::Dir;
        if (files != expected)
            state.SkipWithError("the walk and rg --files disagree on the number of files");
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(expected);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

void BM_RipgrepFiles(benchmark::State& state) {
    for (auto _ : state) {
        run_program({"rg", "-j1", "--hidden", "-g", "!.git", "--files", tree().string()});
    }
}
BENCHMARK(BM_RipgrepFiles)->Unit(benchmark::kMillisecond);

// Two 2 MiB texts whose exact comparison takes far longer than the 2 s deadline: no line in
// common (0), or two random mixes of the same two lines (1).
void BM_DiffPathological(benchmark::State& state) {
    constexpr std::size_t kSize = 2 * 1024 * 1024;
    std::string a, b;
    std::mt19937 random(11);
    for (int i = 0; a.size() < kSize; ++i) {
        if (state.range(0) == 0) {
            a += "a" + std::to_string(i) + "\n";
            b += "b" + std::to_string(i) + "\n";
        } else {
            a += random() % 7 == 0 ? "y\n" : "x\n";
            b += random() % 7 == 0 ? "y\n" : "x\n";
        }
    }
    for (auto _ : state) {
        auto diff = praxle::workspace::unified_diff(
            "big.txt", a, b, praxle::deadline_after(std::chrono::seconds(2)));
        benchmark::DoNotOptimize(diff);
    }
}
BENCHMARK(BM_DiffPathological)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
