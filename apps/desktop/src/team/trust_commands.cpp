// The trust commands: trust_records lists every trust record of the workers, reset_trust puts
// one model's records back on probation with their full share.
#include <string>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/trust.hpp"
#include "team/team_commands.hpp"
#include "team/team_json.hpp"

namespace praxle::desktop {

void serialize_trust_record(const storage::TrustRecord& record, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "provider_id", record.provider_id);
    json::write_str_field(obj, "model_id", record.model_id);
    json::write_word_field(obj, "job_type", record.job_type);
    json::write_word_field(obj, "level", record.level);
    json::write_u32_field(obj, "runs", record.runs);
    json::write_u32_field(obj, "accepted_by_leader", record.accepted_by_leader);
    json::write_u32_field(obj, "rejected_by_leader", record.rejected_by_leader);
    json::write_u32_field(obj, "rejected_by_user", record.rejected_by_user);
    json::write_u32_field(obj, "declined", record.declined);
    json::write_u32_field(obj, "invalid", record.invalid);
    json::write_opt_u32_field(obj, "avg_latency_ms", record.avg_latency_ms);
    json::write_opt_str_field(obj, "last_run_at", record.last_run_at);
    json::write_bool_field(obj, "pinned_by_user", record.pinned_by_user);
    json::write_u32_field(obj, "streak", record.streak);
    json::write_u32_field(obj, "failed_tests", record.failed_tests);
    json::write_u8_field(obj, "share", record.share);
    obj.close();
}

namespace {

std::string encode_trust_records(const std::vector<storage::TrustRecord>& records) {
    std::string out;
    json::ArrayWriter list(out);
    for (const storage::TrustRecord& record : records)
        serialize_trust_record(record, list.next());
    list.close();
    return out;
}

CommandResult trust_records(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    auto records =
        state.db.with([](storage::Connection& conn) { return storage::load_trust_records(conn); });
    if (!records)
        return error_result(ErrorCode::Storage, records.error().display());
    return encode_trust_records(*records);
}

CommandResult reset_trust(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    const std::string provider_id = TRY(args.required<std::string>("providerId"));
    const std::string model_id = TRY(args.required<std::string>("modelId"));
    // The update and the reload share one hold, so the answer is the state right after it.
    auto records = state.db.with(
        [&](storage::Connection& conn) -> storage::Result<std::vector<storage::TrustRecord>> {
            TRY(storage::reset_trust_records(conn, provider_id, model_id));
            return storage::load_trust_records(conn);
        });
    if (!records)
        return error_result(ErrorCode::Storage, records.error().display());
    emit_app_event(app, TeamChanged{});
    return encode_trust_records(*records);
}

}  // namespace

void add_trust_commands(CommandTable& table) {
    add_command(table, "trust_records", Runs::ordered, trust_records);
    add_command(table, "reset_trust", Runs::ordered, reset_trust);
}

}  // namespace praxle::desktop
