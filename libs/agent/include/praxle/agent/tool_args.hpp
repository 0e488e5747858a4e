#pragma once
// The arguments records of the 13 tools and their strict reader. Reading establishes shape and
// types only: unknown and repeated keys are refused, nothing is converted, null is absent only for
// optional fields, and a blank text reads as "{}". What the values mean is the planner's business.
//
//   auto args = parse_tool_args<ReadArgs>(R"({"path": "src/main.rs", "start_line": 10})");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"

namespace praxle::agent {

struct ListArgs {
    std::string path;
};
struct ReadArgs {
    std::string path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint64_t> end_line;
};
struct SearchArgs {
    std::string query;
    bool regex = false;
    std::optional<std::string> glob;
    std::uint64_t context = 0;
    std::optional<std::uint64_t> max_results;
    bool operator==(const SearchArgs&) const = default;
};
struct NoArgs {};
struct DiffArgs {
    std::optional<std::string> path;
    bool staged = false;
};
struct SkillArgs {
    std::string name;
};
struct EditArgs {
    std::string path;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    std::optional<std::string> from_job;
};
struct WriteArgs {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> from_job;
};
struct CommandArgs {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::optional<std::uint64_t> timeout_seconds;
};
struct CommitArgs {
    std::string message;
    std::vector<std::string> paths;
};
// One entry of inputs.files: a whole file, or a line range of one.
struct InputFile {
    std::string path;
    struct Range {
        std::uint64_t start_line = 0;
        std::uint64_t end_line = 0;
        bool operator==(const Range&) const = default;
    };
    std::optional<Range> range;
    bool operator==(const InputFile&) const = default;
};
struct Inputs {
    std::vector<InputFile> files;
    std::vector<std::string> owned_files;
    std::optional<std::string> text;
    bool operator==(const Inputs&) const = default;
};
struct DelegateArgs {
    std::string job_type;
    std::string instructions;
    Inputs inputs;
    std::optional<std::string> acceptance;
    std::optional<std::string> strategy;
    std::optional<std::string> worker;
    std::optional<std::string> reason;
    std::optional<bool> wait;
};
struct WaitArgs {
    std::vector<std::string> job_ids;
    std::optional<std::uint64_t> timeout_s;
};
struct ReviewArgs {
    std::string job_id;
    std::string decision;
    std::optional<std::string> feedback;
};
// The final answer of a direct code_task worker.
struct NotesOut {
    std::string notes;
};

void read_json(json::Reader& r, ListArgs& v);
void read_json(json::Reader& r, ReadArgs& v);
void read_json(json::Reader& r, SearchArgs& v);
void read_json(json::Reader& r, NoArgs& v);
void read_json(json::Reader& r, DiffArgs& v);
void read_json(json::Reader& r, SkillArgs& v);
void read_json(json::Reader& r, EditArgs& v);
void read_json(json::Reader& r, WriteArgs& v);
void read_json(json::Reader& r, CommandArgs& v);
void read_json(json::Reader& r, CommitArgs& v);
void read_json(json::Reader& r, Inputs& v);
void read_json(json::Reader& r, DelegateArgs& v);
void read_json(json::Reader& r, WaitArgs& v);
void read_json(json::Reader& r, ReviewArgs& v);
void read_json(json::Reader& r, NotesOut& v);

// The value of run_command's `args`: an array of texts, or a text holding one (its single
// backslashes before characters that start no JSON escape read as backslashes).
void read_program_args(json::Reader& r, std::vector<std::string>& out);
// The value of inputs.files: an array of paths and {"path","start_line","end_line"} objects.
void read_input_files(json::Reader& r, std::vector<InputFile>& out);

// Empty, or Unicode white space only: such an arguments text reads as "{}".
bool is_blank_arguments(std::string_view text);

// The message a model reads for the reader's error, ending with the line and column. A type,
// value or length error inside the arguments also names the member it was about:
//
//   invalid type: null, expected u64 for `context` at line 1 column 27
//   invalid type: string "a.py", expected struct ReadArgs at line 1 column 6
//   expected an array of strings: invalid type: integer `1`, expected a string for `args[0]` at …
//
std::string tool_args_message(const json::Reader& r);

// One record from a call's arguments text.
template <class T>
Expected<T, ToolError> parse_tool_args(std::string_view text) {
    T value{};
    json::Reader r(is_blank_arguments(text) ? std::string_view("{}") : text);
    r.read(value);
    if (!r.finish())
        return unexpected(ToolError{ToolErrorKind::InvalidArguments, tool_args_message(r)});
    return value;
}

}  // namespace praxle::agent
