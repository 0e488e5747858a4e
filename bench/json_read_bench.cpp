// Reading one streamed chat chunk, as the model-server client does for every delta.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "praxle/base/json_read.hpp"

namespace {

using namespace praxle;

struct Delta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
};
constexpr json::Field kDeltaFields[] = {{"role", json::kOptional},
                                        {"content", json::kOptional},
                                        {"reasoning_content", json::kOptional}};
constexpr json::Record kDelta{"struct Delta", kDeltaFields};
void read_json(json::Reader& r, Delta& d) {
    r.read_fields(kDelta, d.role, d.content, d.reasoning_content);
}

struct Choice {
    uint32_t index = 0;
    Delta delta;
    std::optional<std::string> finish_reason;
};
constexpr json::Field kChoiceFields[] = {
    {"index", json::kDefaulted}, {"delta", json::kDefaulted}, {"finish_reason", json::kOptional}};
constexpr json::Record kChoice{"struct Choice", kChoiceFields};
void read_json(json::Reader& r, Choice& c) {
    r.read_fields(kChoice, c.index, c.delta, c.finish_reason);
}

struct Chunk {
    std::vector<Choice> choices;
};
constexpr json::Field kChunkFields[] = {{"choices", json::kDefaulted}};
constexpr json::Record kChunk{"struct Chunk", kChunkFields};
void read_json(json::Reader& r, Chunk& c) {
    r.read_fields(kChunk, c.choices);
}

const std::string kSmallChunk = R"({"choices":[{"delta":{"content":"x"}}]})";
const std::string kTypicalChunk =
    R"({"id":"chatcmpl-8f2a7c1e","object":"chat.completion.chunk","created":1718000000,)"
    R"("model":"qwen2.5-coder-32b-instruct","system_fingerprint":"b3561-6e02327e",)"
    R"("choices":[{"index":0,"delta":{"content":" the function returns"},"logprobs":null,)"
    R"("finish_reason":null}]})";

void BM_ReadChunk(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto chunk = json::parse<Chunk>(text);
        benchmark::DoNotOptimize(chunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK_CAPTURE(BM_ReadChunk, small, kSmallChunk);
BENCHMARK_CAPTURE(BM_ReadChunk, typical, kTypicalChunk);

// For comparison: building a generic value of the same chunk.
void BM_DomChunk(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK_CAPTURE(BM_DomChunk, typical, kTypicalChunk);

}  // namespace
