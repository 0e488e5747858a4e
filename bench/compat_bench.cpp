// Compatibility run: how soon a cancel ends a run waiting on each kind of probe, and a whole run
// against a server that answers at once (time per check).

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "figures.hpp"
#include "praxle/providers/compat.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/model_script.hpp"

namespace {

using namespace praxle;
using namespace praxle::providers;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ModelScript;
using test_support::RecordedRequest;
using test_support::ScriptEntry;
using test_support::ServerFlavor;

// A model that does everything at once.
std::vector<ScriptEntry> instant_model() {
    std::vector<ScriptEntry> entries(5);
    entries[0].tools = true;
    entries[0].tool_result_last = true;
    entries[0].echo_tool_result = true;
    entries[1].tools = true;
    entries[1].reply.tool_calls = {{"c1", "get_weather", {"{\"city\":\"Oslo\"}"}}};
    entries[1].reply.finish_reason = "tool_calls";
    entries[1].calls_until_results = 10;
    entries[1].reply.content = {"Done."};
    entries[2].json_mode = true;
    entries[2].reply.content = {"{\"city\":\"Oslo\"}"};
    entries[3].contains = "printing press";
    entries[3].reply.content = std::vector<std::string>(60, "abc");
    entries[4].reply.content = {"ok"};
    for (ScriptEntry& entry : entries)
        entry.usage_from_prompt = true;
    return entries;
}

struct Served {
    explicit Served(std::vector<ScriptEntry> entries)
        : server(ServerFlavor::Vllm, {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}}),
          script(ServerFlavor::Vllm) {
        script.set(std::move(entries));
        server.on("POST", server.chat_path(),
                  [this](const RecordedRequest& r) { return script.answer(r, server); });
        endpoint = *build_provider_endpoint(ProviderKind::OpenAiCompatible, server.base_url(),
                                            std::nullopt);
    }
    FakeModelServer server;
    ModelScript script;
    ProviderEndpoint endpoint;
};

void BM_CompatRunInstantServer(benchmark::State& state) {
    Served served(instant_model());
    ProviderClient client;
    double total_ms = 0;
    for (auto _ : state) {
        total_ms += bench::ms_of([&] {
            auto outcome =
                compat_run(client, served.endpoint, "m", CancellationToken(), nullptr, nullptr);
            benchmark::DoNotOptimize(outcome);
        });
    }
    state.counters["ms/check"] =
        total_ms / (static_cast<double>(state.iterations()) * static_cast<double>(kCheckIdCount));
}
BENCHMARK(BM_CompatRunInstantServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Cancel-to-answer: the run waits on a held request of each kind; the time from the cancel to
// compat_run's return.
void BM_CompatCancelWhileHeld(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    std::vector<ScriptEntry> entries = instant_model();
    ScriptEntry held;
    held.hold = true;
    if (kind == 0) {  // the tool probe
        held.tools = true;
        held.stream = false;
    } else {  // a streamed probe
        held.json_mode = true;
    }
    entries.insert(entries.begin(), held);
    Served served(entries);
    ProviderClient client;
    const std::string path = kind == 2 ? "/v1/models" : served.server.chat_path();
    if (kind == 2) {  // a held listing, which is the model information of this kind of server
        auto listings = std::make_shared<std::atomic<int>>(0);
        auto gate = served.server.gate();
        served.server.on("GET", "/v1/models", [listings, gate](const RecordedRequest&) {
            auto reply = test_support::Reply::json(
                R"({"object":"list","data":[{"id":"m","object":"model","owned_by":"vllm"}]})");
            if (listings->fetch_add(1) >= 1)
                reply.hold(gate);
            return reply;
        });
        served.script.set(instant_model());
    }
    for (auto _ : state) {
        CancellationToken token;
        auto run = std::async(std::launch::async, [&] {
            return compat_run(client, served.endpoint, "m", token, nullptr, nullptr);
        });
        served.server.wait_for_in_flight(path, 1);
        const auto cancelled = std::chrono::steady_clock::now();
        token.cancel();
        auto outcome = run.get();
        const auto returned = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(outcome);
        state.SetIterationTime(std::chrono::duration<double>(returned - cancelled).count());
    }
    static const char* const kNames[] = {"tool probe", "streamed probe", "model information"};
    state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_CompatCancelWhileHeld)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10);

}  // namespace
