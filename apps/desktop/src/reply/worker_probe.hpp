#pragma once
// The thinking probe of a team leader's workers: before a leader's model turn, each worker whose
// server does not say whether it reasons is asked once, at most once an hour per worker, so the
// leader's prompt and the worker choice know which workers think.

#include <span>
#include <vector>

#include "praxle/base/time.hpp"
#include "praxle/storage/team.hpp"
#include "providers/team_roster.hpp"

namespace praxle::desktop {

struct AppState;
struct ReplyRequest;

// Workers to probe now: listed by their server with the reasoning capability unknown, without an
// assigned-job list, and not stamped within the last hour. Each one returned is stamped `now`
// before it is probed.
std::vector<storage::ModelRef> take_probe_candidates(AppState& state,
                                                     const storage::TeamSetup& setup,
                                                     std::span<const storage::ModelRef> workers,
                                                     const TeamRoster& roster, Instant now);

// The probe step of a model turn; does nothing unless the chat's model leads a team. Gives up
// (without waiting for the probes) when the reply is cancelled.
void probe_team_workers(ReplyRequest& request, AppState& state);

}  // namespace praxle::desktop
