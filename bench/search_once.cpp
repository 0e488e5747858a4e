// One search in a process of its own, as the first call a program makes: the benchmarks time it
// from spawn to exit beside ripgrep's, and read the time of the call itself from the last line.
// Prints the result's JSON form, or with --count only the number of matches, `truncated` and
// `too_large`; then "call_ms <milliseconds>".
//
//   praxle_search_once [--regex] [--count] [--threads N] <root> <query>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "praxle/workspace/search.hpp"
#include "search_threads.hpp"

int main(int argc, char** argv) {
    bool regex = false, count = false;
    int threads = -1;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--regex") == 0) {
            regex = true;
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: %s [--regex] [--count] [--threads N] <root> <query>\n",
                     argv[0]);
        return 2;
    }
    const praxle::workspace::SearchQuery query{.query = argv[i + 1], .regex = regex};
    const auto start = std::chrono::steady_clock::now();
    const auto result = threads < 0 ? praxle::workspace::search_workspace(argv[i], query)
                                    : praxle::workspace::search_workspace_threads(
                                          argv[i], query, static_cast<unsigned>(threads));
    const double call_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().display().c_str());
        return 1;
    }
    if (count) {
        std::printf("%zu matches, truncated %d, too_large %u\n", result->matches.size(),
                    result->truncated ? 1 : 0, result->too_large);
    } else {
        std::string out;
        praxle::workspace::write_json(*result, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::printf("call_ms %.3f\n", call_ms);
    return 0;
}
