#pragma once
// What the agent tools keep for team jobs that change files: the lock key of a path, the locks a
// job holds in one workspace (all or nothing), the record of what a direct job's worker read or
// wrote, the refusal texts of a held file, and the report the leader gets when a direct job ends.
// All of it lives in memory; nothing is stored.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::agent {

// The form of a workspace path every lock and owned-file map is keyed by: to_slash_path, then
// Unicode NFC. Compared byte for byte, so letter case matters.
std::string lock_key(std::string_view path);

// A refusal of a change to a file that another team job holds: the path as the caller gave it and
// the holder's id.
struct FilesBusyError {
    FilesBusy kind = FilesBusy::Running;
    std::string path;
    std::string job_id;
    bool operator==(const FilesBusyError&) const = default;
};
// "files_busy: {path} belongs to job {id}" and what the model can do about it.
std::string files_busy_text(const FilesBusyError& error);
// The same without its leading "files_busy: ".
std::string files_busy_reason(const FilesBusyError& error);

// The text when it holds a character other than white space; the text is not trimmed.
std::optional<std::string> keep_non_blank_text(const std::optional<std::string>& text);

// The program's file name without its extension is "git", in any letter case.
bool is_git_program(std::string_view program);

// Per workspace: lock key -> the job holding it. No lock of its own: the team runs' state guards
// every call.
using FileLocks = std::unordered_map<std::string, std::string>;

// The lock keys of a job's writable files, in their order (duplicates kept).
std::vector<std::string> list_job_lock_paths(const std::vector<std::string>& writable_files);
// Takes the locks on `paths` for `job_id`, all or nothing. A conflict names the first path, in
// the caller's order and spelling, that another job holds (kind Running) and leaves the map as
// it was.
Expected<void, FilesBusyError> lock_job_files(FileLocks& locks, std::string_view job_id,
                                              const std::vector<std::string>& paths);
std::optional<std::string> find_file_lock_holder(const FileLocks& locks, std::string_view path);
void unlock_job_files(FileLocks& locks, std::string_view job_id);

// One worker run of a direct job: the job's files (fixed when the record is made) and the hash
// each had when the worker last read it whole or wrote it.
class WorkerFileRecord {
  public:
    // `job_files`: the paths as the job names them.
    explicit WorkerFileRecord(const std::vector<std::string>& job_files);

    // lock key -> the job's spelling of the path.
    const std::map<std::string, std::string>& job_files() const { return job_files_; }

    // Whether an entry exists for the key, and its hash (none: the file did not exist).
    std::optional<std::optional<std::string>> read_hash(const std::string& key) const;
    void set_read_hash(const std::string& key, std::optional<std::string> hash);

  private:
    std::map<std::string, std::string> job_files_;
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> read_hashes_;
};

// After a successful call of a direct job's worker: records the file's current hash when the
// call changed one of the job's files or read one whole (the read's summary ends in " line)" or
// " lines)"). Never fails; a problem leaves the record as it was.
void note_worker_file_access(WorkerFileRecord& record, const std::filesystem::path& root,
                             std::string_view tool, std::string_view arguments,
                             std::string_view summary);

// What a direct job changed, as the team runs found it.
struct DirectJobChanges {
    std::vector<std::string> files;
    std::string diff;
    bool cut = false;  // the diff was shortened to kDirectDiffLimitBytes
};
inline constexpr std::size_t kDirectDiffLimitBytes = 60000;

// The report the leader model reads when a direct code_task job ends.
std::string build_direct_job_report(std::string_view job_id, std::string_view worker, float seconds,
                                    const std::optional<std::string>& notes,
                                    const DirectJobChanges& changes,
                                    const std::optional<std::string>& reason);

}  // namespace praxle::agent
