#include "context/history.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "context/kept_tail.hpp"
#include "context/prompt_texts.hpp"
#include "context/token_rate.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle::desktop {

namespace text = prompt_text;

namespace {

constexpr std::size_t kMaxToolNameBytes = 64;
constexpr std::uint64_t kStoppedPlaceholderBytes = text::kStoppedPlaceholder.size();

using providers::RequestMessage;
using providers::ToolCall;

bool starts_with_error_mark(std::string_view result) {
    return result.starts_with("Error (");
}

// The job ids a team_delegate or team_wait result names: lines "Job {id} (…".
std::vector<std::string_view> job_ids_in_result(std::string_view result) {
    std::vector<std::string_view> ids;
    std::size_t pos = 0;
    while (pos <= result.size()) {
        std::size_t end = result.find('\n', pos);
        if (end == std::string_view::npos)
            end = result.size();
        std::string_view line = result.substr(pos, end - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("Job ")) {
            std::string_view rest = line.substr(4);
            std::size_t space = rest.find(' ');
            if (space != std::string_view::npos && space + 1 < rest.size() &&
                rest[space + 1] == '(')
                ids.push_back(rest.substr(0, space));
        }
        if (end == result.size())
            break;
        pos = end + 1;
    }
    return ids;
}

// Whether parsing the arguments could find `key`: it is spelled out, or escapes may hide it.
bool may_name_key(std::string_view arguments, std::string_view key) {
    return arguments.find(key) != std::string_view::npos ||
           arguments.find('\\') != std::string_view::npos;
}

std::uint64_t row_bytes(const ToolReplay& row) {
    return row.arguments.size() + row.model_result.size();
}

// Rows of skill_load, team_delegate and team_wait before the compaction point whose effect still
// holds, newest first, within the budget, returned in stored order.
std::vector<const ToolReplay*> in_force_rows(std::span<const ChatMessageRecord> messages,
                                             std::span<const ToolReplay> rows, std::size_t start,
                                             std::uint64_t budget) {
    std::unordered_map<std::string_view, std::size_t> index_by_id;
    std::unordered_set<std::string_view> errors;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        index_by_id.emplace(messages[i].id, i);
        if (messages[i].status == MessageStatus::Error)
            errors.insert(messages[i].id);
    }
    std::unordered_set<std::string> seen_skills;
    // Job ids named by the rows after the one at hand, gathered while walking backwards.
    std::unordered_set<std::string> reviewed;
    std::vector<const ToolReplay*> found;
    for (std::size_t r = rows.size(); r-- > 0;) {
        const ToolReplay& row = rows[r];
        auto index = index_by_id.find(row.message_id);
        if (!errors.contains(row.message_id) && index != index_by_id.end()) {
            std::size_t i = index->second;
            if (row.tool == "skill_load") {
                std::string name = json_string_field(row.arguments, "name").value_or("");
                if (seen_skills.insert(std::move(name)).second && i < start)
                    found.push_back(&row);
            } else if ((row.tool == "team_wait" || row.tool == "team_delegate") && i < start) {
                std::vector<std::string_view> ids = job_ids_in_result(row.model_result);
                bool open = std::any_of(ids.begin(), ids.end(), [&](std::string_view id) {
                    return !reviewed.contains(std::string(id));
                });
                if (open)
                    found.push_back(&row);
            }
        }
        if (row.tool == "team_review") {
            if (!starts_with_error_mark(row.model_result)) {
                if (auto job = json_string_field(row.arguments, "job_id"))
                    reviewed.insert(std::move(*job));
            }
        } else if (may_name_key(row.arguments, "from_job")) {
            if (auto job = json_string_field(row.arguments, "from_job"))
                reviewed.insert(std::move(*job));
        }
    }
    std::vector<const ToolReplay*> kept;
    for (const ToolReplay* row : found) {
        std::uint64_t bytes = row_bytes(*row);
        if (bytes <= budget) {
            budget -= bytes;
            kept.push_back(row);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

bool is_sendable_user_text(const ChatMessageRecord& message) {
    return message.role == ChatRole::User && !message.content.empty() &&
           message.status != MessageStatus::Error && !message.notice;
}

// The newest user message cut to `limit`: its head and tail with the marker between them.
std::string cut_in_the_middle(std::string_view content, std::uint64_t limit, UserCut& cut) {
    std::size_t half = static_cast<std::size_t>(limit / 2);
    std::string_view head = prefix_bytes(content, half);
    std::string_view tail = suffix_bytes(content, half);
    std::string out(head);
    out += text::kUserCutHead;
    out += format_size_text(content.size());
    out += text::kUserCutTail;
    out += tail;
    cut = {content.size(), head.size() + tail.size()};
    return out;
}

// The results of the newest message share `room`: short ones stay whole, the long ones are cut
// to one equal cap. None when every result fits.
std::optional<std::uint64_t> shared_result_cap(std::span<const ToolReplay* const> rows,
                                               std::uint64_t room) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(rows.size());
    for (const ToolReplay* row : rows)
        lengths.push_back(row->model_result.size());
    std::sort(lengths.begin(), lengths.end());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::uint64_t share = room / (lengths.size() - i);
        if (lengths[i] > share)
            return share;
        room -= lengths[i];
    }
    return std::nullopt;
}

// One message with its tool calls and the tool messages that answer them.
struct Group {
    const ChatMessageRecord* message = nullptr;
    std::string content;
    std::span<const ToolReplay* const> rows;
    std::vector<std::string> results;  // per row, as sent
};

void append_group(std::vector<RequestMessage>& out, Group& group) {
    RequestMessage message;
    message.role = group.message->role;
    message.content = std::move(group.content);
    for (const ToolReplay* row : group.rows) {
        message.tool_calls.push_back(
            ToolCall{row->call_id, std::string(sendable_tool_name(row->tool)), row->arguments});
    }
    out.push_back(std::move(message));
    for (std::size_t i = 0; i < group.rows.size(); ++i) {
        RequestMessage result;
        result.role = ChatRole::Tool;
        result.content = std::move(group.results[i]);
        result.tool_call_id = group.rows[i]->call_id;
        out.push_back(std::move(result));
    }
}

// User and assistant messages that follow one of the same role without tool calls join it.
std::vector<RequestMessage> merge_same_roles(std::vector<RequestMessage> messages) {
    std::vector<RequestMessage> merged;
    merged.reserve(messages.size());
    for (RequestMessage& message : messages) {
        bool mergeable = message.role == ChatRole::User || message.role == ChatRole::Assistant;
        if (mergeable && !merged.empty()) {
            RequestMessage& previous = merged.back();
            if (previous.role == message.role && previous.tool_calls.empty()) {
                if (!previous.content.empty() && !message.content.empty())
                    previous.content += "\n\n";
                previous.content += message.content;
                previous.tool_calls = std::move(message.tool_calls);
                continue;
            }
        }
        merged.push_back(std::move(message));
    }
    return merged;
}

std::uint64_t tool_definition_bytes(std::span<const nlohmann::json> tools) {
    std::uint64_t bytes = 0;
    for (const nlohmann::json& tool : tools)
        bytes += json::dump_compact(tool).size();
    return bytes;
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
    auto value = json::parse_value(text);
    if (!value || !value->is_object())
        return std::nullopt;
    auto found = value->find(key);
    if (found == value->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::string cut_with_marker(std::string_view text, std::uint64_t max_bytes,
                            std::string_view marker) {
    if (text.size() <= max_bytes)
        return std::string(text);
    std::string out(prefix_bytes(text, static_cast<std::size_t>(max_bytes)));
    out += marker;
    return out;
}

std::string_view sendable_tool_name(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
    if (name.empty() || name.size() > kMaxToolNameBytes ||
        !std::all_of(name.begin(), name.end(), allowed))
        return "unknown_tool";
    return name;
}

TurnHistory assemble_history(const HistoryInputs& inputs, const HistoryFacts& facts) {
    std::span<const ChatMessageRecord> messages = inputs.messages;
    const TurnPrompt& prompt = *inputs.prompt;
    const std::optional<std::uint32_t> window = inputs.window;
    TurnHistory history;

    // Window of messages: the current one and anything after it are never sent.
    std::size_t end = index_of_message(messages, inputs.current_message_id);
    const Compaction* compaction = nullptr;
    std::size_t start = 0;
    if (facts.last_compaction != nullptr) {
        std::size_t kept = index_of_message(messages, facts.last_compaction->first_kept_message_id);
        if (kept < end) {
            compaction = facts.last_compaction;
            start = kept;
        }
    }

    std::vector<const ToolReplay*> in_force;
    if (compaction != nullptr) {
        std::uint64_t budget =
            window ? std::uint64_t{*window} * 60 / 100 : kInForceBytesWithoutWindow;
        in_force = in_force_rows(messages, inputs.tool_rows, start, budget);
    }

    std::uint64_t tool_bytes = tool_definition_bytes(prompt.tools);
    std::uint64_t budget = kHistoryBytesWithoutWindow;
    std::uint64_t floor = kMessageFloorWithoutWindow;
    if (window) {
        budget =
            sat_sub(sat_sub(std::uint64_t{*window} * 270 / 100, prompt.system.size()), tool_bytes);
        floor = std::uint64_t{*window} * 30 / 100;
    }

    ToolRowsByMessage rows = group_tool_rows(inputs.tool_rows);

    // The list: messages[start, end), preceded after a compaction by the newest earlier user
    // message when the kept ones hold none.
    std::vector<std::size_t> list;
    list.reserve(end - start + 1);
    bool has_user = false;
    for (std::size_t i = start; i < end; ++i) {
        list.push_back(i);
        has_user = has_user ||
                   (messages[i].role == ChatRole::User && is_usable_message(messages[i], rows));
    }
    if (!has_user && start > 0) {
        for (std::size_t i = start; i-- > 0;) {
            if (messages[i].role == ChatRole::User && is_usable_message(messages[i], rows)) {
                list.insert(list.begin(), i);
                break;
            }
        }
    }

    if (compaction != nullptr) {
        budget = sat_sub(budget, compaction->summary.size());
        for (const ToolReplay* row : in_force)
            budget = sat_sub(budget, row_bytes(*row));
    }
    std::uint64_t user_budget = budget / 2;
    for (std::size_t at = list.size(); at-- > 0;) {
        const ChatMessageRecord& message = messages[list[at]];
        if (is_usable_message(message, rows)) {
            if (message.role == ChatRole::User)
                user_budget = budget;
            break;
        }
    }

    // User pass: the newest user text always goes, cut in the middle when too long; older ones
    // whole while the user budget lasts.
    std::vector<bool> user_taken(list.size(), false);
    std::optional<std::string> newest_user_text;
    std::size_t newest_user_at = list.size();
    for (std::size_t at = list.size(); at-- > 0;) {
        const ChatMessageRecord& message = messages[list[at]];
        if (!is_sendable_user_text(message))
            continue;
        std::uint64_t sent_bytes = message.content.size();
        if (newest_user_at == list.size()) {
            newest_user_at = at;
            std::uint64_t limit = std::max(floor, user_budget);
            if (message.content.size() > limit) {
                UserCut cut;
                newest_user_text = cut_in_the_middle(message.content, limit, cut);
                history.user_cut = cut;
                history.left_out = true;
                sent_bytes = newest_user_text->size();
            }
        } else if (message.content.size() > user_budget) {
            continue;
        }
        user_taken[at] = true;
        user_budget = sat_sub(user_budget, sent_bytes);
        budget = sat_sub(budget, sent_bytes);
    }

    // Main pass, newest first: each message that fits becomes a group.
    std::vector<Group> groups;
    for (std::size_t at = list.size(); at-- > 0;) {
        const ChatMessageRecord& message = messages[list[at]];
        if (message.status == MessageStatus::Error || message.notice)
            continue;
        std::span<const ToolReplay* const> message_rows = rows_of(rows, message.id);
        if (user_taken[at]) {
            Group group{&message, {}, {}, {}};
            group.content = at == newest_user_at && newest_user_text ? std::move(*newest_user_text)
                                                                     : message.content;
            groups.push_back(std::move(group));
            continue;
        }
        if (message.content.empty() && message_rows.empty()) {
            if (message.role == ChatRole::Assistant && message.status == MessageStatus::Cancelled &&
                !groups.empty() && budget >= kStoppedPlaceholderBytes) {
                groups.push_back(Group{&message, std::string(text::kStoppedPlaceholder), {}, {}});
                budget -= kStoppedPlaceholderBytes;
            }
            continue;
        }
        std::uint64_t cost = message_cost(message, rows);
        Group group{&message, {}, message_rows, {}};
        if (groups.empty()) {
            // The newest message to be sent always goes, shortened to what is left.
            if (cost > budget)
                history.left_out = true;
            if (message_rows.empty()) {
                group.content = cut_with_marker(message.content, budget, text::kMessageCutMarker);
                budget = sat_sub(budget, group.content.size());
            } else {
                std::uint64_t arguments = 0;
                std::uint64_t results = 0;
                for (const ToolReplay* row : message_rows) {
                    arguments += row->arguments.size();
                    results += row->model_result.size();
                }
                std::uint64_t rest = sat_sub(budget, arguments);
                group.content =
                    cut_with_marker(message.content, std::max(rest / 2, sat_sub(rest, results)),
                                    text::kMessageCutMarker);
                std::uint64_t room = sat_sub(rest, group.content.size());
                std::optional<std::uint64_t> cap = shared_result_cap(message_rows, room);
                for (const ToolReplay* row : message_rows) {
                    if (cap && row->model_result.size() > *cap) {
                        group.results.push_back(
                            cut_with_marker(row->model_result, *cap, text::kResultCutMarker));
                    } else {
                        group.results.push_back(row->model_result);
                    }
                }
                budget = sat_sub(budget, group.content.size() + arguments + results);
            }
        } else {
            if (cost > budget) {
                history.left_out = true;
                continue;
            }
            group.content = message.content;
            for (const ToolReplay* row : message_rows)
                group.results.push_back(row->model_result);
            budget -= cost;
        }
        groups.push_back(std::move(group));
    }

    std::vector<RequestMessage> conversation;
    for (std::size_t g = groups.size(); g-- > 0;)
        append_group(conversation, groups[g]);
    if (prompt.closing_note) {
        RequestMessage note;
        note.role = ChatRole::User;
        note.content = *prompt.closing_note;
        conversation.push_back(std::move(note));
    }
    conversation = merge_same_roles(std::move(conversation));
    if (compaction != nullptr && !conversation.empty() &&
        conversation.front().role != ChatRole::User) {
        RequestMessage placeholder;
        placeholder.role = ChatRole::User;
        placeholder.content = text::kSummarisedPlaceholder;
        conversation.insert(conversation.begin(), std::move(placeholder));
    }

    std::string system = prompt.system;
    if (compaction != nullptr) {
        std::string block(text::kCompactedHead);
        block += compaction->summary;
        if (!in_force.empty()) {
            block += text::kInForceHead;
            for (const ToolReplay* row : in_force) {
                block += "\n\n[";
                block += row->tool;
                block += ' ';
                block += row->arguments;
                block += "]\n";
                block += row->model_result;
            }
        }
        if (system.empty()) {
            system = std::move(block);
        } else {
            system += text::kPieceSeparator;
            system += block;
        }
    }

    std::uint64_t system_bytes = system.size();
    std::vector<RequestMessage>& request_messages = history.request.messages;
    request_messages.reserve(conversation.size() + 1);
    if (!system.empty()) {
        RequestMessage message;
        message.role = ChatRole::System;
        message.content = std::move(system);
        request_messages.push_back(std::move(message));
    }
    for (RequestMessage& message : conversation)
        request_messages.push_back(std::move(message));

    // Figures.
    std::uint64_t total = tool_bytes;
    for (const RequestMessage& message : request_messages) {
        total += message.content.size();
        for (const ToolCall& call : message.tool_calls)
            total += call.arguments.size();
    }
    history.prompt_bytes = total;
    history.fixed_bytes = system_bytes + tool_bytes;

    std::uint64_t since = 0;
    for (std::size_t i = end; i-- > 0;) {
        const ChatMessageRecord& message = messages[i];
        if (message.status == MessageStatus::Error || message.notice)
            continue;
        if (compaction != nullptr && message.created_at < compaction->created_at)
            break;
        since += message_cost(message, rows);
        if (message.prompt_tokens) {
            history.measured = true;
            history.measured_tokens = *message.prompt_tokens;
            break;
        }
    }
    std::optional<ServerPromptCount> count;
    if (history.measured) {
        history.bytes_since_measured = since;
        count = ServerPromptCount{history.measured_tokens, since};
    }
    history.prompt_estimate = estimate_usage(total, count, facts.token_rate);
    history.window_basis =
        window ? *window : clamp_to_u32(ceil_div(total, std::uint64_t{kDefaultBytesPerToken}));
    std::uint64_t keep_budget = kept_tail_budget(history.window_basis, history.fixed_bytes);
    bool can_compact =
        kept_tail_start(messages, rows, inputs.current_message_id, keep_budget, compaction)
            .has_value();

    history.request.model = std::string(inputs.model_id);
    history.request.tools = prompt.tools;
    history.request.num_ctx = prompt.window;
    history.context.session_id = std::string(inputs.session_id);
    history.context.used = history.prompt_estimate.used;
    history.context.estimated = history.prompt_estimate.estimated;
    history.context.limit = prompt.window;
    history.context.can_compact = can_compact;
    return history;
}

Expected<TurnHistory, CommandError> build_history(AppState& state, const HistoryInputs& inputs) {
    std::optional<storage::Compaction> last;
    {
        DatabaseLock lock = state.db.lock();
        auto loaded = storage::load_last_compaction(lock.connection(), inputs.session_id);
        if (!loaded)
            return unexpected(CommandError{ErrorCode::Storage, loaded.error().display()});
        last = std::move(*loaded);
    }
    HistoryFacts facts;
    facts.last_compaction = last ? &*last : nullptr;
    facts.token_rate = load_token_rate(state, inputs.session_id);
    TurnHistory history = assemble_history(inputs, facts);

    Thinking thinking = Thinking::Default;
    {
        DatabaseLock lock = state.db.lock();
        auto session = storage::load_session(lock.connection(), inputs.session_id);
        if (session && *session)
            thinking = (*session)->thinking;
    }
    history.request.thinking = thinking;
    history.context.pending = is_compaction_pending(state, inputs.session_id);
    return history;
}

void learn_token_rate(AppState& state, const HistoryInputs& inputs) {
    load_token_rate(state, inputs.session_id);
    bool measure =
        state.token_rates.update(std::string(inputs.session_id), [](TokenRateEntry& entry) {
            bool first = !entry.rate_calibrated && !entry.rate;
            entry.rate_calibrated = true;
            return first;
        });
    if (!measure)
        return;
    auto history = build_history(state, inputs);
    if (!history || !history->measured || history->left_out ||
        history->measured_tokens < kMinMeasuredPromptTokens)
        return;
    float covered =
        static_cast<float>(sat_sub(history->prompt_bytes, history->bytes_since_measured));
    float rate = covered / static_cast<float>(history->measured_tokens);
    if (accepts_token_rate(rate))
        save_token_rate(state, inputs.session_id, rate);
}

}  // namespace praxle::desktop
