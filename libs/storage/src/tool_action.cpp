#include "praxle/storage/tool_action.hpp"

#include <algorithm>
#include <map>

#include "praxle/base/ids.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/json_fields.hpp"
#include "rows.hpp"

namespace praxle::storage {
namespace {

const std::string kSelectAction =
    "SELECT " + std::string(kToolActionColumns) + " FROM tool_actions ";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr json::Field kFileDiffFields[] = {
    {"path"}, {"is_new"}, {"diff"}, {"additions"}, {"deletions"}, {"read_only", json::kDefaulted}};
constexpr json::Record kFileDiffRecord{"struct FileDiff", kFileDiffFields};

constexpr json::Field kProvenanceFields[] = {
    {"job_id"}, {"job_type"}, {"provider_id"}, {"model_id"}};
constexpr json::Record kProvenanceRecord{"struct Provenance", kProvenanceFields};

// Reads one captured member value as T; false when it does not read.
template <typename T>
bool read_member(const json::Raw& raw, T& out) {
    json::Reader r(raw);
    r.read(out);
    return r.finish();
}

bool read_files(const json::Raw& raw, std::vector<FileDiff>& files) {
    json::Reader r(raw);
    r.read_array([&] {
        FileDiff& f = files.emplace_back();
        r.read_fields(kFileDiffRecord, f.path, f.is_new, f.diff, f.additions, f.deletions,
                      f.read_only);
    });
    return r.finish();
}

using Members = std::map<std::string, json::Raw, std::less<>>;

// A member the variant needs: its value read into out, or false when it is missing or ill-typed.
template <typename T>
bool required(const Members& members, std::string_view key, T& out) {
    auto it = members.find(key);
    return it != members.end() && read_member(it->second, out);
}

// A member that may be missing (it keeps out's default).
template <typename T>
bool optional_member(const Members& members, std::string_view key, T& out) {
    auto it = members.find(key);
    return it == members.end() || read_member(it->second, out);
}

Result<ToolAction> reread(Connection& conn, std::string_view id) {
    return detail::found_or_vanished(load_tool_action(conn, id), "tool action", id);
}

std::optional<std::string> encode_opt_preview(const std::optional<ActionPreview>& preview) {
    if (!preview)
        return std::nullopt;
    return encode_preview(*preview);
}

// Job ids are stored one a line; an empty text is an empty list.
std::optional<std::string> encode_job_ids(const std::optional<std::vector<std::string>>& ids) {
    if (!ids)
        return std::nullopt;
    std::string text;
    for (const std::string& id : *ids) {
        if (!text.empty())
            text += '\n';
        text += id;
    }
    return text;
}

std::vector<std::string> decode_job_ids(std::string_view text) {
    std::vector<std::string> ids;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        ids.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return ids;
}

Result<ToolReplay> replay_from_row(const Row& row) {
    ToolReplay r;
    r.message_id = TRY(row_get_text(row, 0));
    r.call_id = TRY(row_get_text(row, 1));
    r.tool = TRY(row_get_text(row, 2));
    r.arguments = TRY(row_get_text(row, 3));
    r.model_result = TRY(row_get_text(row, 4));
    r.status = TRY(detail::strict_word<ActionStatus>(row, 5, "unknown action status"));
    if (auto ids = TRY(row_get_opt_text(row, 6)))
        r.job_ids = decode_job_ids(*ids);
    return r;
}

}  // namespace

void write_action_preview(std::string& out, const ActionPreview& preview) {
    json::ObjectWriter obj(out);
    std::visit(Overloaded{
                   [&](const PatchPreview& p) {
                       json::write_str_field(obj, "kind", "patch");
                       write_file_diffs(obj, p.files);
                   },
                   [&](const CommandPreview& c) {
                       json::write_str_field(obj, "kind", "command");
                       json::write_str_field(obj, "program", c.program);
                       json::write_str_list_field(obj, "args", c.args);
                       json::write_str_field(obj, "cwd", c.cwd);
                       if (c.outside)
                           json::write_str_field(obj, "outside", *c.outside);
                       if (c.sandboxed)
                           json::write_bool_field(obj, "sandboxed", true);
                   },
                   [&](const OutsidePreview& o) {
                       json::write_str_field(obj, "kind", "outside");
                       json::write_str_field(obj, "path", o.path);
                       json::write_str_field(obj, "reason", o.reason);
                   },
                   [&](const CommitPreview& c) {
                       json::write_str_field(obj, "kind", "commit");
                       json::write_str_field(obj, "message", c.message);
                       json::write_str_list_field(obj, "paths", c.paths);
                   },
               },
               preview);
    obj.close();
}

std::string encode_preview(const ActionPreview& preview) {
    std::string out;
    write_action_preview(out, preview);
    return out;
}

std::optional<ActionPreview> decode_preview(std::string_view text) {
    // The tag may stand anywhere in the object, so every member is captured before the variant
    // is known; members of other variants are not looked at.
    json::Reader r(text);
    Members members;
    r.read_object([&](std::string_view key) {
        std::string name(key);
        const json::Raw raw = r.raw();
        if (r.ok() && !members.emplace(std::move(name), raw).second)
            r.fail("duplicate field");
    });
    if (!r.finish())
        return std::nullopt;
    std::string kind;
    if (!required(members, "kind", kind))
        return std::nullopt;
    if (kind == "patch") {
        PatchPreview p;
        auto it = members.find("files");
        if (it == members.end() || !read_files(it->second, p.files))
            return std::nullopt;
        return p;
    }
    if (kind == "command") {
        CommandPreview c;
        if (!required(members, "program", c.program) || !required(members, "args", c.args) ||
            !required(members, "cwd", c.cwd) || !optional_member(members, "outside", c.outside) ||
            !optional_member(members, "sandboxed", c.sandboxed)) {
            return std::nullopt;
        }
        return c;
    }
    if (kind == "outside") {
        OutsidePreview o;
        if (!required(members, "path", o.path) || !required(members, "reason", o.reason))
            return std::nullopt;
        return o;
    }
    if (kind == "commit") {
        CommitPreview c;
        if (!required(members, "message", c.message) ||
            !optional_member(members, "paths", c.paths)) {
            return std::nullopt;
        }
        return c;
    }
    return std::nullopt;
}

void write_provenance(std::string& out, const Provenance& p) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "job_id", p.job_id);
    write_job_type_field(obj, p.job_type);
    json::write_str_field(obj, "provider_id", p.provider_id);
    json::write_str_field(obj, "model_id", p.model_id);
    obj.close();
}

std::string encode_provenance(const Provenance& provenance) {
    std::string out;
    write_provenance(out, provenance);
    return out;
}

std::optional<Provenance> decode_provenance(std::string_view text) {
    Provenance p;
    json::Reader r(text);
    r.read_fields(kProvenanceRecord, p.job_id, p.job_type, p.provider_id, p.model_id);
    if (!r.finish())
        return std::nullopt;
    return p;
}

std::optional<ToolCategory> parse_tool_category(std::string_view word) {
    return from_word<ToolCategory>(word);
}
std::optional<ActionStatus> parse_action_status(std::string_view word) {
    return from_word<ActionStatus>(word);
}

Result<ToolAction> tool_action_from_row(const Row& row) {
    const std::string category = TRY(row_get_text(row, 5));
    const std::string status = TRY(row_get_text(row, 9));
    const auto preview = TRY(row_get_opt_text(row, 8));
    const auto provenance = TRY(row_get_opt_text(row, 17));
    ToolAction a;
    auto parsed_category = parse_tool_category(category);
    if (!parsed_category)
        return unexpected(detail::unknown_word("unknown tool category", category));
    a.category = *parsed_category;
    auto parsed_status = parse_action_status(status);
    if (!parsed_status)
        return unexpected(detail::unknown_word("unknown action status", status));
    a.status = *parsed_status;
    a.id = TRY(row_get_text(row, 0));
    a.session_id = TRY(row_get_text(row, 1));
    a.message_id = TRY(row_get_text(row, 2));
    a.call_id = TRY(row_get_text(row, 3));
    a.tool = TRY(row_get_text(row, 4));
    a.summary = TRY(row_get_text(row, 6));
    a.arguments = TRY(row_get_text(row, 7));
    a.created_at = TRY(row_get_text(row, 13));
    a.decision = TRY(row_get_opt_text(row, 10));
    a.result = TRY(row_get_opt_text(row, 11));
    a.error = TRY(row_get_opt_text(row, 12));
    a.finished_at = TRY(row_get_opt_text(row, 14));
    a.provider_id = TRY(row_get_opt_text(row, 15));
    a.model_id = TRY(row_get_opt_text(row, 16));
    if (preview)
        a.preview = decode_preview(*preview);
    if (provenance)
        a.provenance = decode_provenance(*provenance);
    return a;
}

Result<ToolAction> insert_tool_action(Connection& conn, const NewToolAction& n) {
    const std::string id = new_uuid_v4();
    const std::optional<std::string> preview = encode_opt_preview(n.preview);
    std::optional<std::string> provenance;
    if (n.provenance)
        provenance = encode_provenance(*n.provenance);
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "INSERT INTO tool_actions (id, session_id, message_id, call_id, tool, category, summary, "
        "arguments, preview, status, created_at, provider_id, model_id, provenance) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        {id, n.session_id, n.message_id, n.call_id, n.tool, to_word(n.category), n.summary,
         n.arguments, preview, to_word(n.status), now, n.provider_id, n.model_id, provenance}));
    return reread(conn, id);
}

Result<void> set_tool_action_decision(Connection& conn, std::string_view id, ActionStatus status,
                                      std::optional<std::string_view> decision) {
    TRY(conn.execute(
        "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision) WHERE id = ?1",
        {id, to_word(status), decision}));
    return {};
}

Result<ToolAction> finish_tool_action(Connection& conn, std::string_view id,
                                      const ToolActionFinish& f) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "UPDATE tool_actions SET status = ?2, decision = COALESCE(?3, decision), result = ?4, "
        "model_result = ?5, error = ?6, finished_at = ?7, process_pid = NULL, "
        "process_start_time = NULL, process_boot_id = NULL, job_ids = ?8 WHERE id = ?1",
        {id, to_word(f.status), f.decision, f.result, f.model_result, f.error, now,
         encode_job_ids(f.job_ids)}));
    return reread(conn, id);
}

Result<ToolAction> update_tool_action_outcome(Connection& conn, std::string_view id,
                                              ActionStatus status,
                                              std::optional<std::string_view> result,
                                              std::optional<std::string_view> error) {
    const std::string_view stored = status == ActionStatus::Failed ? "failed" : "done";
    const std::string now = now_rfc3339();
    TRY(
        conn.execute("UPDATE tool_actions SET status = ?2, result = ?3, error = ?4, finished_at = "
                     "?5 WHERE id = ?1",
                     {id, stored, result, error, now}));
    return reread(conn, id);
}

Result<ToolAction> update_tool_action_provenance(Connection& conn, std::string_view id,
                                                 const Provenance& provenance) {
    const std::string text = encode_provenance(provenance);
    TRY(conn.execute("UPDATE tool_actions SET provenance = ?2 WHERE id = ?1", {id, text}));
    return reread(conn, id);
}

Result<std::optional<ToolAction>> load_tool_action(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectAction + "WHERE id = ?1", {id}, tool_action_from_row);
}

Result<std::vector<ToolAction>> list_session_actions(Connection& conn,
                                                     std::string_view session_id) {
    return query_all(conn, kSelectAction + "WHERE session_id = ?1 ORDER BY rowid", {session_id},
                     tool_action_from_row);
}

Result<std::vector<ToolAction>> load_page_actions(Connection& conn, std::string_view session_id,
                                                  std::int64_t low, std::int64_t high) {
    static const std::string sql =
        kSelectAction +
        "WHERE rowid IN ("
        "SELECT rowid FROM tool_actions WHERE message_id IN "
        "(SELECT id FROM chat_messages WHERE session_id = ?1 AND rowid BETWEEN ?2 AND ?3) "
        "UNION "
        "SELECT rowid FROM tool_actions INDEXED BY tool_actions_unfinished "
        "WHERE status IN ('running', 'awaiting_approval') AND session_id = ?1"
        ") ORDER BY rowid";
    return query_all(conn, sql, {session_id, low, high}, tool_action_from_row);
}

Result<std::vector<ToolReplay>> load_tool_history(
    Connection& conn, std::string_view session_id,
    std::optional<std::string_view> first_kept_message_id,
    std::span<const std::string_view> keep_tools) {
    std::string keep = ",";
    for (std::size_t i = 0; i < keep_tools.size(); ++i) {
        if (i > 0)
            keep += ",";
        keep += keep_tools[i];
    }
    keep += ",";
    static const std::string sql =
        "SELECT message_id, call_id, tool, "
        "CASE WHEN old AND arguments NOT LIKE '%from_job%' THEN '{}' ELSE arguments END, "
        "CASE WHEN old THEN '' ELSE model_result END, status, job_ids "
        "FROM (SELECT a.rowid AS action_rowid, a.message_id, a.call_id, a.tool, a.arguments, "
        "a.model_result, a.status, a.job_ids, "
        "instr(?3, ',' || a.tool || ',') = 0 "
        "AND m.rowid < COALESCE((SELECT rowid FROM chat_messages WHERE id = ?2), 0) AS old "
        "FROM tool_actions a LEFT JOIN chat_messages m ON m.id = a.message_id "
        "WHERE a.session_id = ?1 AND a.model_result IS NOT NULL) "
        "ORDER BY action_rowid";
    return query_all(conn, sql, {session_id, first_kept_message_id, keep}, replay_from_row);
}

Result<std::vector<ToolReplay>> load_message_tool_replay(Connection& conn,
                                                         std::string_view message_id) {
    return query_all(conn,
                     "SELECT message_id, call_id, tool, arguments, model_result, status, job_ids "
                     "FROM tool_actions "
                     "WHERE message_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
                     {message_id}, replay_from_row);
}

Result<std::vector<ToolReplay>> load_session_tool_replay(Connection& conn,
                                                         std::string_view session_id) {
    return query_all(conn,
                     "SELECT message_id, call_id, tool, arguments, model_result, status, job_ids "
                     "FROM tool_actions "
                     "WHERE session_id = ?1 AND model_result IS NOT NULL ORDER BY rowid",
                     {session_id}, replay_from_row);
}

Result<void> set_tool_action_process(Connection& conn, std::string_view id,
                                     const platform::ProcessStamp& stamp) {
    TRY(
        conn.execute("UPDATE tool_actions SET process_pid = ?2, process_start_time = ?3, "
                     "process_boot_id = ?4 WHERE id = ?1",
                     {id, static_cast<std::int64_t>(stamp.pid),
                      static_cast<std::int64_t>(stamp.start_time), stamp.boot_id}));
    return {};
}

Result<std::vector<InterruptedProcess>> list_interrupted_processes(Connection& conn) {
    return query_all(
        conn,
        "SELECT id, process_pid, process_start_time, process_boot_id FROM tool_actions "
        "WHERE status = 'interrupted' AND process_pid IS NOT NULL ORDER BY rowid",
        {}, [](const Row& row) -> Result<InterruptedProcess> {
            InterruptedProcess found;
            found.action_id = TRY(row_get_text(row, 0));
            found.stamp.pid = static_cast<pid_t>(TRY(row_get_i64(row, 1)));
            found.stamp.start_time = static_cast<std::uint64_t>(TRY(row_get_i64(row, 2)));
            found.stamp.boot_id = TRY(row_get_text(row, 3));
            return found;
        });
}

Result<void> forget_interrupted_processes(Connection& conn) {
    TRY(conn.execute(
        "UPDATE tool_actions SET process_pid = NULL, process_start_time = NULL, "
        "process_boot_id = NULL WHERE status = 'interrupted' AND process_pid IS NOT NULL"));
    return {};
}

Result<std::int64_t> interrupt_running_tool_actions(Connection& conn) {
    const std::string now = now_rfc3339();
    return conn.execute(
        "UPDATE tool_actions SET status = 'interrupted', finished_at = ?1, model_result = ?2 "
        "WHERE status IN ('running', 'awaiting_approval')",
        {now, kInterruptedActionResult});
}

}  // namespace praxle::storage
