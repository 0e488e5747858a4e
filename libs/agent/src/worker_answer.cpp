// A worker's reply: finding its JSON object, reading it as the answer record of the job type,
// checking it and writing the stored result with its headline.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "praxle/agent/edits.hpp"
#include "praxle/agent/team_jobs.hpp"
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/words.hpp"

namespace praxle::agent {
namespace {

enum class Severity : std::uint8_t { High, Medium, Low };
enum class Verdict : std::uint8_t { Approve, RequestChanges, Comment };

}  // namespace
}  // namespace praxle::agent

namespace praxle {
template <>
struct WordsOf<agent::Severity> {
    static constexpr std::string_view name = "Severity";
    static constexpr std::array<std::string_view, 3> words{"high", "medium", "low"};
};
template <>
struct WordsOf<agent::Verdict> {
    static constexpr std::string_view name = "Verdict";
    static constexpr std::array<std::string_view, 3> words{"approve", "request_changes", "comment"};
};
}  // namespace praxle

namespace praxle::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThink = "</think>";
constexpr std::size_t kSubjectHeadlineChars = 60;

// The answer records. Every one refuses members it does not list.
constexpr json::Field kSummaryFields[] = {{"summary"}, {"symbols", json::kDefaulted}};
constexpr json::Record kSummaryRecord{"struct SummaryOut", kSummaryFields, true};
struct SummaryOut {
    std::string summary;
    std::vector<std::string> symbols;
    friend void read_json(json::Reader& r, SummaryOut& v) {
        r.read_fields(kSummaryRecord, v.summary, v.symbols);
    }
};

constexpr json::Field kLocationFields[] = {{"path"}, {"line"}, {"note", json::kDefaulted}};
constexpr json::Record kLocationRecord{"struct Location", kLocationFields, true};
struct Location {
    std::string path;
    std::uint32_t line = 0;
    std::string note;
    friend void read_json(json::Reader& r, Location& v) {
        r.read_fields(kLocationRecord, v.path, v.line, v.note);
    }
};

constexpr json::Field kUsagesFields[] = {{"locations"}};
constexpr json::Record kUsagesRecord{"struct UsagesOut", kUsagesFields, true};
struct UsagesOut {
    std::vector<Location> locations;
    friend void read_json(json::Reader& r, UsagesOut& v) {
        r.read_fields(kUsagesRecord, v.locations);
    }
};

constexpr json::Field kDocstringsFields[] = {{"replacements"}};
constexpr json::Record kDocstringsRecord{"struct DocstringsIn", kDocstringsFields, true};
struct DocstringsIn {
    std::vector<ReplacementIn> replacements;
    friend void read_json(json::Reader& r, DocstringsIn& v) {
        r.read_fields(kDocstringsRecord, v.replacements);
    }
};

constexpr json::Field kCommitFields[] = {{"subject"}, {"body", json::kDefaulted}};
constexpr json::Record kCommitRecord{"struct CommitOut", kCommitFields, true};
struct CommitOut {
    std::string subject;
    std::string body;
    friend void read_json(json::Reader& r, CommitOut& v) {
        r.read_fields(kCommitRecord, v.subject, v.body);
    }
};

constexpr json::Field kFindingFields[] = {
    {"path", json::kDefaulted}, {"line", json::kDefaulted}, {"severity"}, {"message"}};
constexpr json::Record kFindingRecord{"struct Finding", kFindingFields, true};
struct Finding {
    std::string path;
    std::optional<std::uint32_t> line;
    Severity severity = Severity::Low;
    std::string message;
    friend void read_json(json::Reader& r, Finding& v) {
        r.read_fields(kFindingRecord, v.path, v.line, v.severity, v.message);
    }
};

constexpr json::Field kReviewFields[] = {{"findings"}, {"verdict"}};
constexpr json::Record kReviewRecord{"struct ReviewOut", kReviewFields, true};
struct ReviewOut {
    std::vector<Finding> findings;
    Verdict verdict = Verdict::Comment;
    friend void read_json(json::Reader& r, ReviewOut& v) {
        r.read_fields(kReviewRecord, v.findings, v.verdict);
    }
};

constexpr json::Field kTestFileFields[] = {{"path"}, {"content"}, {"covers", json::kDefaulted}};
constexpr json::Record kTestFileRecord{"struct TestFileIn", kTestFileFields, true};
struct TestFileIn {
    std::string path;
    std::string content;
    std::vector<std::string> covers;
    friend void read_json(json::Reader& r, TestFileIn& v) {
        r.read_fields(kTestFileRecord, v.path, v.content, v.covers);
    }
};

constexpr json::Field kFileInFields[] = {{"path"}, {"content"}};
constexpr json::Record kFileInRecord{"struct FileIn", kFileInFields, true};
struct CodeFileIn {
    std::string path;
    std::string content;
    friend void read_json(json::Reader& r, CodeFileIn& v) {
        r.read_fields(kFileInRecord, v.path, v.content);
    }
};

constexpr json::Field kCodeTaskFields[] = {
    {"replacements", json::kDefaulted}, {"files", json::kDefaulted}, {"notes", json::kDefaulted}};
constexpr json::Record kCodeTaskRecord{"struct CodeTaskIn", kCodeTaskFields, true};
struct CodeTaskIn {
    std::vector<ReplacementIn> replacements;
    std::vector<CodeFileIn> files;
    std::string notes;
    friend void read_json(json::Reader& r, CodeTaskIn& v) {
        r.read_fields(kCodeTaskRecord, v.replacements, v.files, v.notes);
    }
};

constexpr json::Field kReplacementInFields[] = {{"path"}, {"old_text"}, {"new_text"}};
constexpr json::Record kReplacementInRecord{"struct ReplacementIn", kReplacementInFields, true};

AnswerError invalid_answer(std::string text) {
    return AnswerError{AnswerError::Kind::Invalid, std::move(text)};
}
AnswerError declined(std::string text) {
    return AnswerError{AnswerError::Kind::Declined, std::move(text)};
}

// From the first "{" to the last "}", when the last comes after the first.
std::optional<std::string_view> cut_object(std::string_view text) {
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    return text.substr(open, close - open + 1);
}

std::optional<nlohmann::json> parses(std::optional<std::string_view> cut) {
    if (!cut)
        return std::nullopt;
    auto value = json::parse_value(*cut);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Reads the answer object as the record T: its members in the byte order of their names.
template <class T>
Expected<T, AnswerError> read_answer(const nlohmann::json& answer) {
    const std::string text = json::dump_compact(answer);
    T record{};
    json::Reader reader(text);
    reader.read(record);
    if (!reader.finish())
        return unexpected(
            invalid_answer("the answer does not match the schema: " + reader.error().message));
    return record;
}

std::string counted(std::size_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string replacements_document(const std::vector<Replacement>& replacements) {
    std::string out;
    json::ObjectWriter doc(out);
    json::ArrayWriter list = json::write_array_field(doc, "replacements");
    for (const Replacement& replacement : replacements)
        write_replacement(list.next(), replacement);
    list.close();
    doc.close();
    return out;
}

Expected<CheckedAnswer, AnswerError> check_summary(const nlohmann::json& answer) {
    SummaryOut out = TRY(read_answer<SummaryOut>(answer));
    if (is_blank(out.summary))
        return unexpected(invalid_answer("the summary is empty"));
    CheckedAnswer checked;
    json::ObjectWriter doc(checked.result);
    json::write_str_field(doc, "summary", out.summary);
    json::write_str_list_field(doc, "symbols", out.symbols);
    doc.close();
    checked.headline = fmt::format("{} words", split_white_space(out.summary).size());
    return checked;
}

Expected<CheckedAnswer, AnswerError> check_usages(const fs::path& root,
                                                  const nlohmann::json& answer) {
    UsagesOut out = TRY(read_answer<UsagesOut>(answer));
    for (const Location& location : out.locations) {
        auto text = read_text_for_tool(root, location.path);
        if (!text)
            return unexpected(invalid_answer(location.path + " is not a readable file"));
        if (location.line == 0 || location.line > split_lines(*text).size())
            return unexpected(
                invalid_answer(fmt::format("{} has no line {}", location.path, location.line)));
    }
    CheckedAnswer checked;
    json::ObjectWriter doc(checked.result);
    json::ArrayWriter list = json::write_array_field(doc, "locations");
    for (const Location& location : out.locations) {
        json::ObjectWriter item = list.next_object();
        json::write_str_field(item, "path", location.path);
        json::write_u32_field(item, "line", location.line);
        json::write_str_field(item, "note", location.note);
        item.close();
    }
    list.close();
    doc.close();
    checked.headline = counted(out.locations.size(), "location");
    return checked;
}

Expected<CheckedAnswer, AnswerError> check_docstrings(const JobSpec& job,
                                                      const nlohmann::json& answer) {
    DocstringsIn in = TRY(read_answer<DocstringsIn>(answer));
    const bool docs_only = job.job_type == JobType::WriteDocstrings;
    if (in.replacements.empty())
        return unexpected(
            declined(docs_only ? "it found nothing to document" : "it found nothing to change"));
    auto replacements = check_replacements(job, in.replacements, docs_only);
    if (!replacements)
        return unexpected(invalid_answer(std::move(replacements.error())));
    return CheckedAnswer{replacements_document(*replacements),
                         counted(replacements->size(), "replacement")};
}

Expected<CheckedAnswer, AnswerError> check_commit(const nlohmann::json& answer) {
    CommitOut out = TRY(read_answer<CommitOut>(answer));
    if (is_blank(out.subject) || out.subject.find('\n') != std::string::npos)
        return unexpected(invalid_answer("the subject must be one non-empty line"));
    CheckedAnswer checked;
    json::ObjectWriter doc(checked.result);
    json::write_str_field(doc, "subject", out.subject);
    json::write_str_field(doc, "body", out.body);
    doc.close();
    checked.headline = clip_chars(trim_white_space(out.subject), kSubjectHeadlineChars);
    return checked;
}

Expected<CheckedAnswer, AnswerError> check_review(const nlohmann::json& answer) {
    ReviewOut out = TRY(read_answer<ReviewOut>(answer));
    CheckedAnswer checked;
    json::ObjectWriter doc(checked.result);
    json::ArrayWriter list = json::write_array_field(doc, "findings");
    for (const Finding& finding : out.findings) {
        json::ObjectWriter item = list.next_object();
        json::write_str_field(item, "path", finding.path);
        json::write_opt_u32_field(item, "line", finding.line);
        json::write_word_field(item, "severity", finding.severity);
        json::write_str_field(item, "message", finding.message);
        item.close();
    }
    list.close();
    json::write_word_field(doc, "verdict", out.verdict);
    doc.close();
    constexpr std::array<std::string_view, 3> kLabels{"approve", "request changes", "comment"};
    checked.headline = counted(out.findings.size(), "finding") + ", " +
                       std::string(kLabels[static_cast<std::size_t>(out.verdict)]);
    return checked;
}

Expected<CheckedAnswer, AnswerError> check_unit_test(const fs::path& root, const JobSpec& job,
                                                     const nlohmann::json& answer) {
    TestFileIn in = TRY(read_answer<TestFileIn>(answer));
    auto owned = check_owned_path(job.owned_files, in.path);
    if (!owned)
        return unexpected(invalid_answer(std::move(owned.error())));
    auto file = check_new_file(root, job.files, FileIn{*owned, in.content, in.covers});
    if (!file)
        return unexpected(invalid_answer(std::move(file.error())));
    CheckedAnswer checked;
    write_new_file(checked.result, *file);
    const std::size_t lines = split_lines(file->content).size();
    checked.headline = file->covers.empty() ? fmt::format("{} ({} lines)", file->path, lines)
                                            : fmt::format("{} ({} lines, covers {})", file->path,
                                                          lines, file->covers.size());
    return checked;
}

Expected<CheckedAnswer, AnswerError> check_code_task(const fs::path& root, const JobSpec& job,
                                                     const nlohmann::json& answer) {
    CodeTaskIn in = TRY(read_answer<CodeTaskIn>(answer));
    if (in.replacements.empty() && in.files.empty())
        return unexpected(invalid_answer("there are no replacements or files"));
    for (ReplacementIn& replacement : in.replacements) {
        auto owned = check_owned_path(job.owned_files, replacement.path);
        if (!owned)
            return unexpected(invalid_answer(std::move(owned.error())));
        replacement.path = std::move(*owned);
    }
    std::vector<NewFile> files;
    for (const CodeFileIn& given : in.files) {
        auto owned = check_owned_path(job.owned_files, given.path);
        if (!owned)
            return unexpected(invalid_answer(std::move(owned.error())));
        if (std::ranges::any_of(files, [&](const NewFile& f) { return f.path == *owned; }))
            return unexpected(invalid_answer(*owned + " is written twice"));
        if (std::ranges::any_of(in.replacements,
                                [&](const ReplacementIn& r) { return r.path == *owned; }))
            return unexpected(invalid_answer(*owned + " is both edited and rewritten"));
        auto file = check_new_file(root, job.files, FileIn{*owned, given.content, {}});
        if (!file)
            return unexpected(invalid_answer(std::move(file.error())));
        files.push_back(std::move(*file));
    }
    std::vector<Replacement> replacements;
    if (!in.replacements.empty()) {
        auto checked = check_replacements(job, in.replacements, false);
        if (!checked)
            return unexpected(invalid_answer(std::move(checked.error())));
        replacements = std::move(*checked);
    }
    CheckedAnswer checked;
    json::ObjectWriter doc(checked.result);
    json::ArrayWriter edits = json::write_array_field(doc, "replacements");
    for (const Replacement& replacement : replacements)
        write_replacement(edits.next(), replacement);
    edits.close();
    json::ArrayWriter written = json::write_array_field(doc, "files");
    for (const NewFile& file : files)
        write_new_file(written.next(), file);
    written.close();
    json::write_str_field(doc, "notes", trim_white_space(in.notes));
    doc.close();
    checked.headline =
        counted(replacements.size(), "replacement") + ", " + counted(files.size(), "file");
    return checked;
}

}  // namespace

void read_json(json::Reader& r, ReplacementIn& value) {
    r.read_fields(kReplacementInRecord, value.path, value.old_text, value.new_text);
}

Expected<nlohmann::json, AnswerError> parse_worker_answer(std::string_view answer) {
    if (answer.size() > kWorkerAnswerMaxBytes)
        return unexpected(invalid_answer("the answer is too long"));
    std::optional<nlohmann::json> value;
    // Markers with no "{" between them give the same cut: each cut is parsed once.
    const char* tried = nullptr;
    for (auto at = answer.find(kThink); at != std::string_view::npos && !value;
         at = answer.find(kThink, at + 1)) {
        const auto cut = cut_object(answer.substr(at + kThink.size()));
        if (cut && cut->data() == tried)
            continue;
        value = parses(cut);
        if (cut)
            tried = cut->data();
    }
    if (!value) {
        const auto whole = cut_object(answer);
        if (!whole)
            return unexpected(invalid_answer("the answer is not a JSON object"));
        std::string_view candidate = *whole;
        if (answer.find(kThink) != std::string_view::npos) {
            if (whole->find(kThink) != std::string_view::npos)
                value = parses(whole);
            if (!value) {
                const auto last = cut_object(answer.substr(answer.rfind(kThink)));
                if (!last)
                    return unexpected(invalid_answer("the answer is not a JSON object"));
                candidate = *last;
            }
        }
        if (!value) {
            auto parsed = json::parse_value(candidate);
            if (!parsed)
                return unexpected(
                    invalid_answer("the answer is not valid JSON: " + parsed.error().text()));
            value = std::move(*parsed);
        }
    }
    const auto flag = value->find("declined");
    if (flag != value->end() && flag->is_boolean() && flag->get<bool>()) {
        const auto reason = value->find("reason");
        const std::string text = reason != value->end() && reason->is_string()
                                     ? reason->get<std::string>()
                                     : std::string("no reason given");
        return unexpected(declined(clip_chars(text, kDeclineReasonChars)));
    }
    return std::move(*value);
}

Expected<CheckedAnswer, AnswerError> process_worker_answer(const fs::path& root, const JobSpec& job,
                                                           std::string_view answer) {
    const nlohmann::json object = TRY(parse_worker_answer(answer));
    switch (job.job_type) {
        case JobType::SummarizeFile:
            return check_summary(object);
        case JobType::FindUsages:
            return check_usages(root, object);
        case JobType::WriteDocstrings:
        case JobType::MechanicalEdit:
            return check_docstrings(job, object);
        case JobType::DraftCommitMessage:
            return check_commit(object);
        case JobType::ReviewDiff:
            return check_review(object);
        case JobType::WriteUnitTest:
            return check_unit_test(root, job, object);
        case JobType::CodeTask:
            return check_code_task(root, job, object);
    }
    return unexpected(invalid_answer("the answer is not a JSON object"));
}

}  // namespace praxle::agent
