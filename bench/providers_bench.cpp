// Model-server client: decoding a long streamed answer of one-token chunks, and how soon a
// cancelled stream ends.

#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <future>
#include <thread>

#include "praxle/providers/lines.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace {

using namespace praxle;
using namespace praxle::providers;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ServerFlavor;

constexpr int kTokens = 20'000;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// One token per chunk, as llama.cpp and vLLM stream them.
std::string one_token_stream(int tokens) {
    ScriptedReply reply;
    for (int i = 0; i < tokens; ++i)
        reply.content.push_back(i % 7 == 0 ? " the" : " tok");
    reply.usage = std::pair<std::uint32_t, std::uint32_t>{100, static_cast<std::uint32_t>(tokens)};
    std::string body;
    for (const std::string& event : test_support::openai_sse(reply))
        body += event;
    return body;
}

ChatRequest request() {
    ChatRequest r;
    r.model = "m";
    r.messages.push_back({ChatRole::User, "hello", {}, std::nullopt});
    return r;
}

// The whole chain: loopback HTTP, libcurl, line splitter, decoder, think splitter, callback.
void BM_StreamOneTokenChunks(benchmark::State& state) {
    FakeModelServer server(ServerFlavor::OpenAi);
    const std::string body = one_token_stream(kTokens);
    server.script("POST", "/v1/chat/completions", {Reply::split(body, 16 * 1024)});
    ProviderClient client;
    auto endpoint =
        *build_provider_endpoint(ProviderKind::OpenAiCompatible, server.base_url(), std::nullopt);
    std::size_t content_bytes = 0;
    // The client side runs on this thread only (the fake server has threads of its own), so this
    // thread's CPU time is what the chain costs per chunk.
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        content_bytes = 0;
        auto reply =
            stream_chat(client, endpoint, request(), CancellationToken(), [&](StreamEvent e) {
                if (auto* c = std::get_if<events::Content>(&e))
                    content_bytes += c->text.size();
            });
        if (!reply || content_bytes == 0)
            state.SkipWithError("the stream failed");
    }
    const double chunks = double(kTokens) * double(state.iterations());
    state.counters["chunks/s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
    state.counters["cpu_us/chunk"] = (thread_cpu_seconds() - cpu_start) * 1e6 / chunks;
    state.SetBytesProcessed(std::int64_t(body.size()) * state.iterations());
}
// Rates against the wall clock: the reply reaches the caller no faster than that.
BENCHMARK(BM_StreamOneTokenChunks)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same answer without the network: line splitter, decoder and think splitter alone.
void BM_DecodeOneTokenChunks(benchmark::State& state) {
    const std::string body = one_token_stream(kTokens);
    ProviderLimits limits;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        test_support::FakeClock clock;
        ThinkSplitter splitter(ThinkSplitter::Options{}, clock);
        std::size_t events = 0;
        StreamCallback sink = [&](StreamEvent) { ++events; };
        DecodeContext ctx(splitter, sink, limits);
        LineSplitter lines;
        for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
            auto complete = lines.feed(std::string_view(body).substr(at, 16 * 1024));
            for (std::string_view line : *complete)
                (void)decode_openai_line(line, ctx);
        }
        splitter.finish(true, sink);
        benchmark::DoNotOptimize(events);
    }
    const double chunks = double(kTokens) * double(state.iterations());
    state.counters["chunks/s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
    state.counters["cpu_us/chunk"] = (thread_cpu_seconds() - cpu_start) * 1e6 / chunks;
}
BENCHMARK(BM_DecodeOneTokenChunks)->Unit(benchmark::kMillisecond);

// From cancel() on another thread to the return of stream_chat, while it waits for a chunk.
void BM_CancelWhileStreaming(benchmark::State& state) {
    FakeModelServer server(ServerFlavor::OpenAi);
    ProviderClient client;
    auto endpoint =
        *build_provider_endpoint(ProviderKind::OpenAiCompatible, server.base_url(), std::nullopt);
    for (auto _ : state) {
        // The answer stalls after its first chunk until the iteration releases the server's
        // thread again.
        auto release = server.gate();
        server.script(
            "POST", "/v1/chat/completions",
            {Reply::pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n"})
                 .wait(release)});
        CancellationToken token;
        std::promise<void> streaming;
        std::atomic<bool> signalled{false};
        std::chrono::steady_clock::time_point returned;
        std::thread reader([&] {
            auto reply = stream_chat(client, endpoint, request(), token, [&](StreamEvent e) {
                if (std::holds_alternative<events::ContentHeld>(e) && !signalled.exchange(true)) {
                    streaming.set_value();
                }
            });
            returned = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(reply);
        });
        streaming.get_future().wait();
        auto cancelled = std::chrono::steady_clock::now();
        token.cancel();
        reader.join();
        release->open();
        state.SetIterationTime(std::chrono::duration<double>(returned - cancelled).count());
    }
}
BENCHMARK(BM_CancelWhileStreaming)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
