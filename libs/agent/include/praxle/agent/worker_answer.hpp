#pragma once
// A worker's reply to a team job, turned into exactly one outcome: a checked result (the JSON
// document stored as the job's result, and a one-line headline), a decline, or an invalid
// answer. Also the checks of the file changes a worker proposes, and the readers of stored
// results. Nothing here writes to the workspace; calls keep no state.
//
//   auto checked = process_worker_answer(root, job, reply_text);   // blocking: reads files
//   if (!checked && checked.error().kind == AnswerError::Kind::Declined) ...

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/agent/comment_syntax.hpp"
#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle::agent {

// The longest reply a worker may give, in bytes.
inline constexpr std::size_t kWorkerAnswerMaxBytes = 65536;
// A decline's reason is cut to this many characters.
inline constexpr std::size_t kDeclineReasonChars = 300;

struct AnswerError {
    enum class Kind : std::uint8_t { Declined, Invalid };
    Kind kind = Kind::Invalid;
    std::string text;  // the worker's reason, or why the answer can't be used
    bool operator==(const AnswerError&) const = default;
};

struct CheckedAnswer {
    std::string result;    // compact JSON in the job type's result shape
    std::string headline;  // one line describing it
    bool operator==(const CheckedAnswer&) const = default;
};

// The JSON object of a reply that may have reasoning before it, or a decline or why it is
// unusable.
Expected<nlohmann::json, AnswerError> parse_worker_answer(std::string_view answer);

// Reads the reply as the answer record of the job's type and checks it against the job and the
// workspace files.
Expected<CheckedAnswer, AnswerError> process_worker_answer(const std::filesystem::path& root,
                                                           const JobSpec& job,
                                                           std::string_view answer);

// ---- The checks of proposed file changes ----

// A replacement as a worker writes it.
struct ReplacementIn {
    std::string path;
    std::string old_text;
    std::string new_text;
    bool operator==(const ReplacementIn&) const = default;
};
// A whole file as a worker writes it.
struct FileIn {
    std::string path;
    std::string content;
    std::vector<std::string> covers;
    bool operator==(const FileIn&) const = default;
};

// Each replacement hits exactly one place of an input file the job may change, checked against
// the text as the earlier ones left it; with `docs_only` it may only add documentation.
Expected<std::vector<Replacement>, std::string> check_replacements(
    const JobSpec& job, const std::vector<ReplacementIn>& replacements, bool docs_only);
// The owned entry, as the job wrote it, that names the same file as `path`.
Expected<std::string, std::string> check_owned_path(const std::vector<std::string>& owned_files,
                                                    std::string_view path);
// A whole file that rewrites an input or creates a new one.
Expected<NewFile, std::string> check_new_file(const std::filesystem::path& root,
                                              const std::vector<JobFile>& inputs,
                                              const FileIn& file);

// "..." or "…" runs, "<the whole …>", "<its replacement>".
bool is_placeholder_text(std::string_view text);

// The worker's form of a replacement: its three members, all required.
void read_json(json::Reader& r, ReplacementIn& value);

// ---- Stored results ----

void read_json(json::Reader& r, Replacement& value);
void read_json(json::Reader& r, NewFile& value);

Expected<Replacement, json::Error> read_replacement_json(std::string_view text);
Expected<NewFile, json::Error> read_new_file_json(std::string_view text);
Expected<std::vector<NewFile>, json::Error> read_new_files_json(std::string_view text);

// The compact forms the stored results hold.
void write_replacement(std::string& out, const Replacement& replacement);
void write_new_file(std::string& out, const NewFile& file);

}  // namespace praxle::agent
