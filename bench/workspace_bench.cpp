// Workspace search and walk against single-threaded ripgrep on the same tree: a generated
// repository of 20,000 files with ignore rules and a needle that occurs in a few files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "praxle/workspace/diff.hpp"
#include "praxle/workspace/search.hpp"
#include "praxle/workspace/walker.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using praxle::workspace::SearchQuery;

constexpr int kFiles = 20'000;
constexpr const char* kNeedle = "zebraQuuxLantern";

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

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
        std::string pattern = (fs::temp_directory_path() / "praxle-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        const fs::path dir = fs::canonical(pattern);
        std::mt19937 random(42);
        write(dir / ".gitignore", "target/\n*.log\nnode_modules/\n/dist\n!keep.log\n");
        write(dir / "src/.gitignore", "generated/\n*.tmp\n");
        int made = 0;
        for (int i = 0; made < kFiles; ++i, ++made) {
            const std::string folder =
                "src/m" + std::to_string(i % 40) + "/p" + std::to_string((i / 40) % 25);
            const char* extension = i % 10 == 0 ? ".log" : (i % 13 == 0 ? ".tmp" : ".rs");
            write(dir / folder / ("f" + std::to_string(i) + extension), source_file(random, i));
        }
        // Ignored trees the walk must not enter.
        for (int i = 0; i < 2000; ++i) {
            write(dir / "target/debug" / ("o" + std::to_string(i)), "object\n");
            write(dir / "node_modules/pkg" / ("m" + std::to_string(i) + ".js"), kNeedle);
        }
        const std::string git = "git -C '" + dir.string() + "' init -q";
        if (std::system(git.c_str()) != 0)
            std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(tree(), ec);
        });
        return dir;
    }();
    return root;
}

// Runs a program with its output discarded and waits for it.
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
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
        run({"rg", "-j1", "--hidden", "-g", "!.git", "-i", "--max-filesize", "1M", "-F", kNeedle,
             tree().string()});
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
        run({"rg", "-j1", "--hidden", "-g", "!.git", "-i", "--max-filesize", "1M",
             "zebra\\w+lantern", tree().string()});
    }
}
BENCHMARK(BM_RipgrepRegex)->Unit(benchmark::kMillisecond);

// The number of lines `rg --files` prints for the tree: the files the walk must yield too.
std::size_t ripgrep_file_count() {
    const std::string command =
        "rg -j1 --hidden -g '!.git' --files '" + tree().string() + "' | wc -l";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    std::size_t count = 0;
    if (std::fscanf(pipe, "%zu", &count) != 1)
        count = 0;
    ::pclose(pipe);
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
        run({"rg", "-j1", "--hidden", "-g", "!.git", "--files", tree().string()});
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
