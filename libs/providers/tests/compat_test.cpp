#include "praxle/providers/compat.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/model_script.hpp"

namespace praxle::providers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::FakeClock;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::ModelScript;
using test_support::RawTcpServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using test_support::ScriptEntry;
using test_support::ServerFlavor;

ProviderEndpoint endpoint_of(const FakeModelServer& server) {
    return *build_provider_endpoint(
        server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible,
        server.base_url(), std::nullopt);
}

ProviderEndpoint nowhere() {
    return *build_provider_endpoint(ProviderKind::OpenAiCompatible, "http://127.0.0.1:9/v1",
                                    std::nullopt);
}

ScriptedToolCall call(std::string name, std::string arguments, std::string id = "c1") {
    return {std::move(id), std::move(name), {std::move(arguments)}};
}

// A fake model server answered by a script, with a run context against it.
struct Served {
    Served(ServerFlavor flavor, std::vector<ScriptEntry> entries,
           std::vector<FakeModel> models = {FakeModel{
               "m", {}, {}, "llama", "llm", true, {}, {}, {}}})
        : server(flavor, std::move(models)), script(flavor, &clock) {
        script.set(std::move(entries));
        server.on("POST", server.chat_path(),
                  [this](const RecordedRequest& r) { return script.answer(r, server); });
    }
    // The handler reads the script: the server stops before it goes.
    ~Served() { server.stop(); }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    RunContext context() {
        return RunContext(
            client, endpoint_of(server), "m", CancellationToken(), [this] { return busy.load(); },
            nullptr, clock);
    }
    std::vector<json> chat_bodies() const {
        std::vector<json> out;
        for (const RecordedRequest& r : server.requests_to(server.chat_path()))
            out.push_back(r.json());
        return out;
    }

    FakeClock clock;
    FakeModelServer server;
    ModelScript script;
    ProviderClient client;
    std::atomic<bool> busy{false};
};

TEST(CompatAttempts, TheRuleSortsEachErrorKind) {
    struct Case {
        ProviderError error;
        std::optional<StepResult> step;  // none: the attempt only failed
    };
    auto status = [](std::uint16_t code, std::string text) {
        return ProviderError::http_status(code, std::move(text), false, false);
    };
    const Case cases[] = {
        {status(401, "bad key"),
         StepResult{{"the server could not be used (401): bad key", CheckState::Unknown}, true}},
        {status(403, "no"),
         StepResult{{"the server could not be used (403): no", CheckState::Unknown}, true}},
        {status(429, "slow down"),
         StepResult{{"the server is busy (429): slow down", CheckState::Unknown}, true}},
        {status(500, "boom"),
         StepResult{{"the server could not be used (500): boom", CheckState::Unknown}, true}},
        {status(404, "no such route"),
         StepResult{{"the server refused (404): no such route", CheckState::Missing}, false}},
        {ProviderError::timeout(),
         StepResult{{"the server did not respond in time", CheckState::Unknown}, true}},
        {ProviderError::connection_lost(),
         StepResult{{"the connection to the server was lost", CheckState::Unknown}, true}},
        {ProviderError::bad_response("odd"), std::nullopt},
        {ProviderError::server_error("oops"), std::nullopt},
        {ProviderError::invalid_url("x"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_provider_error(c.error));
        EXPECT_EQ(sort_attempt_error(c.error, CheckState::Missing), c.step);
    }
}

TEST(CompatAttempts, RetriesFailuresAndCountsTriesOnlyWhenThereWereSeveral) {
    ProviderClient client;
    RunContext ctx(client, nowhere(), "m", CancellationToken(), nullptr, nullptr);
    struct Case {
        unsigned attempts;
        std::vector<AttemptResult> results;
        StepResult step;
        std::size_t used;
    };
    const std::vector<Case> cases = {
        {3,
         {ProviderError::bad_response("a"), ProviderError::server_error("b"),
          Verdict{false, "the reply was not a JSON object: hello"}},
         {{"the reply was not a JSON object: hello (tried 3 times)", CheckState::Missing}},
         3},
        {3, {Verdict{false, "first"}, Verdict{true, "second"}}, {{"second", CheckState::Ok}}, 2},
        {1, {Verdict{false, "only"}}, {{"only", CheckState::Missing}}, 1},
        {3,
         {ProviderError::http_status(404, "gone", false, false)},
         {{"the server refused (404): gone", CheckState::Missing}},
         1},
    };
    for (const Case& c : cases) {
        std::size_t used = 0;
        auto step =
            run_attempts(ctx, c.attempts, CheckState::Missing, [&]() { return c.results[used++]; });
        ASSERT_TRUE(step);
        EXPECT_EQ(*step, c.step);
        EXPECT_EQ(used, c.used);
    }
    auto cancelled = run_attempts(ctx, 3, CheckState::Missing,
                                  [] { return AttemptResult(ProviderError::cancelled()); });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ProviderError::Kind::Cancelled);
}

TEST(CompatReportDraft, AdviceOnlyForMissingAndFillTouchesOnlyUntouchedChecks) {
    std::vector<CheckResult> checks = fresh_checks();
    set_check_result(checks, ServerKind::Ollama, CheckId::ModelListed,
                     {"the server does not list this model", CheckState::Missing});
    EXPECT_EQ(checks[0].advice, std::nullopt);
    set_check_result(checks, ServerKind::Ollama, CheckId::ToolResults, {"x", CheckState::Missing});
    EXPECT_EQ(checks[2].advice, check_advice(CheckId::ToolResults, ServerKind::Ollama));
    EXPECT_TRUE(checks[2].advice->starts_with("Pick a model that Ollama lists"));
    set_check_result(checks, ServerKind::Ollama, CheckId::ToolResults, {"y", CheckState::Ok});
    EXPECT_EQ(checks[2].advice, std::nullopt);
    set_check_result(checks, ServerKind::LmStudio, CheckId::TokenCounts,
                     {"z", CheckState::Unknown});
    EXPECT_EQ(checks[4].advice, std::nullopt);
    EXPECT_EQ(check_advice(CheckId::PrefixCache, ServerKind::LmStudio),
              check_advice(CheckId::PrefixCache, ServerKind::Other));

    set_check_result(checks, ServerKind::Other, CheckId::StreamedToolCalls,
                     {"needs working tool calls", CheckState::NotRun});
    fill_not_run(checks, "the run stopped before this check");
    EXPECT_EQ(checks[3].detail, "needs working tool calls");
    EXPECT_EQ(checks[2].detail, "y");
    EXPECT_EQ(checks[4].detail, "z");
    EXPECT_EQ(checks[5].detail, "the run stopped before this check");
    EXPECT_EQ(checks[5].state, CheckState::NotRun);
}

TEST(CompatTexts, LongPromptNotesAndShortenedDetails) {
    EXPECT_EQ(long_prompt_text(0), " Reply with the word ok.");
    const std::string five = long_prompt_text(5);
    EXPECT_EQ(five.size(), 39u);
    EXPECT_TRUE(five.starts_with("Reference "));
    EXPECT_TRUE(five.ends_with(" Reply with the word ok."));
    const std::string digits = five.substr(10, 5);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    const std::string long_text = long_prompt_text(100);
    EXPECT_EQ(long_text.size(), 324u);
    EXPECT_EQ(long_text.substr(24, 20), "Record 0 0: the quic");

    EXPECT_EQ(long_run_notes(262144).size(), 1197u);
    EXPECT_EQ(long_run_notes(std::nullopt).size(), 840u);
    EXPECT_EQ(long_run_notes(512).size(), 84u);

    EXPECT_EQ(shorten_detail("  short \n"), "short");
    EXPECT_EQ(shorten_detail(std::string(200, 'x')), std::string(80, 'x') + "...");
    EXPECT_EQ(random_reference_code().size(), 6u);
}

TEST(CompatTimedProbe, CountsPiecesAndStopsAtTheTokenLimit) {
    struct Case {
        std::vector<std::string> pieces;
        std::uint64_t limit;
        std::uint64_t chunks;
    };
    const Case cases[] = {
        {std::vector<std::string>(100, "a"), 50, 50},
        {std::vector<std::string>(20, std::string(40, 'b')), 100, 10},
    };
    for (const Case& c : cases) {
        // Reasoning in a field of its own goes out piece by piece (the start of an answer's
        // text may be held back until the stream shows how it began).
        ScriptEntry entry;
        entry.reply.reasoning = c.pieces;
        entry.piece_delay = milliseconds(10);
        Served served(ServerFlavor::Vllm, {entry});
        RunContext ctx = served.context();
        TimedProbe probe =
            stream_timed_probe(ctx, build_probe_request(ctx, {}, false, false), c.limit);
        ASSERT_TRUE(std::holds_alternative<ChatReply>(probe.outcome));
        EXPECT_EQ(probe.chunks, c.chunks);
        EXPECT_FALSE(ctx.cancel.is_cancelled());  // the limit stops the stream, not the run
    }
}

TEST(CompatTimedProbe, AToolCallSetsTheFirstItemTimeWithoutCharacters) {
    ScriptEntry entry;
    entry.reply.tool_calls = {call("get_weather", "{\"city\":\"Oslo\"}")};
    entry.reply.finish_reason = "tool_calls";
    entry.first_delay = milliseconds(1500);
    Served served(ServerFlavor::Vllm, {entry});
    RunContext ctx = served.context();
    TimedProbe probe =
        stream_timed_probe(ctx, build_probe_request(ctx, {}, true, false), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ChatReply>(probe.outcome));
    ASSERT_TRUE(probe.first_item_time);
    EXPECT_EQ(*probe.first_item_time, milliseconds(1500));
    EXPECT_EQ(probe.chars, 0u);
    EXPECT_EQ(probe.chunks, 0u);
}

TEST(CompatTimedProbe, HeldContentIsTimedWhenItArrivesAndCountedWhenReleased) {
    // A fresh client does not know how the model begins its answers, so the start of the text is
    // held back until the stream ends.
    ScriptEntry entry;
    entry.reply.content = {"ab", "cd", "ef"};
    entry.first_delay = milliseconds(1500);
    entry.piece_delay = milliseconds(100);
    Served served(ServerFlavor::Vllm, {entry});
    RunContext ctx = served.context();
    TimedProbe probe =
        stream_timed_probe(ctx, build_probe_request(ctx, {}, false, false), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ChatReply>(probe.outcome));
    ASSERT_TRUE(probe.first_item_time);
    EXPECT_EQ(*probe.first_item_time, milliseconds(1600));  // the role chunk, then "ab"
    EXPECT_EQ(probe.chars, 6u);
    EXPECT_EQ(probe.chunks, 1u);
}

TEST(CompatTimedProbe, AnErrorFinishIsAFailureAndATimeoutIsNotRepeated) {
    ScriptEntry gave_up;
    gave_up.reply.content = {"x"};
    gave_up.reply.finish_reason = "error";
    Served served(ServerFlavor::Vllm, {gave_up});
    RunContext ctx = served.context();
    TimedProbe probe =
        stream_timed_probe(ctx, build_probe_request(ctx, {}, false, false), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TimedProbe::Failed>(probe.outcome));
    EXPECT_EQ(std::get<TimedProbe::Failed>(probe.outcome).text, "the server gave up on the reply");

    ProviderLimits limits;
    limits.first_reply_wait = milliseconds(100);
    ProviderClient impatient(limits);
    served.server.script("POST", served.server.chat_path(), {Reply::silent()});
    RunContext slow(impatient, endpoint_of(served.server), "m", CancellationToken(), nullptr,
                    nullptr);
    const std::size_t before = served.server.count(served.server.chat_path());
    probe = stream_timed_probe(slow, build_probe_request(slow, {}, false, false), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(probe.outcome));
    EXPECT_EQ(std::get<ProviderError>(probe.outcome).kind, ProviderError::Kind::Timeout);
    EXPECT_EQ(served.server.count(served.server.chat_path()), before + 1);
}

TEST(CompatProbes, AServerOutOfReachIsTriedOnceMore) {
    // Each connection is cut before an answer while `resets` lasts, then answered.
    ScriptedReply reply;
    reply.content = {"ok"};
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Connection: close\r\n\r\n";
    for (const std::string& event : test_support::openai_sse(reply))
        answer += event;
    for (int resets : {1, 2}) {
        SCOPED_TRACE(resets);
        for (bool timed : {false, true}) {
            std::atomic<int> seen{0};
            RawTcpServer server([&](RawTcpServer::Connection& c) {
                (void)c.read_request();
                if (seen.fetch_add(1) < resets)
                    c.reset();
                else
                    c.send(answer);
            });
            ProviderClient client;
            RunContext ctx(client,
                           *build_provider_endpoint(ProviderKind::OpenAiCompatible,
                                                    server.url("/v1"), std::nullopt),
                           "m", CancellationToken(), nullptr, nullptr);
            ChatRequest request = build_probe_request(ctx, {}, false, false);
            bool replied;
            if (timed) {
                TimedProbe probe = stream_timed_probe(ctx, request, std::nullopt);
                replied = std::holds_alternative<ChatReply>(probe.outcome);
                if (!replied) {
                    EXPECT_EQ(std::get<ProviderError>(probe.outcome).kind,
                              ProviderError::Kind::Unreachable);
                }
            } else {
                auto probe = stream_text_probe(ctx, request);
                replied = probe.has_value();
                if (replied)
                    EXPECT_EQ(probe->text, "ok");
                else
                    EXPECT_EQ(probe.error().kind, ProviderError::Kind::Unreachable);
            }
            EXPECT_EQ(replied, resets == 1);
            EXPECT_EQ(server.accepted(), 2u);  // never a third attempt
        }
    }
}

TEST(CompatChecks, LongRunCountsEveryCallAndNamesAnUnusableOne) {
    // Two lookups per reply: five replies, then the closing request.
    ScriptEntry two;
    two.reply.tool_calls = {call("get_weather", "{\"city\":\"Oslo\"}", "a"),
                            call("get_weather", "{\"town\":\"Bergen\"}", "b")};
    two.reply.finish_reason = "tool_calls";
    two.reply.content = {"Done."};
    two.calls_until_results = 10;
    {
        Served served(ServerFlavor::Ollama, {two});
        RunContext ctx = served.context();
        ctx.window = 512;
        auto step = check_long_run(ctx);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome,
                  (CheckOutcome{"all 10 steps and the last reply came back", CheckState::Ok}));
        std::vector<json> bodies = served.chat_bodies();
        ASSERT_EQ(bodies.size(), 6u);
        const json& last = bodies.back()["messages"];
        EXPECT_EQ(last.back()["content"],
                  "Weather in an unnamed city: 7 C, light rain. Notes: " + long_run_notes(512));
        EXPECT_EQ(bodies.back()["options"]["num_ctx"], 512);  // the window, under 8192
    }
    // The fourth lookup asks for another tool.
    ScriptEntry odd = two;
    odd.reply.tool_calls = {call("get_weather", "{\"city\":\"Oslo\"}")};
    ScriptEntry lookup = odd;
    lookup.reply.tool_calls = {call("lookup", "{\"city\":\"Oslo\"}")};
    {
        Served served(ServerFlavor::Vllm, {});
        std::atomic<int> replies{0};
        served.server.on("POST", served.server.chat_path(), [&](const RecordedRequest& r) {
            // Every attempt: three good lookups, then the odd one.
            const int n = replies.fetch_add(1) % 4;
            served.script.set({n == 3 ? lookup : odd});
            return served.script.answer(r, served.server);
        });
        RunContext ctx = served.context();
        auto step = check_long_run(ctx);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome.state, CheckState::Missing);
        EXPECT_EQ(step->outcome.detail,
                  "step 4 of 10 held an unusable call to \"lookup\" (tried 3 times)");
        EXPECT_TRUE(served.chat_bodies().front()["max_tokens"].is_null());
    }
}

TEST(CompatChecks, ToolResultsThatNeverWentBackAreUnknown) {
    ScriptEntry text;
    text.reply.content = {"It is raining."};
    Served served(ServerFlavor::Vllm, {text});
    RunContext ctx = served.context();
    auto step = check_tool_results(ctx);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->outcome,
              (CheckOutcome{"no result could be sent back: the model answered in text instead of "
                            "calling the tool (tried 3 times)",
                            CheckState::Unknown}));
    EXPECT_FALSE(step->stop_run);

    // One call whose result went back but was left out, then text twice: the result did go back.
    ScriptEntry calls;
    calls.tools = true;
    calls.reply.tool_calls = {call("get_weather", "{\"city\":\"Oslo\"}")};
    calls.reply.finish_reason = "tool_calls";
    ScriptEntry paraphrase;
    paraphrase.tool_result_last = true;
    paraphrase.reply.content = {"It is 7 degrees and raining in Oslo."};
    std::atomic<int> first_requests{0};
    served.server.on("POST", served.server.chat_path(), [&](const RecordedRequest& r) {
        const bool result_last = r.body.find("\"role\":\"tool\"") != std::string::npos;
        if (!result_last && first_requests.fetch_add(1) == 0)
            served.script.set({calls});
        else if (!result_last)
            served.script.set({text});
        else
            served.script.set({paraphrase});
        return served.script.answer(r, served.server);
    });
    step = check_tool_results(ctx);
    ASSERT_TRUE(step);
    EXPECT_EQ(
        step->outcome,
        (CheckOutcome{"the model answered in text instead of calling the tool (tried 3 times)",
                      CheckState::Missing}));
}

TEST(CompatChecks, ToolTimeoutsAndTokenCountErrorsGoOnWithoutStopping) {
    ProviderLimits limits;
    limits.tool_probe_time_limit = milliseconds(100);
    ProviderClient impatient(limits);
    Served served(ServerFlavor::Vllm, {});
    served.server.script("POST", served.server.chat_path(), {Reply::silent()});
    RunContext ctx(impatient, endpoint_of(served.server), "m", CancellationToken(), nullptr,
                   nullptr);
    auto tools = check_tool_calls(ctx);
    ASSERT_TRUE(tools);
    EXPECT_EQ(*tools,
              (StepResult{{"the model did not finish the tool test in time", CheckState::Unknown},
                          false}));
    // The client may give up before a busy server has read the request; it still arrives once.
    EXPECT_TRUE(served.server.wait_for_requests(served.server.chat_path(), 1));
    EXPECT_EQ(served.server.count(served.server.chat_path()), 1u);

    served.server.script("POST", served.server.chat_path(),
                         {Reply::pieces({"data: {\"choices\": oops}\n\n"})});
    auto counts = check_token_counts(ctx);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->outcome.state, CheckState::Unknown);
    EXPECT_TRUE(counts->outcome.detail.starts_with("unexpected response from the server: "))
        << counts->outcome.detail;
    EXPECT_FALSE(counts->stop_run);
}

TEST(CompatChecks, TheWindowIsAskedInTheOrderOfTheServerKind) {
    // OpenAI-compatible: the model information, the listing's length, the information again.
    {
        Served served(ServerFlavor::OpenAi, {});
        RunContext ctx = served.context();
        auto step = check_context_window(ctx);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome.state, CheckState::Missing);
        EXPECT_EQ(served.server.count("/v1/models"), 2u);
    }
    // Ollama: the listing's length first; the information only without one.
    struct Case {
        std::optional<std::uint32_t> listed;
        std::size_t shows;
        CheckOutcome outcome;
    };
    const Case cases[] = {
        {4096, 0, {"the server reports a window of 4096 tokens", CheckState::Ok}},
        {std::nullopt, 1, {"the server does not say how large the window is", CheckState::Missing}},
    };
    for (const Case& c : cases) {
        Served served(ServerFlavor::Ollama, {});
        RunContext ctx = served.context();
        ctx.listed_model.context_length = c.listed;
        auto step = check_context_window(ctx);
        ASSERT_TRUE(step);
        EXPECT_EQ(step->outcome, c.outcome);
        EXPECT_EQ(served.server.count("/api/show"), c.shows);
    }
}

TEST(CompatChecks, TimedChecksSizeTheirRequestsAndTrustOnlyUndisturbedTimings) {
    ScriptEntry long_prompt;
    long_prompt.contains = "Reference ";
    long_prompt.reply.content = {"ok"};
    long_prompt.usage_from_prompt = true;
    long_prompt.first_delay = milliseconds(10'000);
    long_prompt.repeat_first_delay = milliseconds(3'000);
    ScriptEntry essay;
    essay.contains = "printing press";
    essay.reply.content = std::vector<std::string>(400, "abc");
    essay.reply.usage = std::pair{20u, 400u};
    Served served(ServerFlavor::Ollama, {long_prompt, essay});
    RunContext ctx = served.context();
    ctx.window = 10000;  // estimate 6000; num_ctx the smaller of 12000 and 10000

    ASSERT_TRUE(check_long_prompt(ctx));
    ASSERT_TRUE(ctx.long_prompt_timing);
    served.busy = true;  // a chat on this provider from here on
    auto cache = check_prefix_cache(ctx);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->outcome,
              (CheckOutcome{"Praxle had other work on this provider during the timing, so the "
                            "timing cannot be trusted",
                            CheckState::Unknown}));
    served.busy = false;
    ctx.long_prompt_timing->disturbed = true;
    auto speed = check_speed(ctx);
    ASSERT_TRUE(speed);
    EXPECT_TRUE(speed->outcome.detail.starts_with(
        "the prompt speed is not measured: other work on this provider; writes "));
    EXPECT_EQ(ctx.prompt_tokens_per_s, std::nullopt);
    EXPECT_TRUE(ctx.output_tokens_per_s);  // Ollama's own 400 tokens in 0.5 s

    std::vector<json> bodies = served.chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["options"]["num_ctx"], 10000);
    EXPECT_EQ(bodies[1]["options"]["num_ctx"], 10000);
    EXPECT_FALSE(bodies[2]["options"].contains("num_ctx"));  // no model context known
    EXPECT_EQ(bodies[2]["options"]["num_predict"], 500);

    // Undisturbed: the cache detail writes both times with one decimal.
    ctx.long_prompt_timing->disturbed = false;
    served.script.set({long_prompt, essay});
    ASSERT_TRUE(check_long_prompt(ctx));
    cache = check_prefix_cache(ctx);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->outcome,
              (CheckOutcome{"the first send took 10.0 s to its first token and the second 3.0 s",
                            CheckState::Ok}));
}

TEST(CompatChecks, SpeedWritesBothSpeedsAndJudgesThem) {
    struct Case {
        std::pair<double, double> timings;
        bool disturbed;
        CheckOutcome outcome;
    };
    const Case cases[] = {
        {{1500, 30}, false, {"reads 1500 prompt tokens/s; writes 30 tokens/s", CheckState::Ok}},
        {{150, 30}, false, {"reads 150 prompt tokens/s; writes 30 tokens/s", CheckState::Missing}},
        {{1500, 8}, false, {"reads 1500 prompt tokens/s; writes 8 tokens/s", CheckState::Missing}},
        // Disturbed: no prompt speed, and a slow output is only unknown.
        {{1500, 8},
         true,
         {"the prompt speed is not measured: other work on this provider; writes 8 tokens/s",
          CheckState::Unknown}},
    };
    for (const Case& c : cases) {
        ScriptEntry essay;
        essay.reply.content = {"ok"};
        essay.reply.timings = c.timings;
        Served served(ServerFlavor::LlamaCpp, {essay});
        RunContext ctx = served.context();
        ctx.long_prompt_timing = LongPromptTiming{
            "p",        32000, 32000, true, static_cast<float>(c.timings.first), milliseconds(2000),
            c.disturbed};
        auto speed = check_speed(ctx);
        ASSERT_TRUE(speed);
        EXPECT_EQ(speed->outcome, c.outcome);
        EXPECT_EQ(ctx.output_tokens_per_s, static_cast<float>(c.timings.second));
        if (c.disturbed)
            EXPECT_EQ(ctx.prompt_tokens_per_s, std::nullopt);
        else
            EXPECT_EQ(ctx.prompt_tokens_per_s, static_cast<float>(c.timings.first));
    }
}

TEST(CompatRun, GatedChecksAreSkippedWithoutProgressAndTheOthersReportOnce) {
    ScriptEntry text;
    text.tools = true;
    text.reply.content = {"I cannot call tools."};
    ScriptEntry plain;
    plain.reply.content = {"ok"};
    plain.usage_from_prompt = true;
    Served served(ServerFlavor::Vllm, {text, plain},
                  {FakeModel{"m", 8192, {}, "llama", "llm", true, {}, {}, {}}});
    std::vector<CheckId> reported;
    auto outcome = compat_run(
        served.client, endpoint_of(served.server), "m", CancellationToken(), nullptr,
        [&](CheckId id) { reported.push_back(id); }, served.clock);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->tool_calls_ok);
    EXPECT_EQ(reported, (std::vector<CheckId>{
                            CheckId::ModelListed, CheckId::ToolCalls, CheckId::TokenCounts,
                            CheckId::JsonReplies, CheckId::Reasoning, CheckId::ContextWindow,
                            CheckId::LongPrompt, CheckId::PrefixCache, CheckId::Speed}));
    EXPECT_EQ(outcome->report.server, "vLLM");
    EXPECT_EQ(outcome->report.tested_at, "");
    for (CheckId gated : {CheckId::ToolResults, CheckId::StreamedToolCalls, CheckId::LongRun}) {
        const CheckResult& result = outcome->report.checks[static_cast<std::size_t>(gated)];
        EXPECT_EQ(result.state, CheckState::NotRun);
        EXPECT_EQ(result.detail, "needs working tool calls");
    }
    // A token cancelled before the start ends the run before anything is asked.
    CancellationToken cancelled;
    cancelled.cancel();
    const std::size_t before = served.server.requests().size();
    auto none = compat_run(served.client, endpoint_of(served.server), "m", cancelled, nullptr,
                           [&](CheckId id) { reported.push_back(id); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ProviderError::Kind::Cancelled);
    EXPECT_EQ(served.server.requests().size(), before);
}

}  // namespace
}  // namespace praxle::providers
