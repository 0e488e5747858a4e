#pragma once
// JSON forms of the team records the front end reads: ModelRef, ModelProfile and TeamSetup.

#include <string>

#include "praxle/storage/team.hpp"

namespace praxle::desktop {

// {"provider_id","model_id"}.
void serialize_model_ref(const storage::ModelRef& model, std::string& out);
// {"provider_id","model_id","nickname","assigned_jobs","direct_edits"}, every member present.
void serialize_model_profile(const storage::ModelProfile& profile, std::string& out);
// {"leader","workers","profiles"}.
void serialize_team_setup(const storage::TeamSetup& setup, std::string& out);

}  // namespace praxle::desktop
