#include "praxle/storage/json_fields.hpp"

namespace praxle::storage {

void write_job_type(JobType job_type, std::string& out) {
    json::write_word(out, job_type);
}

void write_job_type_field(json::ObjectWriter& obj, std::optional<JobType> job_type) {
    std::string& out = obj.key("job_type");
    if (job_type) {
        write_job_type(*job_type, out);
    } else {
        out.append("null");
    }
}

void write_github_auth_field(json::ObjectWriter& obj, std::string_view key, GithubAuth auth) {
    json::write_word_field(obj, key, auth);
}

void write_team_delegation_field(json::ObjectWriter& obj, TeamDelegation delegation) {
    json::write_word_field(obj, "team_delegation", delegation);
}

void write_remote_port_field(json::ObjectWriter& obj, uint16_t port) {
    json::write_u64(obj.key("remote_port"), port);
}

void write_file_diffs(json::ObjectWriter& obj, std::span<const FileDiff> files) {
    json::ArrayWriter list = json::write_array_field(obj, "files");
    for (const FileDiff& file : files) {
        json::ObjectWriter entry = list.next_object();
        json::write_str_field(entry, "path", file.path);
        json::write_bool_field(entry, "is_new", file.is_new);
        json::write_str_field(entry, "diff", file.diff);
        json::write_u32_field(entry, "additions", file.additions);
        json::write_u32_field(entry, "deletions", file.deletions);
        json::write_bool_field(entry, "read_only", file.read_only);
        entry.close();
    }
    list.close();
}

}  // namespace praxle::storage
