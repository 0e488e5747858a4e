// The JSON forms of the Git records the front end reads.
#include <optional>

#include "git/git_commands.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::desktop {
namespace {

std::optional<std::string_view> kind_word(const std::optional<git::ChangeKind>& kind) {
    if (!kind)
        return std::nullopt;
    return git::change_kind_word(*kind);
}

void write_status_entry(json::ObjectWriter obj, const git::StatusEntry& entry) {
    json::write_str_field(obj, "path", entry.path);
    json::write_opt_str_field(obj, "orig_path", entry.orig_path);
    json::write_opt_str_field(obj, "staged", kind_word(entry.staged));
    json::write_opt_str_field(obj, "unstaged", kind_word(entry.unstaged));
    json::write_bool_field(obj, "untracked", entry.untracked);
    json::write_bool_field(obj, "conflicted", entry.conflicted);
    json::write_opt_str_field(obj, "protection", entry.protection);
    obj.close();
}

}  // namespace

void write_git_status_json(const git::GitStatus& status, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_bool_field(obj, "is_repo", status.is_repo);
    json::write_str_field(obj, "prefix", status.prefix);
    json::write_opt_str_field(obj, "branch", status.branch);
    json::write_opt_str_field(obj, "upstream", status.upstream);
    json::write_u32_field(obj, "ahead", status.ahead);
    json::write_u32_field(obj, "behind", status.behind);
    json::ArrayWriter files = json::write_array_field(obj, "files");
    for (const git::StatusEntry& entry : status.files)
        write_status_entry(files.next_object(), entry);
    files.close();
    obj.close();
}

void write_log_entry_json(const git::LogEntry& entry, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "hash", entry.hash);
    json::write_str_field(obj, "short_hash", entry.short_hash);
    json::write_str_field(obj, "subject", entry.subject);
    json::write_str_field(obj, "author", entry.author);
    json::write_str_field(obj, "date", entry.date);
    obj.close();
}

void write_log_json(const std::vector<git::LogEntry>& entries, std::string& out) {
    json::ArrayWriter array(out);
    for (const git::LogEntry& entry : entries)
        write_log_entry_json(entry, array.next());
    array.close();
}

void write_branches_json(const std::vector<git::BranchEntry>& branches, std::string& out) {
    json::ArrayWriter array(out);
    for (const git::BranchEntry& branch : branches) {
        json::ObjectWriter obj = array.next_object();
        json::write_str_field(obj, "name", branch.name);
        json::write_bool_field(obj, "current", branch.current);
        json::write_opt_str_field(obj, "upstream", branch.upstream);
        obj.close();
    }
    array.close();
}

}  // namespace praxle::desktop
