// The worker choice of one delegated job against two fake servers on loopback: an Ollama server
// listing 30 models (its listing is api/tags plus one api/show per model) and an
// OpenAI-compatible one, every listed model a worker. Reports the time of a choice and the
// requests each server got per choice.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "team/worker_choice.hpp"
#include "windowless_shell.hpp"

namespace {

using namespace praxle;
using namespace praxle::desktop;
using bench::check;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

constexpr int kOllamaModels = 30;
constexpr int kOpenAiModels = 5;

std::vector<FakeModel> models(const std::string& prefix, int count) {
    std::vector<FakeModel> out;
    for (int i = 0; i < count; ++i) {
        FakeModel m;
        m.id = prefix + std::to_string(i);
        m.context_length = 32768;
        m.capabilities = {"completion"};
        out.push_back(m);
    }
    return out;
}

struct Team {
    Team() {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_unique<AppState>(std::move(*lock), std::move(*database), dir.path());
        DatabaseLock held = state->db.lock();
        storage::Connection& conn = held.connection();
        auto add = [&](const std::string& id, const FakeModelServer& server, ProviderKind kind,
                       const std::vector<FakeModel>& listed) {
            check(storage::insert_provider(conn, id, id, kind, server.base_url(),
                                           EndpointScope::Loopback)
                      .has_value(),
                  "provider");
            for (const FakeModel& m : listed) {
                check(storage::add_team_worker(conn, {id, m.id}, now_rfc3339()).has_value(),
                      "worker");
            }
        };
        add("ollama", ollama, ProviderKind::Ollama, models("ol-", kOllamaModels));
        add("openai", openai, ProviderKind::OpenAiCompatible, models("oa-", kOpenAiModels));
    }

    test_support::TempDir dir{"praxle-bench"};
    FakeModelServer ollama{ServerFlavor::Ollama, models("ol-", kOllamaModels)};
    FakeModelServer openai{ServerFlavor::OpenAi, models("oa-", kOpenAiModels)};
    std::unique_ptr<AppState> state;  // goes before its folder
};

void BM_PickWorker(benchmark::State& bench) {
    Team team;
    Executor executor;
    const storage::ModelRef leader{"openai", "lead"};
    const PickJob job{JobType::SummarizeFile, std::nullopt, 12000};
    for (auto _ : bench) {
        auto choice = pick_worker(*team.state, executor, leader, job);
        if (!choice)
            bench.SkipWithError(choice.error().message.c_str());
    }
    const double choices = double(bench.iterations());
    bench.counters["ollama requests/choice"] = double(team.ollama.requests().size()) / choices;
    bench.counters["openai requests/choice"] = double(team.openai.requests().size()) / choices;
}
BENCHMARK(BM_PickWorker)->Unit(benchmark::kMillisecond);

}  // namespace
