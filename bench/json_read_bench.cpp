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
    PRAXLE_JSON_RECORD(Delta, field(std::optional<std::string>, role, optional),
                       field(std::optional<std::string>, content, optional),
                       field(std::optional<std::string>, reasoning_content, optional));
};

struct Choice {
    PRAXLE_JSON_RECORD(Choice, field(uint32_t, index, defaulted), field(Delta, delta, defaulted),
                       field(std::optional<std::string>, finish_reason, optional));
};

struct Chunk {
    PRAXLE_JSON_RECORD(Chunk, field(std::vector<Choice>, choices, defaulted));
};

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
