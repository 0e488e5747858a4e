#pragma once
// Members of the stored JSON forms (settings document, previews, provenance) that the front end's
// record forms share: the same key, the same word or array, written with base's JSON writers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "praxle/base/file_diff.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/words.hpp"

namespace praxle::storage {

// The job type word alone.
void write_job_type(JobType job_type, std::string& out);
// "job_type": the word, or null when the record has no job type.
void write_job_type_field(json::ObjectWriter& obj, std::optional<JobType> job_type);
// `key` (github in the settings, source in the GitHub status): none, gh_cli or token.
void write_github_auth_field(json::ObjectWriter& obj, std::string_view key, GithubAuth auth);
// "team_delegation": light, balanced or heavy.
void write_team_delegation_field(json::ObjectWriter& obj, TeamDelegation delegation);
// "remote_port": the port in decimal.
void write_remote_port_field(json::ObjectWriter& obj, uint16_t port);
// "files": an array of {"path","is_new","diff","additions","deletions","read_only"} objects in
// list order. As an object's first member it gives {"files":[…]}, after "kind" ,"files":[…].
void write_file_diffs(json::ObjectWriter& obj, std::span<const FileDiff> files);

}  // namespace praxle::storage
