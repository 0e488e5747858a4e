#include "team/worker_request.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/state.hpp"
#include "praxle/agent/tool_definitions.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/storage/settings.hpp"
#include "providers/provider_service.hpp"
#include "team/direct_job.hpp"
#include "team/job_ops.hpp"
#include "workers/worker_probe.hpp"

namespace praxle::desktop {

namespace {

using providers::ProviderError;
using std::chrono::seconds;

constexpr std::size_t kMaxAnswerBytes = agent::kWorkerAnswerMaxBytes;
// workspace_list, workspace_read, workspace_search.
constexpr std::size_t kReadToolIndices[] = {0, 1, 2};

TeamToolFailure failed(std::string text) {
    return TeamToolFailure{std::move(text), TeamFailureCode::Failed, false};
}
TeamToolFailure budget(std::string text, bool overran = false) {
    return TeamToolFailure{std::move(text), TeamFailureCode::BudgetExceeded, overran};
}

// Cancels the conversation when the time limit passes first; ends its waiting thread when the
// conversation is over.
class TimeLimit {
  public:
    TimeLimit(App& app, CancellationToken conversation, std::chrono::milliseconds limit)
        : flag_(std::make_shared<std::atomic<bool>>(false)) {
        const Deadline deadline = deadline_after(limit);
        auto flag = flag_;
        (void)app.executor().spawn([over = over_, conversation, deadline, flag] {
            if (!over.wait_until(deadline)) {
                flag->store(true);
                conversation.cancel();
            }
        });
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;
    ~TimeLimit() { over_.cancel(); }

    bool passed() const { return flag_->load(); }

  private:
    CancellationToken over_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What one streamed attempt leaves behind.
struct TurnSink {
    std::atomic<bool>* received;
    CancellationToken attempt;
    std::string answer;
    bool reasoning_seen = false;

    void operator()(providers::StreamEvent event) {
        if (auto* content = std::get_if<providers::events::Content>(&event)) {
            if (!content->text.empty())
                received->store(true);
            answer += content->text;
            if (answer.size() > kMaxAnswerBytes)
                attempt.cancel();
        } else if (std::holds_alternative<providers::events::Reasoning>(event)) {
            received->store(true);
            reasoning_seen = true;
        } else if (std::holds_alternative<providers::events::Responded>(event) ||
                   std::holds_alternative<providers::events::PromptProgress>(event)) {
        } else {
            received->store(true);
        }
    }
};

std::string run_read_tool(App& app, const agent::ToolContext& context,
                          const providers::ToolCall& call) {
    if (call.name != "workspace_list" && call.name != "workspace_read" &&
        call.name != "workspace_search")
        return "Error (not_allowed): workers can only use workspace_list, workspace_read and "
               "workspace_search, not " +
               call.name;
    std::shared_ptr<agent::ToolPlanner> planner = app.state<agent::ToolPlanner>();
    if (!planner)
        return "Error (failed): the tools are not available";
    auto planned =
        planner->plan_tool_call(context, call.name, call.arguments, Access::Ask, Approval::Auto);
    if (!planned)
        return agent::model_error_text(planned.error());
    auto outcome = planner->execute_tool_call(context, *planned, new_stop_flag());
    if (!outcome)
        return agent::model_error_text(outcome.error());
    return std::move(outcome->text);
}

// A direct worker's call: its text for the worker, or the stop that ends the job. A call that
// throws tells the worker what went wrong.
WorkerCallResult run_direct_tool(App& app, DirectRunContext& context,
                                 const providers::ToolCall& call) {
    return catch_thrown(
        [&] { return run_worker_tool_call(app, call.name, call.arguments, context); },
        [](std::optional<std::string_view> what) -> WorkerCallResult {
            return fmt::format("Error (failed): {}", what.value_or(kJobFailedMessage));
        });
}

}  // namespace

seconds read_job_time_limit(AppState& state) {
    auto settings = state.db.with([](DatabaseLock& lock) { return storage::load_settings(lock); });
    const std::uint32_t secs = settings ? settings->team_job_timeout_secs : 600;
    return seconds(std::clamp<std::uint32_t>(secs, 60, 3600));
}

std::string describe_time_limit(seconds limit) {
    const auto secs = limit.count();
    if (secs == 60)
        return "1 minute";
    if (secs % 60 != 0)
        return fmt::format("{} seconds", secs);
    return fmt::format("{} minutes", secs / 60);
}

TeamToolFailure stopped_failure() {
    return TeamToolFailure{"stopped", TeamFailureCode::Cancelled, false};
}

TeamToolFailure server_silent_failure(std::string_view title) {
    return TeamToolFailure{
        fmt::format("{}'s server sent no reply in time, so it is most likely busy with another "
                    "client or slow to read the prompt. This is not held against the worker. "
                    "Delegating the job again tries another worker first.",
                    title),
        TeamFailureCode::ServerSilent, false};
}

TeamToolFailure answer_failure(std::string_view title, const agent::AnswerError& problem) {
    if (problem.kind == agent::AnswerError::Kind::Declined)
        return TeamToolFailure{fmt::format("{} declined: {}", title, problem.text),
                               TeamFailureCode::WorkerDeclined, false};
    return TeamToolFailure{fmt::format("{} answered, but {}", title, problem.text),
                           TeamFailureCode::InvalidResult, false};
}

namespace {

// The failure once the time limit passed: past the limit when the server said something, else
// silent.
TeamToolFailure time_limit_failure(const WorkerRequest& request, bool received) {
    const auto limit_secs = std::chrono::duration_cast<seconds>(request.time_limit);
    if (received)
        return budget(fmt::format("{} did not finish within the worker job time limit ({}); the "
                                  "user can raise it in Settings → Agent",
                                  request.title, describe_time_limit(limit_secs)),
                      true);
    return server_silent_failure(request.title);
}

// One turn's request: the conversation so far, with the job's tools while rounds are left.
providers::ChatRequest worker_turn_request(const WorkerRequest& request,
                                           const std::vector<providers::RequestMessage>& messages,
                                           bool offer_tools, bool direct) {
    providers::ChatRequest chat;
    chat.model = request.model_id;
    chat.messages = messages;
    if (offer_tools && direct) {
        for (std::size_t index : kDirectToolIndexes)
            chat.tools.push_back(agent::build_tool_definition(index));
    } else if (offer_tools) {
        for (std::size_t index : kReadToolIndices)
            chat.tools.push_back(agent::build_tool_definition(index));
    }
    chat.num_ctx = request.context_length;
    chat.json = true;
    return chat;
}

struct TurnAnswer {
    providers::ChatReply reply;
    std::string answer;
    bool reasoning_seen = false;
};

// Streams one turn; a server that refuses the JSON answer format is asked once more without it.
Expected<TurnAnswer, TeamToolFailure> stream_worker_turn(
    AppState& state, const WorkerRequest& request, const providers::ProviderEndpoint& endpoint,
    providers::ChatRequest chat, const CancellationToken& conversation, const TimeLimit& time_limit,
    std::atomic<bool>& received) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        TurnSink sink{&received, conversation.child(), {}, false};
        auto streamed = providers::stream_chat(
            state.provider_client, endpoint, chat, sink.attempt,
            [&sink](providers::StreamEvent event) { sink(std::move(event)); }, state.clock);
        save_learned_think_start(state, request.provider_id, endpoint, request.model_id);
        if (time_limit.passed())
            return unexpected(time_limit_failure(request, received.load()));
        if (sink.answer.size() > kMaxAnswerBytes)
            return unexpected(budget("the worker's answer was too long"));
        if (streamed)
            return TurnAnswer{std::move(*streamed), std::move(sink.answer), sink.reasoning_seen};
        const ProviderError& error = streamed.error();
        if (error.kind == ProviderError::Kind::Status &&
            (error.status == 400 || error.status == 422) && attempt == 0 && chat.json &&
            chat.tools.empty()) {
            chat.json = false;
            continue;
        }
        if (error.kind == ProviderError::Kind::Timeout && !received.load())
            return unexpected(server_silent_failure(request.title));
        if (error.kind == ProviderError::Kind::Cancelled)
            return unexpected(stopped_failure());
        return unexpected(failed(providers::format_provider_error(error)));
    }
    return unexpected(failed("the worker's server refused the request"));
}

// A reply that ends the job's run: stopped, broken off or cut off.
std::optional<TeamToolFailure> reply_failure(const WorkerRequest& request,
                                             const providers::ChatReply& reply) {
    if (reply.cancelled || request.cancel.is_cancelled())
        return stopped_failure();
    if (reply.finish_reason == providers::FinishReason::Error)
        return failed("the worker's reply broke off");
    if (reply.finish_reason == providers::FinishReason::Length)
        return budget(
            "the worker's reply was cut off, most likely because its model ran out of context");
    return std::nullopt;
}

}  // namespace

WorkerOutcome run_worker_request(App& app, AppState& state, WorkerRequest& request) {
    std::atomic<bool> local_received{false};
    std::atomic<bool>& received = request.received ? *request.received : local_received;
    auto endpoint = resolve_provider(state, request.provider_id);
    if (!endpoint)
        return unexpected(failed(endpoint.error().message));
    std::vector<providers::RequestMessage> messages;
    messages.push_back({ChatRole::System, request.prompt.system, {}, std::nullopt});
    messages.push_back({ChatRole::User, request.prompt.user, {}, std::nullopt});

    // The tools: a direct job's own, or the read tools.
    std::optional<agent::ToolContext> tools;
    const bool direct = request.direct != nullptr;
    if (!direct && request.use_tools) {
        auto context = worker_tool_context(state, request.workspace_id);
        if (!context)
            return unexpected(failed(context.error().message));
        tools = std::move(*context);
    }
    const bool has_tools = direct || tools.has_value();
    const std::uint32_t round_limit = direct ? kDirectToolRounds : kReadOnlyToolRounds;
    const CancellationToken conversation = request.cancel.child();
    TimeLimit time_limit(app, conversation, request.time_limit);

    for (std::uint32_t rounds = 0;; ++rounds) {
        if (rounds > round_limit)
            return unexpected(budget(
                fmt::format("the worker did not answer within {} tool rounds", round_limit)));
        const bool offer_tools = has_tools && rounds < round_limit;
        TurnAnswer turn = TRY(stream_worker_turn(
            state, request, *endpoint, worker_turn_request(request, messages, offer_tools, direct),
            conversation, time_limit, received));
        if (turn.reasoning_seen)
            note_reasoning_seen(app, state, request.provider_id, request.model_id);
        if (auto failure = reply_failure(request, turn.reply))
            return unexpected(std::move(*failure));
        if (!has_tools || turn.reply.tool_calls.empty())
            return turn.answer;

        // The tool calls, then the next turn.
        messages.push_back({ChatRole::Assistant, turn.answer, turn.reply.tool_calls, std::nullopt});
        for (const providers::ToolCall& call : turn.reply.tool_calls) {
            std::string text;
            if (direct) {
                WorkerCallResult result = run_direct_tool(app, *request.direct, call);
                if (time_limit.passed())
                    return unexpected(time_limit_failure(request, received.load()));
                if (!result)
                    return unexpected(std::move(result.error()));
                text = std::move(*result);
            } else {
                text = run_read_tool(app, *tools, call);
            }
            if (time_limit.passed())
                return unexpected(time_limit_failure(request, received.load()));
            messages.push_back({ChatRole::Tool, std::move(text), {}, call.id});
        }
    }
}

}  // namespace praxle::desktop
