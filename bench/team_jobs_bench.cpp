// Team job checks at the sizes a worker's reply can reach: a documentation-only answer of 60 KB
// whose new text holds the old text at every line (each place is tried), and the delegation of
// a 40 KB file in a repository (reading, hashing, the link checks).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/tool_args.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = praxle::agent;

// {"replacements":[{"path":"a.js","old_text":"// c\n","new_text":"// c\n// c\n…code\n"}]}
std::string many_places_answer() {
    std::string new_text;
    while (new_text.size() < 50000)
        new_text += "// c\n";
    new_text += "code\n";
    std::string out = R"({"replacements":[{"path":"a.js","old_text":"// c\n","new_text":)";
    praxle::json::write_string(out, new_text);
    out += "}]}";
    return out;
}

void BM_DocsOnlyAnswerManyPlaces(benchmark::State& state) {
    const std::string answer = many_places_answer();
    agent::JobSpec job;
    job.job_type = praxle::JobType::WriteDocstrings;
    job.files = {agent::JobFile{"a.js", "// c\ncode\n", "h", std::nullopt}};
    for (auto _ : state) {
        auto checked = agent::process_worker_answer(fs::path("/nonexistent"), job, answer);
        if (checked || checked.error().text !=
                           "a replacement in a.js changes code, not only "
                           "documentation") {
            state.SkipWithError("the answer was not checked to its end");
            return;
        }
        benchmark::DoNotOptimize(checked);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_DocsOnlyAnswerManyPlaces)->Unit(benchmark::kMillisecond);

void BM_ValidateDelegation40KB(benchmark::State& state) {
    static const praxle::test_support::TempDir dir("praxle-bench-team");
    static const praxle::test_support::IsolatedGitConfig isolated(dir.path());
    static const fs::path root = [] {
        std::string code;
        while (code.size() < 40000)
            code += "export function f() { return 1; }\n";
        praxle::test_support::make_repository(dir / "repo", {{"src/big.js", code}});
        return fs::canonical(dir / "repo");
    }();
    agent::ToolContext context;
    context.root = root;
    auto args = praxle::json::parse<agent::DelegateArgs>(
        R"({"job_type":"mechanical_edit","instructions":"rename f","inputs":{"files":["src/big.js"]}})");
    for (auto _ : state) {
        auto plan = agent::validate_delegation(context, *args, praxle::Access::Edit);
        if (!plan) {
            state.SkipWithError(plan.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_ValidateDelegation40KB)->Unit(benchmark::kMillisecond);

}  // namespace
