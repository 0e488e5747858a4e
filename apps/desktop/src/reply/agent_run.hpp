#pragma once
// One assistant reply of a chat or a queued task, from its first model turn to its outcome.
//
// The caller has claimed the chat's run in the registry, stored the user's message and the first
// streaming assistant message, and hands over the ReplyRequest. A reply is a sequence of steps:
// one model turn streaming into its own assistant message, then the turn's tool calls one at a
// time. Between steps the loop watches the cancellation token and the pause flag, counts steps
// against the limit, guards against a model that repeats itself, reminds the model of open team
// jobs and gives an empty answer one more chance. What the user must know is stored as a notice.
// At the end the reply goes on with a message the user queued meanwhile, or the run is removed
// (in the same registry-lock hold as the check) and a compaction asked for meanwhile starts.

#include <cstddef>
#include <string>
#include <string_view>

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

struct ReplyOutcome {
    enum class Kind {
        Completed,
        StepLimit,
        CutOff,
        RepeatedCall,
        EmptyReply,
        Cancelled,
        Paused,
        Failed,
    };
    Kind kind = Kind::Completed;
    std::string message;                           // Failed: why
    bool connection_failed_before_change = false;  // Failed: nothing changed before it broke
};

inline constexpr std::string_view kCouldNotSaveReply = "could not save the reply";

// Never fails outright: every failure becomes an outcome. Unregisters the run in every outcome.
ReplyOutcome run_reply(ReplyRequest& request);

// The chat's team jobs still waiting or running, which settling the chat's jobs stops.
std::size_t team_jobs_under_way(AppState& state, std::string_view session_id);

// When a chat's team jobs that were still under way are stopped.
enum class JobsStopped { ByNewMessage, AtReplyEnd };

// The chat's notice that `count` jobs still under way were stopped.
std::string stopped_jobs_notice(JobsStopped when, std::size_t count);

}  // namespace praxle::desktop
