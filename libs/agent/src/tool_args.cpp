#include "praxle/agent/tool_args.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent {

namespace {

using json::Field;
using json::kDefaulted;
using json::kOptional;
using json::kRequired;
using json::Record;

template <std::size_t N>
constexpr Record strict(std::string_view expected, const std::array<Field, N>& fields) {
    return Record{expected, fields, true};
}

constexpr std::array<Field, 1> kListFields{{{"path", kDefaulted}}};
constexpr std::array<Field, 3> kReadFields{
    {{"path", kRequired}, {"start_line", kOptional}, {"end_line", kOptional}}};
constexpr std::array<Field, 5> kSearchFields{{{"query", kRequired},
                                              {"regex", kDefaulted},
                                              {"glob", kOptional},
                                              {"context", kDefaulted},
                                              {"max_results", kOptional}}};
constexpr std::array<Field, 0> kNoFields{};
constexpr std::array<Field, 2> kDiffFields{{{"path", kOptional}, {"staged", kDefaulted}}};
constexpr std::array<Field, 1> kSkillFields{{{"name", kRequired}}};
constexpr std::array<Field, 4> kEditFields{{{"path", kRequired},
                                            {"old_text", kOptional},
                                            {"new_text", kOptional},
                                            {"from_job", kOptional}}};
constexpr std::array<Field, 3> kWriteFields{
    {{"path", kRequired}, {"content", kOptional}, {"from_job", kOptional}}};
constexpr std::array<Field, 4> kCommandFields{{{"program", kRequired},
                                               {"args", kDefaulted},
                                               {"cwd", kDefaulted},
                                               {"timeout_seconds", kOptional}}};
constexpr std::array<Field, 2> kCommitFields{{{"message", kRequired}, {"paths", kRequired}}};
constexpr std::array<Field, 3> kInputsFields{
    {{"files", kDefaulted}, {"owned_files", kDefaulted}, {"text", kOptional}}};
constexpr std::array<Field, 8> kDelegateFields{{{"job_type", kRequired},
                                                {"instructions", kRequired},
                                                {"inputs", kDefaulted},
                                                {"acceptance", kOptional},
                                                {"strategy", kOptional},
                                                {"worker", kOptional},
                                                {"reason", kOptional},
                                                {"wait", kOptional}}};
constexpr std::array<Field, 2> kWaitFields{{{"job_ids", kDefaulted}, {"timeout_s", kOptional}}};
constexpr std::array<Field, 3> kReviewFields{
    {{"job_id", kRequired}, {"decision", kRequired}, {"feedback", kOptional}}};
constexpr std::array<Field, 1> kNotesFields{{{"notes", kRequired}}};

constexpr std::string_view kArgsPrefix = "expected an array of strings: ";
constexpr std::string_view kInputFileMessage =
    "each entry of inputs.files is a path, or {\"path\": ..., \"start_line\": ..., \"end_line\": "
    "...} with all three for a part of the file; got ";

bool is_escape_letter(char c) {
    switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case 'u':
            return true;
        default:
            return false;
    }
}

// Doubles every backslash that starts no JSON escape (and one at the very end), so a Windows path
// written with single backslashes reads as written.
std::string repair_backslashes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && is_escape_letter(text[i + 1])) {
            out.push_back(c);
            out.push_back(text[++i]);
        } else {
            out.append("\\\\");
        }
    }
    return out;
}

json::Error with_prefix(json::Error error) {
    error.message.insert(0, kArgsPrefix);
    return error;
}

// A count that fits the element's reading: a whole number from 0 up.
bool read_count(const nlohmann::json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

std::optional<InputFile> input_file_of(const nlohmann::json& value) {
    if (value.is_string())
        return InputFile{value.get<std::string>(), std::nullopt};
    if (!value.is_object() || value.size() != 3)
        return std::nullopt;
    auto path = value.find("path");
    auto start = value.find("start_line");
    auto end = value.find("end_line");
    if (path == value.end() || start == value.end() || end == value.end() || !path->is_string())
        return std::nullopt;
    InputFile::Range range;
    if (!read_count(*start, range.start_line) || !read_count(*end, range.end_line))
        return std::nullopt;
    return InputFile{path->get<std::string>(), range};
}

}  // namespace

bool is_blank_arguments(std::string_view text) {
    return is_blank(text);
}

void read_program_args(json::Reader& r, std::vector<std::string>& out) {
    out.clear();
    const json::Raw raw = r.raw();
    if (!r.ok())
        return;
    json::Reader inner(raw);
    const json::Kind kind = inner.peek();
    if (kind == json::Kind::array) {
        std::vector<std::string> list;
        inner.read(list);
        if (!inner.ok())
            return r.fail(with_prefix(inner.error()), inner.error_detail());
        out = std::move(list);
        return;
    }
    if (kind != json::Kind::string) {
        inner.fail_invalid_type("a sequence");
        return r.fail(with_prefix(inner.error()), inner.error_detail());
    }
    std::string content;
    inner.read(content);
    auto first = json::parse<std::vector<std::string>>(content);
    if (first) {
        out = std::move(*first);
        return;
    }
    auto repaired = json::parse<std::vector<std::string>>(repair_backslashes(content));
    if (repaired) {
        out = std::move(*repaired);
        return;
    }
    r.fail(with_prefix(first.error()));
}

std::string tool_args_message(const json::Reader& r) {
    const json::ErrorDetail& detail = r.error_detail();
    json::Error error = r.error();
    if (detail.problem != json::ErrorDetail::Problem::none && !detail.path.empty())
        error.message.append(" for `").append(detail.path).append("`");
    return error.text();
}

void read_input_files(json::Reader& r, std::vector<InputFile>& out) {
    out.clear();
    r.read_array([&] {
        nlohmann::json element;
        if (!json::read_value(r, element))
            return;
        auto entry = input_file_of(element);
        if (!entry)
            return r.fail(std::string(kInputFileMessage) + json::dump_compact(element));
        out.push_back(std::move(*entry));
    });
}

void read_json(json::Reader& r, ListArgs& v) {
    static constexpr Record kRecord = strict("struct ListArgs", kListFields);
    r.read_fields(kRecord, v.path);
}
void read_json(json::Reader& r, ReadArgs& v) {
    static constexpr Record kRecord = strict("struct ReadArgs", kReadFields);
    r.read_fields(kRecord, v.path, v.start_line, v.end_line);
}
void read_json(json::Reader& r, SearchArgs& v) {
    static constexpr Record kRecord = strict("struct SearchArgs", kSearchFields);
    r.read_fields(kRecord, v.query, v.regex, v.glob, v.context, v.max_results);
}
void read_json(json::Reader& r, NoArgs&) {
    static constexpr Record kRecord = strict("struct NoArgs", kNoFields);
    r.read_record(kRecord, [](std::size_t) {});
}
void read_json(json::Reader& r, DiffArgs& v) {
    static constexpr Record kRecord = strict("struct DiffArgs", kDiffFields);
    r.read_fields(kRecord, v.path, v.staged);
}
void read_json(json::Reader& r, SkillArgs& v) {
    static constexpr Record kRecord = strict("struct SkillArgs", kSkillFields);
    r.read_fields(kRecord, v.name);
}
void read_json(json::Reader& r, EditArgs& v) {
    static constexpr Record kRecord = strict("struct EditArgs", kEditFields);
    r.read_fields(kRecord, v.path, v.old_text, v.new_text, v.from_job);
}
void read_json(json::Reader& r, WriteArgs& v) {
    static constexpr Record kRecord = strict("struct WriteArgs", kWriteFields);
    r.read_fields(kRecord, v.path, v.content, v.from_job);
}
void read_json(json::Reader& r, CommandArgs& v) {
    static constexpr Record kRecord = strict("struct CommandArgs", kCommandFields);
    r.read_record(kRecord, [&](std::size_t index) {
        switch (index) {
            case 0:
                r.read(v.program);
                break;
            case 1:
                read_program_args(r, v.args);
                break;
            case 2:
                r.read(v.cwd);
                break;
            default:
                r.read(v.timeout_seconds);
                break;
        }
    });
}
void read_json(json::Reader& r, CommitArgs& v) {
    static constexpr Record kRecord = strict("struct CommitArgs", kCommitFields);
    r.read_fields(kRecord, v.message, v.paths);
}
void read_json(json::Reader& r, Inputs& v) {
    static constexpr Record kRecord = strict("struct Inputs", kInputsFields);
    r.read_record(kRecord, [&](std::size_t index) {
        switch (index) {
            case 0:
                read_input_files(r, v.files);
                break;
            case 1:
                r.read(v.owned_files);
                break;
            default:
                r.read(v.text);
                break;
        }
    });
}
void read_json(json::Reader& r, DelegateArgs& v) {
    static constexpr Record kRecord = strict("struct DelegateArgs", kDelegateFields);
    r.read_fields(kRecord, v.job_type, v.instructions, v.inputs, v.acceptance, v.strategy, v.worker,
                  v.reason, v.wait);
}
void read_json(json::Reader& r, WaitArgs& v) {
    static constexpr Record kRecord = strict("struct WaitArgs", kWaitFields);
    r.read_fields(kRecord, v.job_ids, v.timeout_s);
}
void read_json(json::Reader& r, ReviewArgs& v) {
    static constexpr Record kRecord = strict("struct ReviewArgs", kReviewFields);
    r.read_fields(kRecord, v.job_id, v.decision, v.feedback);
}
void read_json(json::Reader& r, NotesOut& v) {
    static constexpr Record kRecord = strict("struct NotesOut", kNotesFields);
    r.read_fields(kRecord, v.notes);
}

}  // namespace praxle::agent
