// The tool-call checks: one plain call, a tool result read back, a streamed call, and a long
// conversation of ten lookups.
#include <algorithm>

#include <fmt/format.h>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/compat.hpp"
#include "praxle/providers/probes.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kToolPrompt =
    "What is the weather in Oslo right now? Use the get_weather tool to find out.";
constexpr std::string_view kTextAnswer = "the model answered in text instead of calling the tool";
constexpr std::array<std::string_view, 10> kCities{
    "Oslo",    "Bergen",       "Trondheim", "Stavanger", "Tromso",
    "Drammen", "Kristiansand", "Alesund",   "Bodo",      "Lillehammer"};
constexpr std::uint32_t kLookups = 10;
constexpr std::string_view kNotesPiece = "mild, wet and windy. ";

RequestMessage user_message(std::string text) {
    return {ChatRole::User, std::move(text), {}, std::nullopt};
}

RequestMessage assistant_message(const TextReply& reply) {
    return {ChatRole::Assistant, reply.text, reply.reply.tool_calls, std::nullopt};
}

RequestMessage tool_message(std::string text, const ToolCall& call) {
    return {ChatRole::Tool, std::move(text), {}, call.id};
}

nlohmann::json parsed_or_null(std::string_view text) {
    auto parsed = json::parse_value(text);
    return parsed ? std::move(*parsed) : nlohmann::json();
}

Verdict fail(std::string detail) {
    return {false, std::move(detail)};
}

bool ends_cut(const ChatReply& reply) {
    return reply.finish_reason == FinishReason::Length ||
           reply.finish_reason == FinishReason::Error;
}

std::string long_run_prompt() {
    std::string names;
    for (std::string_view city : kCities) {
        if (!names.empty())
            names += ", ";
        names += city;
    }
    return fmt::format(
        "Look up the weather in each of these cities with the get_weather tool, one city at a "
        "time, and wait for each result before asking for the next: {}. When you have all {}, "
        "answer with one sentence that sums them up.",
        names, kLookups);
}

std::optional<std::uint32_t> long_run_num_ctx(const RunContext& ctx) {
    if (!ctx.is_ollama())
        return std::nullopt;
    if (ctx.model_context)
        return ctx.model_context;
    return std::min<std::uint32_t>(ctx.window.value_or(8192), 8192);
}

ChatRequest long_run_request(const RunContext& ctx, std::vector<RequestMessage> messages) {
    ChatRequest request = build_probe_request(ctx, std::move(messages), true, false);
    request.num_ctx = long_run_num_ctx(ctx);
    return request;
}

}  // namespace

std::string long_run_notes(std::optional<std::uint32_t> window) {
    const std::uint64_t size =
        std::clamp<std::uint64_t>(std::uint64_t{window.value_or(8192)} * 105 / 1000, 100, 1200);
    std::string notes;
    for (std::uint64_t i = 0; i < size / kNotesPiece.size(); ++i)
        notes += kNotesPiece;
    return notes;
}

Expected<StepResult, ProviderError> check_tool_calls(RunContext& ctx) {
    return run_attempts(ctx, 3, CheckState::Missing, [&]() -> AttemptResult {
        auto verdict = probe_tool_call(ctx.client, ctx.endpoint, ctx.model_id, ctx.cancel);
        if (ctx.cancel.is_cancelled())
            return ProviderError::cancelled();
        if (!verdict) {
            if (verdict.error().kind == ProviderError::Kind::Timeout) {
                return StepResult{
                    {"the model did not finish the tool test in time", CheckState::Unknown}};
            }
            return std::move(verdict.error());
        }
        return Verdict{verdict->passed, std::move(verdict->detail)};
    });
}

Expected<StepResult, ProviderError> check_tool_results(RunContext& ctx) {
    bool result_went_back = false;
    StepResult step = TRY(run_attempts(ctx, 3, CheckState::Missing, [&]() -> AttemptResult {
        const std::string code = random_reference_code();
        std::vector<RequestMessage> messages{user_message(fmt::format(
            "{} Then repeat the reference code from its result in your answer.", kToolPrompt))};
        auto first = stream_text_probe(ctx, build_probe_request(ctx, messages, true, false));
        if (!first)
            return std::move(first.error());
        if (first->reply.tool_calls.empty())
            return fail(std::string(kTextAnswer));
        messages.push_back(assistant_message(*first));
        const std::string result = "Weather in Oslo: 7 C, light rain. Reference code: " + code;
        for (const ToolCall& call : first->reply.tool_calls)
            messages.push_back(tool_message(result, call));
        result_went_back = true;
        auto second = stream_text_probe(ctx, build_probe_request(ctx, messages, true, false));
        if (!second)
            return std::move(second.error());
        if (second->text.find(code) != std::string::npos)
            return Verdict{true, "the reply used the value from the tool result"};
        return fail("the reply left out the tool result: " + shorten_detail(second->text));
    }));
    if (step.outcome.state == CheckState::Missing && !result_went_back) {
        step.outcome = {"no result could be sent back: " + step.outcome.detail,
                        CheckState::Unknown};
    }
    return step;
}

Expected<StepResult, ProviderError> check_streamed_tool_calls(RunContext& ctx) {
    return run_attempts(ctx, 3, CheckState::Missing, [&]() -> AttemptResult {
        auto reply = stream_text_probe(
            ctx, build_probe_request(ctx, {user_message(std::string(kToolPrompt))}, true, false));
        if (!reply)
            return std::move(reply.error());
        if (reply->reply.tool_calls.empty())
            return fail("the streamed reply held no tool call");
        const ToolCall& call = reply->reply.tool_calls.front();
        ToolVerdict verdict = judge_weather_call(call.name, parsed_or_null(call.arguments));
        return Verdict{verdict.passed, "streamed: " + verdict.detail};
    });
}

Expected<StepResult, ProviderError> check_long_run(RunContext& ctx) {
    const std::string notes = long_run_notes(ctx.window);
    return run_attempts(ctx, 3, CheckState::Missing, [&]() -> AttemptResult {
        std::vector<RequestMessage> messages{user_message(long_run_prompt())};
        std::uint32_t answered = 0;
        while (answered < kLookups) {
            const std::uint32_t step = answered + 1;
            auto reply = stream_text_probe(ctx, long_run_request(ctx, messages));
            if (!reply)
                return std::move(reply.error());
            if (ends_cut(reply->reply)) {
                return fail(fmt::format("the reply ended before it was done at step {} of {}", step,
                                        kLookups));
            }
            const std::vector<ToolCall>& calls = reply->reply.tool_calls;
            if (calls.empty()) {
                return fail(fmt::format("the model stopped calling the tool at step {} of {}: {}",
                                        step, kLookups, shorten_detail(reply->text)));
            }
            std::vector<std::string> results;
            for (const ToolCall& call : calls) {
                nlohmann::json arguments = parsed_or_null(call.arguments);
                if (call.name != "get_weather" || !arguments.is_object()) {
                    return fail(fmt::format("step {} of {} held an unusable call to \"{}\"", step,
                                            kLookups, call.name));
                }
                auto city = arguments.find("city");
                std::string name = city != arguments.end() && city->is_string()
                                       ? city->get<std::string>()
                                       : std::string("an unnamed city");
                results.push_back(
                    fmt::format("Weather in {}: 7 C, light rain. Notes: {}", name, notes));
            }
            messages.push_back(assistant_message(*reply));
            for (std::size_t i = 0; i < calls.size(); ++i)
                messages.push_back(tool_message(std::move(results[i]), calls[i]));
            answered += static_cast<std::uint32_t>(calls.size());
        }
        auto last = stream_text_probe(ctx, long_run_request(ctx, messages));
        if (!last)
            return std::move(last.error());
        if (ends_cut(last->reply))
            return fail("the last reply ended before it was done");
        if (is_blank(last->text) && last->reply.tool_calls.empty())
            return fail("the last reply was empty");
        return Verdict{true, fmt::format("all {} steps and the last reply came back", kLookups)};
    });
}

}  // namespace praxle::providers
