// GitHub: the pull request list of a repository with 20 open pull requests, each request 50 ms
// late at the fake API. 41 requests (the list, then check runs and statuses of each head commit)
// one after another; the figure is the total time against 41 × 50 ms, with the connections the
// requests needed.

#include <benchmark/benchmark.h>

#include "figures.hpp"
#include "praxle/github/pulls.hpp"
#include "praxle/test_support/fake_github_api.hpp"

namespace {

using namespace praxle;

constexpr int kPulls = 20;
constexpr int kDelayMs = 50;

void BM_GithubPullsWithChecks(benchmark::State& state) {
    test_support::FakeGithubApi api;
    std::vector<nlohmann::json> pulls;
    for (int i = 1; i <= kPulls; ++i) {
        const std::string sha = "sha" + std::to_string(i);
        pulls.push_back({{"number", i}, {"state", "open"}, {"head", {{"ref", "b"}, {"sha", sha}}}});
        api.set_checks("octo", "app", sha, {{{"status", "completed"}, {"conclusion", "success"}}},
                       {{{"state", "success"}}});
    }
    api.set_pulls("octo", "app", pulls);
    api.set_delay(std::chrono::milliseconds(kDelayMs));
    std::vector<double> times;
    std::size_t connections = 0;
    std::size_t requests = 0;
    for (auto _ : state) {
        const std::size_t before_connections = api.server().connections();
        const std::size_t before_requests = api.requests().size();
        double ms = bench::ms_of([&] {
            github::GitHubClient client = github::new_github_client("ghp_fake_token", api.base());
            auto list = github::fetch_pulls(client, "octo", "app");
            benchmark::DoNotOptimize(list);
        });
        times.push_back(ms);
        connections = api.server().connections() - before_connections;
        requests = api.requests().size() - before_requests;
    }
    const double floor = double((1 + 2 * kPulls) * kDelayMs);
    bench::figure({.what = "github_pulls, 20 open pull requests, 50 ms per request",
                   .value = bench::median(times),
                   .unit = "ms",
                   .reference = "41 requests × 50 ms",
                   .reference_value = floor,
                   .target = "<= 1.1",
                   .note = std::to_string(requests) + " requests over " +
                           std::to_string(connections) + " connection(s)"});
    state.SetLabel(bench::kFiguresLabel);
}
BENCHMARK(BM_GithubPullsWithChecks)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
