#include "praxle/storage/provider.hpp"

#include "praxle/base/json_read.hpp"
#include "praxle/base/time.hpp"
#include "praxle/storage/trust.hpp"
#include "rows.hpp"

namespace praxle::storage {
namespace {

const std::string kSelectProvider = "SELECT " + std::string(kProviderColumns) + " FROM providers ";

constexpr json::Field kCheckFields[] = {{"id"}, {"state"}, {"detail"}, {"advice", json::kOptional}};
constexpr json::Record kCheckRecord{"struct CheckResult", kCheckFields};
constexpr json::Field kReportFields[] = {{"server"},
                                         {"prompt_tokens_per_s", json::kOptional},
                                         {"output_tokens_per_s", json::kOptional},
                                         {"checks"},
                                         {"tested_at"}};
constexpr json::Record kReportRecord{"struct CompatReport", kReportFields};

}  // namespace

// Found by the JSON reader through argument-dependent lookup.
void read_json(json::Reader& r, CheckResult& c) {
    r.read_fields(kCheckRecord, c.id, c.state, c.detail, c.advice);
}

Result<Provider> provider_from_row(const Row& row) {
    Provider p;
    p.kind = TRY(detail::strict_word<ProviderKind>(row, 2, "unknown provider kind"));
    p.scope = TRY(detail::strict_word<EndpointScope>(row, 4, "unknown endpoint scope"));
    p.id = TRY(row_get_text(row, 0));
    p.name = TRY(row_get_text(row, 1));
    p.base_url = TRY(row_get_text(row, 3));
    p.has_api_key = TRY(row_get_flag(row, 5));
    p.created_at = TRY(row_get_text(row, 6));
    p.updated_at = TRY(row_get_text(row, 7));
    return p;
}

Result<std::optional<Provider>> load_provider(Connection& conn, std::string_view id) {
    return query_one(conn, kSelectProvider + "WHERE id = ?1", {id}, provider_from_row);
}

Result<Provider> insert_provider(Connection& conn, std::string_view id, std::string_view name,
                                 ProviderKind kind, std::string_view base_url,
                                 EndpointScope scope) {
    const std::string now = now_rfc3339();
    TRY(conn.execute(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        {id, name, to_word(kind), base_url, to_word(scope), now}));
    return detail::found_or_vanished(load_provider(conn, id), "provider", id);
}

Result<void> update_provider_record(Connection& conn, std::string_view id, std::string_view name,
                                    ProviderKind kind, std::string_view base_url,
                                    EndpointScope scope, bool forget_facts,
                                    const CredentialRefChange& credential_ref) {
    auto transaction = TRY(Transaction::begin(conn));
    std::int64_t changed = TRY(conn.execute(
        "UPDATE providers SET name = ?2, kind = ?3, base_url = ?4, scope = ?5, updated_at = ?6 "
        "WHERE id = ?1",
        {id, name, to_word(kind), base_url, to_word(scope), now_rfc3339()}));
    if (changed > 0)
        TRY(load_provider(conn, id));
    if (forget_facts) {
        TRY(forget_model_facts(conn, id));
        TRY(delete_trust_records(conn, id));
    }
    if (credential_ref.changes) {
        std::optional<std::string_view> account;
        if (credential_ref.account)
            account = *credential_ref.account;
        TRY(update_credential_ref(conn, id, account));
    }
    TRY(transaction.commit());
    return {};
}

Result<std::vector<Provider>> load_providers(Connection& conn) {
    return query_all(conn, kSelectProvider + "ORDER BY name COLLATE NOCASE", {}, provider_from_row);
}

Result<std::optional<std::string>> load_credential_ref(Connection& conn, std::string_view id) {
    auto ref = TRY(query_one(conn, "SELECT credential_ref FROM providers WHERE id = ?1", {id},
                             [](const Row& row) { return row_get_opt_text(row, 0); }));
    return ref ? std::move(*ref) : std::nullopt;
}

Result<void> update_credential_ref(Connection& conn, std::string_view id,
                                   std::optional<std::string_view> account) {
    const std::string now = now_rfc3339();
    TRY(conn.execute("UPDATE providers SET credential_ref = ?2, updated_at = ?3 WHERE id = ?1",
                     {id, account, now}));
    return {};
}

Result<std::optional<DeletedProvider>> delete_provider_record(Connection& conn,
                                                              std::string_view id) {
    auto ref = TRY(query_one(conn, "SELECT credential_ref FROM providers WHERE id = ?1", {id},
                             [](const Row& row) { return row_get_opt_text(row, 0); }));
    if (!ref)
        return std::nullopt;
    TRY(conn.execute("DELETE FROM providers WHERE id = ?1", {id}));
    return DeletedProvider{std::move(*ref)};
}

Result<std::unordered_map<std::string, ModelCheck>> load_model_checks(
    Connection& conn, std::string_view provider_id) {
    std::unordered_map<std::string, ModelCheck> checks;
    auto stmt =
        TRY(conn.prepare("SELECT model_id, tools_passed, detail, tested_at FROM model_checks WHERE "
                         "provider_id = ?1"));
    TRY(stmt.bind({provider_id}));
    while (TRY(stmt.step())) {
        const Row row = stmt.row();
        std::string model = TRY(row_get_text(row, 0));
        ModelCheck check{TRY(row_get_flag(row, 1)), TRY(row_get_text(row, 2)),
                         TRY(row_get_text(row, 3))};
        checks.insert_or_assign(std::move(model), std::move(check));
    }
    return checks;
}

Result<ModelCheck> save_model_check(Connection& conn, std::string_view provider_id,
                                    std::string_view model_id, bool tools_passed,
                                    std::string_view detail) {
    ModelCheck check{tools_passed, std::string(detail), now_rfc3339()};
    TRY(conn.execute(
        "INSERT INTO model_checks (provider_id, model_id, tools_passed, detail, tested_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (provider_id, model_id) DO UPDATE SET "
        "tools_passed = excluded.tools_passed, detail = excluded.detail, tested_at = "
        "excluded.tested_at",
        {provider_id, model_id, tools_passed, check.detail, check.tested_at}));
    return check;
}

Result<void> save_think_start(Connection& conn, std::string_view provider_id,
                              std::string_view model_id, ThinkStart start) {
    TRY(conn.execute(
        "INSERT INTO model_think_start (provider_id, model_id, start, learned_at) "
        "VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (provider_id, model_id) DO UPDATE SET start = excluded.start, "
        "learned_at = excluded.learned_at WHERE model_think_start.start <> excluded.start",
        {provider_id, model_id, to_word(start), now_rfc3339()}));
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> load_think_starts(
    Connection& conn, std::string_view provider_id) {
    return query_all(
        conn,
        "SELECT model_id, start FROM model_think_start WHERE provider_id = ?1 ORDER BY model_id",
        {provider_id}, [](const Row& row) -> Result<std::pair<std::string, std::string>> {
            return std::pair{TRY(row_get_text(row, 0)), TRY(row_get_text(row, 1))};
        });
}

Result<std::int64_t> add_reasoning_seen(Connection& conn, std::string_view provider_id,
                                        std::string_view model_id) {
    return conn.execute(
        "INSERT OR IGNORE INTO model_reasoning_seen (provider_id, model_id, seen_at) "
        "VALUES (?1, ?2, ?3)",
        {provider_id, model_id, now_rfc3339()});
}

Result<ModelFacts> load_model_facts(Connection& conn, std::string_view provider_id) {
    ModelFacts facts;
    facts.checks = TRY(load_model_checks(conn, provider_id));
    auto seen =
        TRY(query_all(conn, "SELECT model_id FROM model_reasoning_seen WHERE provider_id = ?1",
                      {provider_id}, [](const Row& row) { return row_get_text(row, 0); }));
    facts.reasoning_seen.insert(std::make_move_iterator(seen.begin()),
                                std::make_move_iterator(seen.end()));
    return facts;
}

Result<void> forget_model_facts(Connection& conn, std::string_view provider_id) {
    for (const char* table :
         {"model_checks", "model_reasoning_seen", "model_compat_reports", "model_think_start"}) {
        TRY(conn.execute("DELETE FROM " + std::string(table) + " WHERE provider_id = ?1",
                         {provider_id}));
    }
    return {};
}

void write_json_rate_field(json::ObjectWriter& obj, std::string_view key,
                           std::optional<float> speed) {
    json::write_opt_f32_field(obj, key, speed);
}

void write_compat_report(std::string& out, const CompatReport& report) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "server", report.server);
    write_json_rate_field(obj, "prompt_tokens_per_s", report.prompt_tokens_per_s);
    write_json_rate_field(obj, "output_tokens_per_s", report.output_tokens_per_s);
    json::ArrayWriter checks = json::write_array_field(obj, "checks");
    for (const CheckResult& c : report.checks) {
        json::ObjectWriter check = checks.next_object();
        json::write_word_field(check, "id", c.id);
        json::write_word_field(check, "state", c.state);
        json::write_str_field(check, "detail", c.detail);
        json::write_opt_str_field(check, "advice", c.advice);
        check.close();
    }
    checks.close();
    json::write_str_field(obj, "tested_at", report.tested_at);
    obj.close();
}

std::string encode_compat_report(const CompatReport& report) {
    std::string out;
    write_compat_report(out, report);
    return out;
}

Expected<CompatReport, std::string> decode_compat_report(std::string_view text) {
    CompatReport report;
    json::Reader r(text);
    r.read_fields(kReportRecord, report.server, report.prompt_tokens_per_s,
                  report.output_tokens_per_s, report.checks, report.tested_at);
    if (!r.finish())
        return unexpected(r.error().text());
    return report;
}

Result<CompatReport> store_compat_report(Connection& conn, std::string_view provider_id,
                                         std::string_view model_id, CompatReport report,
                                         bool tool_calls_ok, const Clock& clock) {
    report.tested_at = now_rfc3339(clock);
    const std::string text = encode_compat_report(report);
    TRY(
        conn.execute("INSERT INTO model_compat_reports (provider_id, model_id, report, tested_at)\n"
                     "             VALUES (?1, ?2, ?3, ?4)\n"
                     "             ON CONFLICT (provider_id, model_id) DO UPDATE SET\n"
                     "                 report = excluded.report, tested_at = excluded.tested_at",
                     {provider_id, model_id, text, report.tested_at}));
    if (tool_calls_ok)
        TRY(save_model_check(conn, provider_id, model_id, true, "passed the compatibility check"));
    return report;
}

Result<std::optional<CompatReport>> load_compat_report(Connection& conn,
                                                       std::string_view provider_id,
                                                       std::string_view model_id) {
    auto text = TRY(query_one(
        conn, "SELECT report FROM model_compat_reports WHERE provider_id = ?1 AND model_id = ?2",
        {provider_id, model_id}, [](const Row& row) { return row_get_text(row, 0); }));
    if (!text)
        return std::optional<CompatReport>();
    auto report = decode_compat_report(*text);
    if (!report)
        return std::optional<CompatReport>();
    return std::optional<CompatReport>(std::move(*report));
}

}  // namespace praxle::storage
