// Workspace search and walk against ripgrep on a real tree: the system's header and library
// folders, copied when the benchmarks start. Before any timing, each search's lines are compared
// one by one with ripgrep's on the same tree, and the walk's files with `rg --files`; a
// difference fails the benchmark and the differing lines go to standard error.
//
// Trees (all below one temporary folder):
// - "tree": whole system folders, taken in a fixed order while the files stay under 20,000,
//   topped up with UTF-8 text files when the copy holds too few;
// - "utf8": hard links to the files of "tree" that hold text with bytes above 0x7F;
// - "caps": hard links to all of "tree" plus further folders, over 20,000 files.
// Files over 1 MiB are copied as sparse files of the same size: neither side reads them.
//
// The first-call figures run each search in a process of its own beside rg, on text made from
// the system's translations and on /usr/share itself (see "First calls" below).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "figures.hpp"
#include "praxle/base/text.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/workspace/diff.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/search.hpp"
#include "praxle/workspace/walker.hpp"
#include "search_threads.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using praxle::test_support::write_file;
using praxle::workspace::SearchQuery;
using praxle::workspace::SearchResult;

// Folders copied whole, in this order, while the tree stays under the file cap; the rest go
// to the caps tree.
constexpr const char* kSources[] = {
    "/usr/include",          "/usr/lib/python3", "/usr/lib/x86_64-linux-gnu",
    "/usr/lib/node_modules", "/usr/share/perl",  "/usr/lib/gcc",
    "/usr/local/include",    "/usr/lib/llvm-14", "/usr/share/perl5",
    "/usr/local/lib",        "/usr/share/doc",
};
constexpr std::size_t kTreeFiles = 19'000;  // at most, before the UTF-8 top-up
constexpr std::size_t kMinUtf8Files = 1'000;
constexpr std::size_t kCapsFiles = 22'000;  // at least, when the machine has that many
constexpr std::size_t kLargeFile = praxle::workspace::kMaxSearchFileBytes;

// The same flags on both sides of every comparison: hidden files searched, ignore files honoured
// without a repository, nothing over 1 MiB, no configuration file.
const std::vector<std::string> kRipgrepSearch = {
    "rg",   "--no-config", "-i",           "--hidden",        "--no-require-git", "--max-filesize",
    "1M",   "-n",          "--no-heading", "--with-filename", "--null",           "--color",
    "never"};

// The regular files below `dir` (links not followed) that `keep` accepts; none for a folder
// that is missing.
template <class Keep>
std::size_t count_files(const fs::path& dir, Keep&& keep) {
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    std::size_t files = 0;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && keep(it->path()))
            ++files;
    }
    return files;
}

std::size_t count_files(const fs::path& dir) {
    return count_files(dir, [](const fs::path&) { return true; });
}

// Copies `from` into `to`: folders, regular files and links as links. Files over the search's
// size limit become sparse files of the same size. What cannot be read is left out.
void copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to, error);
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        const fs::path target = to / fs::relative(it->path(), from, ignored);
        const auto status = it->symlink_status(ignored);
        if (fs::is_symlink(status)) {
            fs::create_symlink(fs::read_symlink(it->path(), ignored), target, ignored);
        } else if (fs::is_directory(status)) {
            fs::create_directories(target, ignored);
        } else if (fs::is_regular_file(status)) {
            const auto size = it->file_size(ignored);
            if (size > kLargeFile) {
                std::ofstream(target, std::ios::binary).close();
                fs::resize_file(target, size, ignored);
            } else {
                fs::copy_file(it->path(), target, ignored);
            }
        }
    }
}

// Hard-links every regular file below `from` that `keep` accepts to the same place below `to`.
template <class Keep>
std::size_t link_tree(const fs::path& from, const fs::path& to, Keep&& keep) {
    std::error_code error;
    std::size_t linked = 0;
    fs::recursive_directory_iterator it(from, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored) || !keep(it->path()))
            continue;
        const fs::path target = to / fs::relative(it->path(), from, ignored);
        fs::create_directories(target.parent_path(), ignored);
        fs::create_hard_link(it->path(), target, ignored);
        linked += !ignored;
    }
    return linked;
}

std::string read_up_to(const fs::path& path, std::size_t limit) {
    std::string bytes(limit, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

// A text file the search reads whose content has a byte above 0x7F.
bool is_non_ascii_text(const fs::path& path) {
    std::error_code error;
    if (fs::file_size(path, error) > kLargeFile || error)
        return false;
    const std::string bytes = read_up_to(path, kLargeFile);
    if (praxle::workspace::has_zero_in_probe(bytes))
        return false;
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Lines in several scripts for the UTF-8 top-up.
constexpr const char* kUtf8Lines[] = {
    "// Größe der Überprüfung: ungefähr fünf Schlüssel",
    "/* café, naïve, déjà vu, façade, résumé */",
    "# Ελληνικά: σύστημα αρχείων, ΣΟΦΙΑ και σοφία",
    "// Русский: файловая система, ПОИСК строки",
    "-- 日本語のテキスト: ファイル検索とディレクトリ",
    "; Türkçe: İstanbul, ılık, KIRMIZI",
    "// emoji and symbols: ✓ → ≤ ≥ ∞ 🙂 Ω Å",
};

// Writes UTF-8 copies of ASCII text files of `root` into `root`/utf8-extra until `wanted`
// exist: a non-ASCII line after the first line and after every 20th line from there.
void add_utf8_files(const fs::path& root, std::size_t wanted) {
    std::vector<fs::path> ascii;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
            it->path().extension() == ".h" && it->file_size(ignored) < 64 * 1024) {
            ascii.push_back(it->path());
        }
    }
    std::sort(ascii.begin(), ascii.end());
    std::size_t made = 0;
    for (std::size_t i = 0; made < wanted && i < ascii.size(); ++i) {
        const std::string bytes = read_up_to(ascii[i], kLargeFile);
        if (is_non_ascii_text(ascii[i]) || praxle::workspace::has_zero_in_probe(bytes))
            continue;
        std::string text;
        std::size_t line = 0;
        for (std::size_t start = 0; start < bytes.size();) {
            const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
            text.append(bytes, start, end - start).push_back('\n');
            if (++line % 20 == 1)
                text.append(kUtf8Lines[(line / 20 + made) % std::size(kUtf8Lines)]).push_back('\n');
            start = end + 1;
        }
        write_file(root / "utf8-extra" / (std::to_string(made) + ".h"), text);
        ++made;
    }
}

struct Trees {
    fs::path tree, utf8, caps;
    std::size_t tree_files = 0, utf8_files = 0, caps_files = 0, added_utf8 = 0;
};

const Trees& trees() {
    static const Trees made = [] {
        // Removed when the benchmarks end.
        static const praxle::test_support::TempDir base("praxle-bench");
        // Neither the walk nor rg reads the machine's Git configuration or global ignore rules.
        static const praxle::test_support::IsolatedGitConfig git_config(base.path());
        Trees t;
        t.tree = base / "tree";
        t.utf8 = base / "utf8";
        t.caps = base / "caps";
        std::vector<fs::path> later;
        for (const char* source : kSources) {
            const std::size_t files = count_files(source);
            if (files == 0)
                continue;
            std::string name = fs::path(source).relative_path().string();
            std::replace(name.begin(), name.end(), '/', '-');
            if (t.tree_files + files <= kTreeFiles) {
                copy_tree(source, t.tree / name);
                t.tree_files += files;
            } else {
                later.push_back(source);
            }
        }
        const std::size_t utf8 = count_files(t.tree, is_non_ascii_text);
        if (utf8 < kMinUtf8Files) {
            add_utf8_files(t.tree, kMinUtf8Files - utf8);
            t.added_utf8 = kMinUtf8Files - utf8;
        }
        t.tree_files = count_files(t.tree);
        t.utf8_files = link_tree(t.tree, t.utf8, is_non_ascii_text);
        t.caps_files = link_tree(t.tree, t.caps, [](const fs::path&) { return true; });
        for (const fs::path& source : later) {
            if (t.caps_files >= kCapsFiles)
                break;
            std::string name = source.relative_path().string();
            std::replace(name.begin(), name.end(), '/', '-');
            copy_tree(source, t.caps / name);
            t.caps_files = count_files(t.caps);
        }
        std::fprintf(stderr,
                     "trees: %zu files (%zu with non-ASCII text, %zu of them added), caps tree "
                     "%zu files\n",
                     t.tree_files, t.utf8_files, t.added_utf8, t.caps_files);
        return t;
    }();
    return made;
}

// CPU time (user and system) of the programs `capture` ran, in seconds.
double child_cpu_seconds = 0;

// Runs a program with its standard output collected; the exit status is not looked at (rg
// exits with 1 when nothing matched).
std::string capture(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    child_cpu_seconds +=
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return out;
}

std::vector<std::string> ripgrep_args(const fs::path& root, const std::string& query, bool regex,
                                      bool one_thread) {
    std::vector<std::string> args = kRipgrepSearch;
    if (one_thread)
        args.push_back("-j1");
    if (!regex)
        args.push_back("-F");
    args.insert(args.end(), {"-e", query, root.string()});
    return args;
}

// "path:line:text" with the text as the search reports it (trimmed, cut to 200 characters).
std::string line_key(std::string_view path, std::uint32_t line, std::string_view text) {
    return std::string(path) + ":" + std::to_string(line) + ":" + std::string(text);
}

// rg's lines in the search's form: the CR of a CR LF and a first line's byte-order mark are not
// part of the line, invalid UTF-8 reads as U+FFFD.
// `args`: rg on `root` or on paths below it.
std::set<std::string> ripgrep_lines(const fs::path& root, const std::vector<std::string>& args) {
    const std::string out = capture(args);
    const std::size_t prefix = root.string().size() + 1;
    std::set<std::string> lines;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = std::min(out.find('\n', start), out.size());
        const std::string_view record(out.data() + start, end - start);
        start = end + 1;
        const std::size_t nul = record.find('\0');
        const std::size_t colon = record.find(':', nul);
        if (nul == std::string_view::npos || colon == std::string_view::npos)
            continue;
        const std::string_view path = record.substr(0, nul).substr(prefix);
        const auto number = static_cast<std::uint32_t>(std::strtoul(
            std::string(record.substr(nul + 1, colon - nul - 1)).c_str(), nullptr, 10));
        std::string_view text = record.substr(colon + 1);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        if (number == 1)
            text = praxle::workspace::strip_bom(text);
        const std::string decoded = praxle::to_utf8_lossy(text);
        lines.insert(line_key(praxle::to_utf8_lossy(path), number,
                              praxle::take_chars(praxle::trim_white_space(decoded),
                                                 praxle::workspace::kMaxSearchLineChars)));
    }
    return lines;
}

struct Comparison {
    std::size_t ours = 0;       // line matches
    std::size_t paths = 0;      // path matches (rg has none)
    std::size_t ripgrep = 0;    // rg's lines
    std::size_t different = 0;  // lines found by one side only
    bool truncated = false;
};

// Compares the search's line matches with rg's, printing the first differences. With
// `capped`, the search stopped at a cap and its lines need only be among rg's.
Comparison compare(const fs::path& root, const SearchQuery& query, bool capped = false) {
    Comparison c;
    const auto result = praxle::workspace::search_workspace(root, query);
    if (!result)
        return c;
    std::set<std::string> ours;
    for (const auto& match : result->matches) {
        if (match.line) {
            ours.insert(line_key(match.path, *match.line, match.text));
        } else {
            ++c.paths;
        }
    }
    const std::set<std::string> theirs =
        ripgrep_lines(root, ripgrep_args(root, query.query, query.regex, false));
    c.ours = ours.size();
    c.ripgrep = theirs.size();
    c.truncated = result->truncated;
    std::vector<std::string> only_ours, only_theirs;
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(only_ours));
    if (!capped) {
        std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                            std::back_inserter(only_theirs));
    }
    c.different = only_ours.size() + only_theirs.size();
    if (c.truncated && !capped)
        return c;  // cut short: the lines cannot be compared
    for (std::size_t i = 0; i < std::min<std::size_t>(only_ours.size(), 5); ++i)
        std::fprintf(stderr, "  only the search: %s\n", only_ours[i].c_str());
    for (std::size_t i = 0; i < std::min<std::size_t>(only_theirs.size(), 5); ++i)
        std::fprintf(stderr, "  only rg: %s\n", only_theirs[i].c_str());
    return c;
}

// The first query in `candidates` with some line matches, fewer than 200 matches in all and
// the same lines as rg: the figures are then of equal work.
struct Chosen {
    SearchQuery query;
    Comparison comparison;
};

std::optional<Chosen> choose(const fs::path& root, std::initializer_list<const char*> candidates,
                             bool regex) {
    for (const char* candidate : candidates) {
        SearchQuery query{.query = candidate, .regex = regex};
        const Comparison c = compare(root, query);
        std::fprintf(stderr, "query %s%s%s: %zu lines (rg %zu), %zu paths, %zu different\n",
                     regex ? "/" : "\"", candidate, regex ? "/" : "\"", c.ours, c.ripgrep, c.paths,
                     c.different);
        if (c.ours >= 10 && c.ours + c.paths < praxle::workspace::kDefaultSearchResults &&
            !c.truncated && c.different == 0) {
            return Chosen{query, c};
        }
    }
    return std::nullopt;
}

// The queries, picked once per run.
const std::optional<Chosen>& ascii_literal() {
    static const auto chosen =
        choose(trees().tree,
               {"XkbKeyTypesMask", "PyUnicode_FromFormatV", "pthread_mutex_timedlock",
                "getaddrinfo_a", "SQLITE_IOERR_SHORT_READ", "posix_spawnattr_setsigmask"},
               false);
    return chosen;
}

const std::optional<Chosen>& ascii_regex() {
    static const auto chosen = choose(trees().tree,
                                      {"pthread_\\w+_timed\\w+\\s*\\(", "getaddrinfo_\\w*\\(",
                                       "posix_spawn\\w+sig\\w+", "\\bXkb\\w+Mask\\b"},
                                      true);
    return chosen;
}

const std::optional<Chosen>& utf8_literal() {
    static const auto chosen =
        choose(trees().utf8, {"ψ", "ñ", "ß", "μ", "…", "×", "ä", "é", "ελληνικά"}, false);
    return chosen;
}

const std::optional<Chosen>& utf8_regex() {
    static const auto chosen =
        choose(trees().utf8, {"[ψχ]", "(ñ|ψ)", "μ[a-z]", "ä[a-z]+", "ü[a-z]"}, true);
    return chosen;
}

const std::optional<Chosen>& utf8_ascii_literal() {
    static const auto chosen = choose(
        trees().utf8,
        {"SPDX-License-Identifier", "gmail", "coding: utf-8", "Free Software Foundation"}, false);
    return chosen;
}

void report(benchmark::State& state, const Comparison& c) {
    state.counters["lines"] = static_cast<double>(c.ours);
    state.counters["paths"] = static_cast<double>(c.paths);
    state.counters["rg_lines"] = static_cast<double>(c.ripgrep);
    state.counters["different"] = static_cast<double>(c.different);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Wall and CPU seconds of one call.
template <class F>
std::pair<double, double> measure(F&& run) {
    const double cpu_before = process_cpu_seconds();
    const double children_before = child_cpu_seconds;
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return {wall.count(),
            process_cpu_seconds() - cpu_before + (child_cpu_seconds - children_before)};
}

// Each round runs the search, rg -j1 and rg with its own threads, one right after the other,
// so that all three meet the same load on a shared machine. The benchmark's time is the
// search's; the counters are medians over the rounds, in ms (wall and CPU), and the medians of
// the per-round ratios search / rg ("vs_rg_j1", "cpu_vs_rg_j1", "vs_rg").
constexpr int kRounds = 11;

template <class Ours>
void side_by_side(benchmark::State& state, Ours&& ours, const std::vector<std::string>& rg) {
    std::vector<std::string> rg_j1 = rg;
    rg_j1.push_back("-j1");
    std::vector<double> wall, cpu, wall_j1, cpu_j1, wall_rg, cpu_rg, vs_j1, cpu_vs_j1, vs_rg;
    for (auto _ : state) {
        const auto [w, c] = measure(ours);
        const auto [w1, c1] = measure([&] { benchmark::DoNotOptimize(capture(rg_j1)); });
        const auto [w2, c2] = measure([&] { benchmark::DoNotOptimize(capture(rg)); });
        state.SetIterationTime(w);
        wall.push_back(w);
        cpu.push_back(c);
        wall_j1.push_back(w1);
        cpu_j1.push_back(c1);
        wall_rg.push_back(w2);
        cpu_rg.push_back(c2);
        vs_j1.push_back(w / w1);
        cpu_vs_j1.push_back(c / c1);
        vs_rg.push_back(w / w2);
    }
    state.counters["ms"] = 1e3 * median(wall);
    state.counters["cpu_ms"] = 1e3 * median(cpu);
    state.counters["rg_j1_ms"] = 1e3 * median(wall_j1);
    state.counters["rg_j1_cpu_ms"] = 1e3 * median(cpu_j1);
    state.counters["rg_ms"] = 1e3 * median(wall_rg);
    state.counters["rg_cpu_ms"] = 1e3 * median(cpu_rg);
    state.counters["vs_rg_j1"] = median(vs_j1);
    state.counters["cpu_vs_rg_j1"] = median(cpu_vs_j1);
    state.counters["vs_rg"] = median(vs_rg);
}

// The search beside rg on the same query; fails unless a query was chosen.
void search_beside_ripgrep(benchmark::State& state, const fs::path& root,
                           const std::optional<Chosen>& chosen) {
    if (!chosen) {
        state.SkipWithError("no candidate query had the same lines as rg below the caps");
        return;
    }
    side_by_side(
        state,
        [&] {
            auto result = praxle::workspace::search_workspace(root, chosen->query);
            benchmark::DoNotOptimize(result);
        },
        ripgrep_args(root, chosen->query.query, chosen->query.regex, false));
    report(state, chosen->comparison);
    state.SetLabel(chosen->query.query);
}

void BM_SearchLiteral(benchmark::State& state) {
    search_beside_ripgrep(state, trees().tree, ascii_literal());
}
void BM_SearchRegex(benchmark::State& state) {
    search_beside_ripgrep(state, trees().tree, ascii_regex());
}
// The UTF-8 files only: a non-ASCII query, an ASCII one, and a non-ASCII expression.
void BM_SearchUtf8Literal(benchmark::State& state) {
    search_beside_ripgrep(state, trees().utf8, utf8_literal());
}
void BM_SearchUtf8AsciiLiteral(benchmark::State& state) {
    search_beside_ripgrep(state, trees().utf8, utf8_ascii_literal());
}
void BM_SearchUtf8Regex(benchmark::State& state) {
    search_beside_ripgrep(state, trees().utf8, utf8_regex());
}
BENCHMARK(BM_SearchLiteral)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRegex)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchUtf8Literal)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchUtf8AsciiLiteral)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchUtf8Regex)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

// The caps, apart: a common word stops the search at 200 matches on the tree, and a rare one
// at 20,000 files on the caps tree; rg (no caps) searches everything. The search's lines must
// be among rg's.
void caps(benchmark::State& state, const fs::path& root, const std::string& word, bool want_files) {
    const SearchQuery query{.query = word};
    const Comparison c = compare(root, query, true);
    const auto result = praxle::workspace::search_workspace(root, query);
    const bool at_cap =
        result && result->truncated &&
        (want_files ? result->matches.size() < praxle::workspace::kMaxSearchResults
                    : result->matches.size() == praxle::workspace::kMaxSearchResults);
    if (!at_cap || c.different != 0) {
        state.SkipWithError("the search did not stop at its cap with rg's lines");
        return;
    }
    side_by_side(
        state,
        [&] {
            auto again = praxle::workspace::search_workspace(root, query);
            benchmark::DoNotOptimize(again);
        },
        ripgrep_args(root, word, false, false));
    report(state, c);
    state.SetLabel(word);
}

void BM_SearchCapMatches(benchmark::State& state) {
    caps(state, trees().tree, "return", false);
}
void BM_SearchCapFiles(benchmark::State& state) {
    state.counters["tree_files"] = static_cast<double>(trees().caps_files);
    if (!ascii_literal()) {
        state.SkipWithError("no query");
        return;
    }
    caps(state, trees().caps, ascii_literal()->query.query, true);
}
BENCHMARK(BM_SearchCapMatches)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCapFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

std::vector<std::string> ripgrep_files_args() {
    return {"rg",      "--no-config", "--hidden",           "--no-require-git",
            "--files", "--null",      trees().tree.string()};
}

// The files the walk yields (links and folders left out), relative to the tree.
std::set<std::string> walked_files() {
    const fs::path& root = trees().tree;
    auto walker = praxle::workspace::build_workspace_walker(root, root);
    std::set<std::string> files;
    while (const auto* item = walker.next()) {
        if (item->kind != praxle::workspace::EntryKind::Dir &&
            item->kind != praxle::workspace::EntryKind::Symlink) {
            files.insert(std::string(item->path.substr(root.string().size() + 1)));
        }
    }
    return files;
}

// The walk beside `rg --files`, after both listed the same files.
void BM_Walk(benchmark::State& state) {
    std::set<std::string> listed;
    const std::string out = capture(ripgrep_files_args());
    const std::size_t prefix = trees().tree.string().size() + 1;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = std::min(out.find('\0', start), out.size());
        listed.insert(out.substr(start + prefix, end - start - prefix));
        start = end + 1;
    }
    const std::set<std::string> walked = walked_files();
    std::vector<std::string> different;
    std::set_symmetric_difference(walked.begin(), walked.end(), listed.begin(), listed.end(),
                                  std::back_inserter(different));
    for (std::size_t i = 0; i < std::min<std::size_t>(different.size(), 5); ++i)
        std::fprintf(stderr, "  walk and rg --files differ on %s\n", different[i].c_str());
    if (!different.empty()) {
        state.SkipWithError("the walk and rg --files disagree");
        return;
    }
    const fs::path& root = trees().tree;
    side_by_side(
        state,
        [&] {
            auto walker = praxle::workspace::build_workspace_walker(root, root);
            std::size_t files = 0;
            while (const auto* item = walker.next())
                files += item->kind != praxle::workspace::EntryKind::Dir;
            benchmark::DoNotOptimize(files);
        },
        ripgrep_files_args());
    state.counters["files"] = static_cast<double>(walked.size());
}
BENCHMARK(BM_Walk)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

// First calls: each search in a process of its own (praxle_search_once), from spawn to exit,
// beside rg spawned the same way, one run of each side after the other per round.
//
// The UTF-8 trees are the system's translations: each message catalogue (.mo) under
// /usr/share/locale/<language>/LC_MESSAGES becomes a text file of its translated strings, one
// line each. "greek" and "japanese" hold each language's catalogues eight times over (in
// folders c1 to c8), "mixed" those of eight languages once.

// The translated strings of a message catalogue, one a line; empty when it is not one.
std::string catalogue_text(const std::string& bytes) {
    auto word = [&](std::size_t at, bool swap) -> std::uint32_t {
        if (at + 4 > bytes.size())
            return 0;
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return swap ? __builtin_bswap32(value) : value;
    };
    if (bytes.size() < 20)
        return {};
    const bool swap = word(0, false) != 0x950412DE;
    if (word(0, swap) != 0x950412DE)
        return {};
    const std::uint32_t count = word(8, swap);
    const std::uint32_t table = word(16, swap);
    std::string text;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length = word(table + 8 * i, swap);
        const std::uint32_t offset = word(table + 8 * i + 4, swap);
        if (offset > bytes.size() || length > bytes.size() - offset)
            break;
        std::string message = bytes.substr(offset, length);
        std::replace(message.begin(), message.end(), '\0', '\n');  // plural forms
        text += message;
        text += '\n';
    }
    return text;
}

// Writes the catalogues of `languages` below `to`/<language>, `copies` times over; returns the
// bytes written.
std::size_t write_catalogues(const fs::path& to, std::initializer_list<const char*> languages,
                             int copies) {
    std::size_t written = 0;
    for (const char* language : languages) {
        const fs::path folder = fs::path("/usr/share/locale") / language / "LC_MESSAGES";
        std::error_code error;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".mo")
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            const std::string text = catalogue_text(read_up_to(file, 64 * 1024 * 1024));
            if (text.empty())
                continue;
            for (int copy = 1; copy <= copies; ++copy) {
                const fs::path target = copies == 1
                                            ? to / language / file.stem()
                                            : to / ("c" + std::to_string(copy)) / file.stem();
                write_file(fs::path(target.string() + ".txt"), text);
                written += text.size();
            }
        }
    }
    return written;
}

struct TextTrees {
    fs::path greek, japanese, mixed;
    std::size_t greek_bytes = 0, japanese_bytes = 0, mixed_bytes = 0;
};

const TextTrees& text_trees() {
    static const TextTrees made = [] {
        static const praxle::test_support::TempDir base("praxle-bench-text");
        TextTrees t;
        t.greek = base / "greek";
        t.japanese = base / "japanese";
        t.mixed = base / "mixed";
        t.greek_bytes = write_catalogues(t.greek, {"el"}, 8);
        t.japanese_bytes = write_catalogues(t.japanese, {"ja"}, 8);
        t.mixed_bytes =
            write_catalogues(t.mixed, {"el", "ja", "ru", "zh_CN", "ko", "uk", "de", "fr"}, 1);
        std::fprintf(stderr, "text trees: Greek %.1f MB, Japanese %.1f MB, mixed %.1f MB\n",
                     1e-6 * double(t.greek_bytes), 1e-6 * double(t.japanese_bytes),
                     1e-6 * double(t.mixed_bytes));
        return t;
    }();
    return made;
}

#ifdef PRAXLE_SEARCH_ONCE
std::vector<std::string> search_once_args(const fs::path& root, const SearchQuery& query,
                                          int threads = -1) {
    std::vector<std::string> args = {PRAXLE_SEARCH_ONCE, "--count"};
    if (query.regex)
        args.push_back("--regex");
    if (threads >= 0)
        args.insert(args.end(), {"--threads", std::to_string(threads)});
    args.insert(args.end(), {root.string(), query.query});
    return args;
}

double wall_ms(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string printed;
    const double ms = praxle::bench::ms_of([&] { printed = capture(args); });
    if (out)
        *out = std::move(printed);
    return ms;
}

// The search's answer without the time of the call, and that time (NAN when missing).
std::pair<std::string, double> split_call_time(const std::string& printed) {
    const std::size_t at = printed.rfind("call_ms ");
    if (at == std::string::npos)
        return {printed, NAN};
    return {printed.substr(0, at), std::strtod(printed.c_str() + at + 8, nullptr)};
}

// One round of a search in fresh processes: spawn to exit as it runs and on one thread, and
// the time of the call itself as it runs.
struct FreshRound {
    double spawn_ms = 0, one_thread_ms = 0, call_ms = 0;
};
FreshRound fresh_round(const fs::path& root, const SearchQuery& query) {
    FreshRound round;
    std::string printed;
    round.spawn_ms = wall_ms(search_once_args(root, query), &printed);
    round.call_ms = split_call_time(printed).second;
    round.one_thread_ms = wall_ms(search_once_args(root, query, 1));
    return round;
}

// Whether the search in a fresh process answers the same on every thread and on one.
bool same_in_fresh_processes(const fs::path& root, const SearchQuery& query) {
    return split_call_time(capture(search_once_args(root, query))).first ==
           split_call_time(capture(search_once_args(root, query, 1))).first;
}

// Per round: the search in a fresh process (as it runs, and on one thread), then rg -j1, then
// rg with its own threads. Figures are the medians; the benchmark's time is the search's.
constexpr int kFirstCallRounds = 15;

struct FreshRounds {
    std::size_t count = 0;
    double spawned = NAN, calls = NAN, one_thread = NAN, j1 = NAN, all = NAN;  // medians, ms
};

FreshRounds fresh_rounds(benchmark::State& state, const fs::path& root, const SearchQuery& query,
                         const std::vector<std::string>& rg,
                         const std::vector<std::string>& rg_j1) {
    std::vector<double> spawned, calls, one_thread, j1, all;
    for (auto _ : state) {
        const FreshRound round = fresh_round(root, query);
        spawned.push_back(round.spawn_ms);
        calls.push_back(round.call_ms);
        one_thread.push_back(round.one_thread_ms);
        j1.push_back(wall_ms(rg_j1));
        all.push_back(wall_ms(rg));
        state.SetIterationTime(round.spawn_ms / 1e3);
    }
    return {.count = spawned.size(),
            .spawned = median(spawned),
            .calls = median(calls),
            .one_thread = median(one_thread),
            .j1 = median(j1),
            .all = median(all)};
}

void first_calls(benchmark::State& state, const std::string& what, const fs::path& root,
                 const std::optional<Chosen>& chosen, const char* target_j1,
                 const char* target_rg) {
    if (!chosen) {
        state.SkipWithError("no candidate query had the same lines as rg below the caps");
        return;
    }
    const SearchQuery& query = chosen->query;
    if (!same_in_fresh_processes(root, query)) {
        state.SkipWithError("the search on several threads and on one differ");
        return;
    }
    const auto rg = ripgrep_args(root, query.query, query.regex, false);
    const auto rg_j1 = ripgrep_args(root, query.query, query.regex, true);
    const FreshRounds rounds = fresh_rounds(state, root, query, rg, rg_j1);
    const std::string how = std::to_string(rounds.count) + " rounds, medians; query \"" +
                            query.query + "\" (" + std::to_string(chosen->comparison.ours) +
                            " lines, as rg)";
    using praxle::bench::figure;
    figure({.what = "search, first call in a fresh process, " + what,
            .value = rounds.calls,
            .unit = "ms",
            .reference = "rg -j1, spawn to exit",
            .reference_value = rounds.j1,
            .target = target_j1,
            .note = how + "; the call's own time"});
    figure({.what = "search, fresh process spawn to exit, " + what,
            .value = rounds.spawned,
            .unit = "ms",
            .reference = "rg -j1, spawn to exit",
            .reference_value = rounds.j1,
            .target = "",
            .note = how});
    figure({.what = "search, fresh process spawn to exit, " + what + ", vs rg",
            .value = rounds.spawned,
            .unit = "ms",
            .reference = "rg (own threads)",
            .reference_value = rounds.all,
            .target = target_rg,
            .note = how});
    figure({.what = "search, fresh process spawn to exit, " + what + ", one thread",
            .value = rounds.one_thread,
            .unit = "ms",
            .reference = "rg -j1, spawn to exit",
            .reference_value = rounds.j1,
            .target = "",
            .note = how});
    state.SetLabel(praxle::bench::kFiguresLabel);
}

// Mixed-case queries: the search lowers them, rg -i ignores their case.
const std::optional<Chosen>& greek_literal() {
    static const auto chosen =
        choose(text_trees().greek,
               {"ΑντιστροφΉ", "ΑυτόματΗ αναδίπλωση", "ΑποκρύψΗ", "Αναδίπλωση", "Γράφτηκε"}, false);
    return chosen;
}
const std::optional<Chosen>& greek_words() {
    static const auto chosen = choose(
        text_trees().greek, {"Αντιστροφ\\w+ \\w+", "\\w+ ροής \\w+", "\\w+ίπλωση \\w+"}, true);
    return chosen;
}
const std::optional<Chosen>& japanese_literal() {
    static const auto chosen =
        choose(text_trees().japanese, {"アシスタント", "アスペクト", "アイコンテーマ"}, false);
    return chosen;
}
const std::optional<Chosen>& mixed_literal() {
    static const auto chosen =
        choose(text_trees().mixed,
               {"ΑντιστροφΉ", "ДиректориЯ не", "Verzeichnis Nicht", "アシスタント"}, false);
    return chosen;
}

void BM_FirstCallGreek(benchmark::State& state) {
    first_calls(state, "Greek text, mixed-case query", text_trees().greek, greek_literal(),
                "<= 1.0", "");
}
void BM_FirstCallGreekWords(benchmark::State& state) {
    first_calls(state, "Greek text, \\w expression", text_trees().greek, greek_words(), "<= 1.0",
                "");
}
void BM_FirstCallJapanese(benchmark::State& state) {
    first_calls(state, "Japanese text", text_trees().japanese, japanese_literal(), "<= 1.0", "");
}
void BM_FirstCallMixed(benchmark::State& state) {
    first_calls(state, "mixed scripts, mixed-case query", text_trees().mixed, mixed_literal(),
                "<= 1.0", "");
}
BENCHMARK(BM_FirstCallGreek)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallGreekWords)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallJapanese)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallMixed)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);

// A tree the size of /usr/share (60,000 files, 1.1 GB): /usr/share itself, searched in place
// (both sides only read). The search stops at 20,000 files, rg reads them all; the literal is
// one rg finds few lines of.
void BM_FirstCallShare(benchmark::State& state) {
    const fs::path root = "/usr/share";
    const std::size_t files = count_files(root);
    state.counters["tree_files"] = static_cast<double>(files);
    if (files < 20'000) {
        state.SkipWithError("/usr/share is too small here");
        return;
    }
    const SearchQuery query{.query = "posix_spawnattr_setsigmask"};
    const auto one = praxle::workspace::search_workspace_threads(root, query, 1);
    const auto many = praxle::workspace::search_workspace(root, query);
    if (!one || !many || *one != *many) {
        state.SkipWithError("the search on several threads and on one differ");
        return;
    }
    const auto rg = ripgrep_args(root, query.query, false, false);
    const auto rg_j1 = ripgrep_args(root, query.query, false, true);
    if (!same_in_fresh_processes(root, query)) {
        state.SkipWithError("the search on several threads and on one differ");
        return;
    }
    const FreshRounds rounds = fresh_rounds(state, root, query, rg, rg_j1);
    const std::string how = std::to_string(rounds.count) + " rounds, medians; " +
                            std::to_string(files) + " files, literal \"" + query.query +
                            "\"; the search stops at 20,000 files, same result as on one thread";
    using praxle::bench::figure;
    figure({.what = "search, fresh process spawn to exit, /usr/share",
            .value = rounds.spawned,
            .unit = "ms",
            .reference = "rg (own threads)",
            .reference_value = rounds.all,
            .target = "<= 1.2",
            .note = how});
    figure({.what = "search, first call in a fresh process, /usr/share",
            .value = rounds.calls,
            .unit = "ms",
            .reference = "rg (own threads)",
            .reference_value = rounds.all,
            .target = "",
            .note = how + "; the call's own time"});
    figure({.what = "search, fresh process spawn to exit, /usr/share, one thread",
            .value = rounds.one_thread,
            .unit = "ms",
            .reference = "rg -j1",
            .reference_value = rounds.j1,
            .target = "",
            .note = how});
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_FirstCallShare)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// Equal work on /usr/share: the search stops at its file cap, so rg is handed the files the
// search looks at, and only those. The folders the walk finishes below the cap go to rg whole;
// of the folders it leaves part way, the entries before the first file left out go to rg one by
// one (folders whole, files by name).
struct ShareCut {
    std::vector<std::string> paths;  // for rg, in walk order
    std::size_t files = 0;           // the files the search looks at
};

ShareCut share_cut(const fs::path& root) {
    using praxle::workspace::EntryKind;
    struct Seen {
        std::string path;
        EntryKind kind;
    };
    std::vector<Seen> seen;
    std::optional<std::string> first_left;
    ShareCut cut;
    auto walker = praxle::workspace::build_workspace_walker(root, root);
    while (const auto* item = walker.next()) {
        if (item->error != 0 || item->depth == 0 || item->kind == EntryKind::Symlink)
            continue;
        const bool folder = item->kind == EntryKind::Dir;
        if (!folder && cut.files == praxle::workspace::kMaxSearchFiles) {
            first_left = std::string(item->path);
            break;
        }
        cut.files += !folder;
        seen.push_back({std::string(item->path), item->kind});
    }
    if (!first_left) {
        cut.paths = {root.string()};
        return cut;
    }
    auto parent = [](std::string_view path) {
        return std::string(path.substr(0, path.rfind('/')));
    };
    std::set<std::string> partial;  // the folders holding the first file left out, root included
    for (std::string folder = parent(*first_left);; folder = parent(folder)) {
        partial.insert(folder);
        if (folder.size() <= root.string().size())
            break;
    }
    for (const Seen& entry : seen) {
        // Only regular files by name: rg would wait on a named pipe it is handed.
        const bool whole = entry.kind == EntryKind::Dir || entry.kind == EntryKind::File;
        if (whole && partial.contains(parent(entry.path)) && !partial.contains(entry.path))
            cut.paths.push_back(entry.path);
    }
    return cut;
}

const ShareCut& share() {
    static const ShareCut cut = share_cut("/usr/share");
    return cut;
}

std::vector<std::string> ripgrep_cut_args(const SearchQuery& query, bool one_thread) {
    std::vector<std::string> args = kRipgrepSearch;
    if (one_thread)
        args.push_back("-j1");
    if (!query.regex)
        args.push_back("-F");
    args.insert(args.end(), {"-e", query.query});
    args.insert(args.end(), share().paths.begin(), share().paths.end());
    return args;
}

// The first candidate the search finds lines for, below the result cap, with the same lines as
// rg on the same files.
std::optional<Chosen> choose_on_share(std::initializer_list<const char*> candidates, bool regex) {
    const fs::path root = "/usr/share";
    for (const char* candidate : candidates) {
        const SearchQuery query{.query = candidate, .regex = regex};
        const auto result = praxle::workspace::search_workspace(root, query);
        if (!result)
            continue;
        Comparison c;
        std::set<std::string> ours;
        for (const auto& match : result->matches) {
            if (match.line) {
                ours.insert(line_key(match.path, *match.line, match.text));
            } else {
                ++c.paths;
            }
        }
        const std::set<std::string> theirs = ripgrep_lines(root, ripgrep_cut_args(query, false));
        c.ours = ours.size();
        c.ripgrep = theirs.size();
        std::vector<std::string> different;
        std::set_symmetric_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                                      std::back_inserter(different));
        c.different = different.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(different.size(), 5); ++i)
            std::fprintf(stderr, "  %s only on one side\n", different[i].c_str());
        std::fprintf(stderr,
                     "/usr/share query %s%s%s: %zu lines (rg on the same files %zu), %zu paths, "
                     "%zu different\n",
                     regex ? "/" : "\"", candidate, regex ? "/" : "\"", c.ours, c.ripgrep, c.paths,
                     c.different);
        if (c.ours >= 1 && c.ours + c.paths < praxle::workspace::kDefaultSearchResults &&
            c.different == 0) {
            return Chosen{query, c};
        }
    }
    return std::nullopt;
}

void first_calls_on_share(benchmark::State& state, const std::optional<Chosen>& chosen,
                          const std::string& what) {
    const fs::path root = "/usr/share";
    state.counters["files"] = static_cast<double>(share().files);
    state.counters["rg_paths"] = static_cast<double>(share().paths.size());
    if (share().files < praxle::workspace::kMaxSearchFiles) {
        state.SkipWithError("/usr/share is too small here");
        return;
    }
    if (!chosen) {
        state.SkipWithError("no candidate query had the same lines as rg on the same files");
        return;
    }
    const SearchQuery& query = chosen->query;
    if (!same_in_fresh_processes(root, query)) {
        state.SkipWithError("the search on several threads and on one differ");
        return;
    }
    const FreshRounds rounds = fresh_rounds(state, root, query, ripgrep_cut_args(query, false),
                                            ripgrep_cut_args(query, true));
    const std::string how =
        std::to_string(rounds.count) + " rounds, medians; " + std::to_string(share().files) +
        " files, the search's up to its cap, rg handed the same (" +
        std::to_string(share().paths.size()) + " paths); " + what + " \"" + query.query + "\" (" +
        std::to_string(chosen->comparison.ours) + " lines, as rg)";
    using praxle::bench::figure;
    figure({.what = "search, /usr/share, same files as rg, spawn to exit, " + what,
            .value = rounds.spawned,
            .unit = "ms",
            .reference = "rg (own threads), same files",
            .reference_value = rounds.all,
            .target = "<= 1.2",
            .note = how});
    figure({.what = "search, /usr/share, same files as rg, the call's own time, " + what,
            .value = rounds.calls,
            .unit = "ms",
            .reference = "rg (own threads), same files",
            .reference_value = rounds.all,
            .target = "",
            .note = how});
    figure({.what = "search, /usr/share, same files as rg, one thread, " + what,
            .value = rounds.one_thread,
            .unit = "ms",
            .reference = "rg -j1, same files",
            .reference_value = rounds.j1,
            .target = "<= 1.0",
            .note = how});
    state.SetLabel(praxle::bench::kFiguresLabel);
}

void BM_FirstCallShareSameFiles(benchmark::State& state) {
    static const auto chosen =
        choose_on_share({"getaddrinfo", "posix_spawn", "inotify_add_watch"}, false);
    first_calls_on_share(state, chosen, "literal");
}
void BM_FirstCallShareSameFilesRegex(benchmark::State& state) {
    static const auto chosen =
        choose_on_share({"pthread_\\w+_timed\\w+", "getaddrinfo_\\w*", "epoll_\\w+\\("}, true);
    first_calls_on_share(state, chosen, "expression");
}
BENCHMARK(BM_FirstCallShareSameFiles)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallShareSameFilesRegex)
    ->UseManualTime()
    ->Iterations(kFirstCallRounds)
    ->Unit(benchmark::kMillisecond);
#endif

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
