#pragma once
// The thinking probe of a team leader's workers: before a leader's model turn, each worker whose
// server does not say whether it reasons is asked once, at most once an hour per worker, so the
// leader's prompt and the worker choice know which workers think.

#include <span>
#include <string_view>
#include <vector>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/team.hpp"
#include "workers/team_roster.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// Workers to probe now: listed by their server with the reasoning capability unknown, without an
// assigned-job list, and not stamped within the last hour. Each one returned is stamped `now`
// before it is probed.
std::vector<storage::ModelRef> take_probe_candidates(AppState& state,
                                                     const storage::TeamSetup& setup,
                                                     std::span<const storage::ModelRef> workers,
                                                     const TeamRoster& roster, Instant now);

// The chat about to take a model turn, as the probe needs it.
struct ProbingChat {
    storage::ModelRef model;
    Access access = Access::None;  // the access its calls are planned with now
    CancellationToken cancel;      // the reply's
};

// The probe step of a model turn; does nothing unless the chat may use tools and its model leads
// a team. Gives up (without waiting for the probes) when the reply is cancelled.
void probe_team_workers(App& app, AppState& state, const ProbingChat& chat);

// Remembers that the model streamed reasoning, for the model lists; sends providers_changed when
// this is news. Storage errors are dropped.
void note_reasoning_seen(App& app, AppState& state, std::string_view provider_id,
                         std::string_view model_id);

}  // namespace praxle::desktop
