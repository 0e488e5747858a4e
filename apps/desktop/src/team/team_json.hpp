#pragma once
// JSON forms of the team records the front end reads: ModelRef, ModelProfile, TeamSetup and
// TrustRecord; and the model a command's arguments name.

#include <string>

#include "dispatch/command_args.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/trust.hpp"

namespace praxle::desktop {

// {"provider_id","model_id"}.
void serialize_model_ref(const storage::ModelRef& model, std::string& out);
// The model a command names by its providerId and modelId arguments.
Expected<storage::ModelRef, CommandFailure> read_model_ref(CommandArgs& args);
// {"provider_id","model_id","nickname","assigned_jobs","direct_edits"}, every member present.
void serialize_model_profile(const storage::ModelProfile& profile, std::string& out);
// {"leader","workers","profiles"}.
void serialize_team_setup(const storage::TeamSetup& setup, std::string& out);
// {"provider_id","model_id","job_type","level","runs","accepted_by_leader","rejected_by_leader",
//  "rejected_by_user","declined","invalid","avg_latency_ms","last_run_at","pinned_by_user",
//  "streak","failed_tests","share"}: the one form of a trust record the front end reads.
void serialize_trust_record(const storage::TrustRecord& record, std::string& out);

}  // namespace praxle::desktop
