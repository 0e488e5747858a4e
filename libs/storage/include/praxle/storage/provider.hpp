#pragma once
// Model servers (providers) and what the program learned about their models: tool tests, think
// starts, reasoning seen and compatibility reports. API keys never enter the database; a row only
// names the credential account that holds one (credentials.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "praxle/base/json_write.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

using praxle::CheckId;
using praxle::CheckState;
using praxle::EndpointScope;
using praxle::ProviderKind;

struct Provider {
    std::string id;
    std::string name;
    ProviderKind kind = ProviderKind::OpenAiCompatible;
    std::string base_url;
    EndpointScope scope = EndpointScope::Loopback;
    bool has_api_key = false;  // the row names a credential account
    std::string created_at;
    std::string updated_at;
    bool operator==(const Provider&) const = default;
};

// The stored outcome of a model's tool-call test.
struct ModelCheck {
    bool tools_passed = false;
    std::string detail;
    std::string tested_at;
    bool operator==(const ModelCheck&) const = default;
};

// Whether a model's replies start inside its thinking.
enum class ThinkStart : std::uint8_t { Open, Plain };

struct CheckResult {
    CheckId id = CheckId::ModelListed;
    CheckState state = CheckState::NotRun;
    std::string detail;
    std::optional<std::string> advice;
    bool operator==(const CheckResult&) const = default;
};

// The last compatibility report of a model, stored as JSON text.
struct CompatReport {
    std::string server;  // the server software found when listing; may be empty
    std::optional<float> prompt_tokens_per_s;
    std::optional<float> output_tokens_per_s;
    std::vector<CheckResult> checks;  // in run order
    std::string tested_at;
    bool operator==(const CompatReport&) const = default;
};

// The stored facts of a provider's models, as attach_model_facts applies them.
struct ModelFacts {
    std::unordered_map<std::string, ModelCheck> checks;
    std::unordered_set<std::string> reasoning_seen;
};

// What delete_provider_record removed: the credential account the row named, if any.
struct DeletedProvider {
    std::optional<std::string> credential_ref;
};

inline constexpr std::string_view kProviderColumns =
    "id, name, kind, base_url, scope, credential_ref IS NOT NULL, created_at, updated_at";

// Kind and scope must be exact words (Invalid otherwise).
Result<Provider> provider_from_row(const Row& row);
Result<std::optional<Provider>> load_provider(Connection& conn, std::string_view id);
// Inserts the row under the caller's id, without a credential account, and reads it back.
Result<Provider> insert_provider(Connection& conn, std::string_view id, std::string_view name,
                                 ProviderKind kind, std::string_view base_url, EndpointScope scope);
// The credential account an update leaves the row with.
struct CredentialRefChange {
    bool changes = false;                // false: the account stays as it is
    std::optional<std::string> account;  // the new account; none: the provider has no key
};
// Rewrites the row and rereads it (an unknown id changes nothing); with forget_facts the old
// server's model facts and the trust records of its models go too, and the credential account
// changes as asked. All in one transaction, so a failure cannot leave a moved provider with facts
// about the server it left, nor a record that disagrees with the key the caller just changed.
Result<void> update_provider_record(Connection& conn, std::string_view id, std::string_view name,
                                    ProviderKind kind, std::string_view base_url,
                                    EndpointScope scope, bool forget_facts,
                                    const CredentialRefChange& credential_ref = {});
// Ordered by name without regard to ASCII case.
Result<std::vector<Provider>> load_providers(Connection& conn);
// The account name, none both without the row and without a key.
Result<std::optional<std::string>> load_credential_ref(Connection& conn, std::string_view id);
Result<void> update_credential_ref(Connection& conn, std::string_view id,
                                   std::optional<std::string_view> account);
// None when there is no such provider. The foreign keys take the provider's facts, team rows and
// trust records with it; team jobs and tool actions keep its id.
Result<std::optional<DeletedProvider>> delete_provider_record(Connection& conn,
                                                              std::string_view id);

Result<std::unordered_map<std::string, ModelCheck>> load_model_checks(Connection& conn,
                                                                      std::string_view provider_id);
// Inserts or replaces the model's check, stamped with the current time.
Result<ModelCheck> save_model_check(Connection& conn, std::string_view provider_id,
                                    std::string_view model_id, bool tools_passed,
                                    std::string_view detail);
// Inserts the model's think start, or updates `start` and `learned_at` where the stored start
// differs.
Result<void> save_think_start(Connection& conn, std::string_view provider_id,
                              std::string_view model_id, ThinkStart start);
// (model id, start word as stored) pairs, ordered by model id.
Result<std::vector<std::pair<std::string, std::string>>> load_think_starts(
    Connection& conn, std::string_view provider_id);
// Notes that the model was seen to reason; returns 1 when the row is new, 0 when it was there.
Result<std::int64_t> add_reasoning_seen(Connection& conn, std::string_view provider_id,
                                        std::string_view model_id);
Result<ModelFacts> load_model_facts(Connection& conn, std::string_view provider_id);
// Deletes the provider's checks, reasoning seen, compatibility reports and think starts.
Result<void> forget_model_facts(Connection& conn, std::string_view provider_id);

// Fills the listed models' tool_test (std::optional<ModelCheck>, replaced or cleared) from the
// stored checks and calls mark_reasoning_seen(model) for each model seen to reason. A model id
// listed twice gets its stored check only at its first place.
template <typename Model, typename MarkReasoningSeen>
Result<void> attach_model_facts(Connection& conn, std::string_view provider_id,
                                std::span<Model> models, MarkReasoningSeen&& mark_reasoning_seen) {
    ModelFacts facts = TRY(load_model_facts(conn, provider_id));
    for (Model& model : models) {
        auto node = facts.checks.extract(model.id);
        if (node) {
            model.tool_test = std::move(node.mapped());
        } else {
            model.tool_test.reset();
        }
        if (facts.reasoning_seen.contains(model.id))
            mark_reasoning_seen(model);
    }
    return {};
}

// ---- The stored compatibility report ----

// A speed member: the shortest decimal form that reads back as the same f32 (42.0 keeps its
// ".0"), or null when missing, infinite or not a number.
void write_json_rate_field(json::ObjectWriter& obj, std::string_view key,
                           std::optional<float> speed);
void write_compat_report(std::string& out, const CompatReport& report);
std::string encode_compat_report(const CompatReport& report);
// Members in any order, unknown ones passed over; a repeated or missing required member, a word
// outside the lists or a wrong type makes the report unreadable (the reader's message).
Expected<CompatReport, std::string> decode_compat_report(std::string_view text);

// Stores a model's report stamped with the clock's time, replacing the earlier one of the pair;
// a report whose tool calls worked also passes the model's tool check. The two writes are
// separate statements: when the second fails the new report stays. Returns the stored report.
Result<CompatReport> store_compat_report(Connection& conn, std::string_view provider_id,
                                         std::string_view model_id, CompatReport report,
                                         bool tool_calls_ok, const Clock& clock = real_clock());
// The stored report; none without a row or for a text that does not read as a report.
Result<std::optional<CompatReport>> load_compat_report(Connection& conn,
                                                       std::string_view provider_id,
                                                       std::string_view model_id);

}  // namespace praxle::storage

template <>
struct praxle::WordsOf<praxle::storage::ThinkStart> {
    static constexpr std::string_view name = "ThinkStart";
    static constexpr std::array<std::string_view, 2> words{"open", "plain"};
};
