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

// The job ids named by the results of a team_delegate or team_wait row stored before the rows
// kept them: lines "Job {id} (…", the first line of every delivered job result.
std::vector<std::string> job_ids_in_old_result(std::string_view result) {
    std::vector<std::string> ids;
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
                ids.emplace_back(rest.substr(0, space));
        }
        if (end == result.size())
            break;
        pos = end + 1;
    }
    return ids;
}

// The jobs whose results a team_delegate or team_wait row handed the leader. Rows stored before
// the ids had a column of their own are read from their text, here alone.
std::vector<std::string> delivered_job_ids(const ToolReplay& row) {
    if (row.job_ids)
        return *row.job_ids;
    return job_ids_in_old_result(row.model_result);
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
                const std::vector<std::string> ids = delivered_job_ids(row);
                bool open = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                    return !reviewed.contains(id);
                });
                if (open)
                    found.push_back(&row);
            }
        }
        if (row.tool == "team_review") {
            if (row.status == ActionStatus::Done) {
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

// A message of text alone.
RequestMessage text_message(ChatRole role, std::string content) {
    return RequestMessage{
        .role = role, .content = std::move(content), .tool_calls = {}, .tool_call_id = {}};
}

void append_group(std::vector<RequestMessage>& out, Group& group) {
    RequestMessage message = text_message(group.message->role, std::move(group.content));
    for (const ToolReplay* row : group.rows) {
        message.tool_calls.push_back(ToolCall{.id = row->call_id,
                                              .name = std::string(sendable_tool_name(row->tool)),
                                              .arguments = row->arguments});
    }
    out.push_back(std::move(message));
    for (std::size_t i = 0; i < group.rows.size(); ++i) {
        out.push_back(RequestMessage{.role = ChatRole::Tool,
                                     .content = std::move(group.results[i]),
                                     .tool_calls = {},
                                     .tool_call_id = group.rows[i]->call_id});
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

// What the passes of one build hand on to each other: the messages chosen, the bytes left and
// the history being filled.
struct HistoryPass {
    explicit HistoryPass(const HistoryInputs& in)
        : inputs(in),
          prompt(*in.prompt),
          messages(in.messages),
          rows(group_tool_rows(in.tool_rows)) {}

    const HistoryInputs& inputs;
    const TurnPrompt& prompt;
    std::span<const ChatMessageRecord> messages;
    ToolRowsByMessage rows;

    // The window: messages[start, end), after the compaction in use when there is one.
    const Compaction* compaction = nullptr;
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::size_t> list;  // the messages considered, as indexes, oldest first

    // The budgets, in bytes.
    std::vector<const ToolReplay*> in_force;  // rows shown with the compaction's summary
    std::uint64_t tool_bytes = 0;             // the tool definitions
    std::uint64_t budget = 0;                 // left for the conversation
    std::uint64_t floor = 0;                  // the newest user text is never cut below this
    std::uint64_t user_budget = 0;            // left for user texts

    // The user texts taken, by position in `list`.
    std::vector<bool> user_taken;
    std::size_t newest_user_at = 0;               // list.size() when there is none
    std::optional<std::string> newest_user_text;  // set when it was cut

    TurnHistory history;
};

// The messages a turn may show: those before the current message (the one being written) and,
// when the chat's last compaction keeps a message before it, those from that message on. After
// a compaction the newest earlier user message leads when the kept ones hold none.
void choose_window(HistoryPass& pass, const Compaction* last_compaction) {
    std::span<const ChatMessageRecord> messages = pass.messages;
    pass.end = index_of_message(messages, pass.inputs.current_message_id);
    if (last_compaction != nullptr) {
        std::size_t kept = index_of_message(messages, last_compaction->first_kept_message_id);
        if (kept < pass.end) {
            pass.compaction = last_compaction;
            pass.start = kept;
        }
    }
    auto usable_user = [&](std::size_t i) {
        return messages[i].role == ChatRole::User && is_usable_message(messages[i], pass.rows);
    };
    pass.list.reserve(pass.end - pass.start + 1);
    bool has_user = false;
    for (std::size_t i = pass.start; i < pass.end; ++i) {
        pass.list.push_back(i);
        has_user = has_user || usable_user(i);
    }
    if (!has_user && pass.start > 0) {
        for (std::size_t i = pass.start; i-- > 0;) {
            if (usable_user(i)) {
                pass.list.insert(pass.list.begin(), i);
                break;
            }
        }
    }
}

// The conversation gets 270 % of the window less the system text and the tool definitions, and
// after a compaction less its summary and the rows still in force, which may take 60 % of the
// window. User texts may take half of what is left, all of it when the newest usable message is
// the user's, and the newest one is never cut below 30 % of the window. Without a window, fixed
// amounts stand in for these shares.
void set_budgets(HistoryPass& pass) {
    const std::optional<std::uint32_t> window = pass.inputs.window;
    if (pass.compaction != nullptr) {
        std::uint64_t in_force_budget =
            window ? std::uint64_t{*window} * 60 / 100 : kInForceBytesWithoutWindow;
        pass.in_force =
            in_force_rows(pass.messages, pass.inputs.tool_rows, pass.start, in_force_budget);
    }
    pass.tool_bytes = tool_definition_bytes(pass.prompt.tools);
    pass.budget = kHistoryBytesWithoutWindow;
    pass.floor = kMessageFloorWithoutWindow;
    if (window) {
        pass.budget =
            sat_sub(sat_sub(std::uint64_t{*window} * 270 / 100, pass.prompt.system.size()),
                    pass.tool_bytes);
        pass.floor = std::uint64_t{*window} * 30 / 100;
    }
    if (pass.compaction != nullptr) {
        pass.budget = sat_sub(pass.budget, pass.compaction->summary.size());
        for (const ToolReplay* row : pass.in_force)
            pass.budget = sat_sub(pass.budget, row_bytes(*row));
    }
    pass.user_budget = pass.budget / 2;
    for (std::size_t at = pass.list.size(); at-- > 0;) {
        const ChatMessageRecord& message = pass.messages[pass.list[at]];
        if (is_usable_message(message, pass.rows)) {
            if (message.role == ChatRole::User)
                pass.user_budget = pass.budget;
            break;
        }
    }
}

// User pass: the newest user text always goes, cut in the middle when too long; older ones
// whole while the user budget lasts.
void take_user_texts(HistoryPass& pass) {
    pass.user_taken.assign(pass.list.size(), false);
    pass.newest_user_at = pass.list.size();
    for (std::size_t at = pass.list.size(); at-- > 0;) {
        const ChatMessageRecord& message = pass.messages[pass.list[at]];
        if (!is_sendable_user_text(message))
            continue;
        std::uint64_t sent_bytes = message.content.size();
        if (pass.newest_user_at == pass.list.size()) {
            pass.newest_user_at = at;
            std::uint64_t limit = std::max(pass.floor, pass.user_budget);
            if (message.content.size() > limit) {
                UserCut cut;
                pass.newest_user_text = cut_in_the_middle(message.content, limit, cut);
                pass.history.user_cut = cut;
                pass.history.left_out = true;
                sent_bytes = pass.newest_user_text->size();
            }
        } else if (message.content.size() > pass.user_budget) {
            continue;
        }
        pass.user_taken[at] = true;
        pass.user_budget = sat_sub(pass.user_budget, sent_bytes);
        pass.budget = sat_sub(pass.budget, sent_bytes);
    }
}

// The newest message to be sent always goes, shortened to what is left. With tool calls its
// arguments go whole, its text gets half of the rest (or what the results leave, when that is
// more) and its results share what remains then.
Group newest_group(HistoryPass& pass, const ChatMessageRecord& message,
                   std::span<const ToolReplay* const> message_rows) {
    if (message_cost(message, pass.rows) > pass.budget)
        pass.history.left_out = true;
    Group group{.message = &message, .content = {}, .rows = message_rows, .results = {}};
    if (message_rows.empty()) {
        group.content = cut_with_marker(message.content, pass.budget, text::kMessageCutMarker);
        pass.budget = sat_sub(pass.budget, group.content.size());
        return group;
    }
    std::uint64_t arguments = 0;
    std::uint64_t results = 0;
    for (const ToolReplay* row : message_rows) {
        arguments += row->arguments.size();
        results += row->model_result.size();
    }
    std::uint64_t rest = sat_sub(pass.budget, arguments);
    group.content = cut_with_marker(message.content, std::max(rest / 2, sat_sub(rest, results)),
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
    pass.budget = sat_sub(pass.budget, group.content.size() + arguments + results);
    return group;
}

// Main pass, newest first: each message that fits becomes a group. The user texts the user pass
// took go as taken; a reply stopped before any text stands as the placeholder, after a message
// that goes; every other one goes whole or not at all, except the newest.
std::vector<Group> take_messages(HistoryPass& pass) {
    std::vector<Group> groups;
    for (std::size_t at = pass.list.size(); at-- > 0;) {
        const ChatMessageRecord& message = pass.messages[pass.list[at]];
        if (message.status == MessageStatus::Error || message.notice)
            continue;
        std::span<const ToolReplay* const> message_rows = rows_of(pass.rows, message.id);
        if (pass.user_taken[at]) {
            bool was_cut = at == pass.newest_user_at && pass.newest_user_text;
            groups.push_back(
                Group{.message = &message,
                      .content = was_cut ? std::move(*pass.newest_user_text) : message.content,
                      .rows = {},
                      .results = {}});
            continue;
        }
        if (message.content.empty() && message_rows.empty()) {
            if (message.role == ChatRole::Assistant && message.status == MessageStatus::Cancelled &&
                !groups.empty() && pass.budget >= kStoppedPlaceholderBytes) {
                groups.push_back(Group{.message = &message,
                                       .content = std::string(text::kStoppedPlaceholder),
                                       .rows = {},
                                       .results = {}});
                pass.budget -= kStoppedPlaceholderBytes;
            }
            continue;
        }
        if (groups.empty()) {
            groups.push_back(newest_group(pass, message, message_rows));
            continue;
        }
        std::uint64_t cost = message_cost(message, pass.rows);
        if (cost > pass.budget) {
            pass.history.left_out = true;
            continue;
        }
        Group group{
            .message = &message, .content = message.content, .rows = message_rows, .results = {}};
        for (const ToolReplay* row : message_rows)
            group.results.push_back(row->model_result);
        pass.budget -= cost;
        groups.push_back(std::move(group));
    }
    return groups;
}

// The groups oldest first, each followed by its tool messages, then the closing note, with same
// roles joined. After a compaction the conversation starts with a user message.
std::vector<RequestMessage> conversation_of(std::vector<Group>& groups, const HistoryPass& pass) {
    std::vector<RequestMessage> conversation;
    for (std::size_t g = groups.size(); g-- > 0;)
        append_group(conversation, groups[g]);
    if (pass.prompt.closing_note) {
        conversation.push_back(text_message(ChatRole::User, *pass.prompt.closing_note));
    }
    conversation = merge_same_roles(std::move(conversation));
    if (pass.compaction != nullptr && !conversation.empty() &&
        conversation.front().role != ChatRole::User) {
        conversation.insert(
            conversation.begin(),
            text_message(ChatRole::User, std::string(text::kSummarisedPlaceholder)));
    }
    return conversation;
}

// The system text; after a compaction followed by its summary and the rows still in force.
std::string system_text(const HistoryPass& pass) {
    std::string system = pass.prompt.system;
    if (pass.compaction == nullptr)
        return system;
    std::string block(text::kCompactedHead);
    block += pass.compaction->summary;
    if (!pass.in_force.empty()) {
        block += text::kInForceHead;
        for (const ToolReplay* row : pass.in_force) {
            block += "\n\n[";
            block += row->tool;
            block += ' ';
            block += row->arguments;
            block += "]\n";
            block += row->model_result;
        }
    }
    if (system.empty())
        return block;
    system += text::kPieceSeparator;
    system += block;
    return system;
}

// The request: the system message, when there is a system text, then the conversation.
void fill_request(HistoryPass& pass, std::string system, std::vector<RequestMessage> conversation) {
    providers::ChatRequest& request = pass.history.request;
    request.model = std::string(pass.inputs.model_id);
    request.messages.reserve(conversation.size() + 1);
    if (!system.empty())
        request.messages.push_back(text_message(ChatRole::System, std::move(system)));
    for (RequestMessage& message : conversation)
        request.messages.push_back(std::move(message));
    request.tools = pass.prompt.tools;
    request.num_ctx = pass.prompt.window;
}

// Whether a stored message carries a server's prompt count: walking back from the current
// message, no further than the compaction in use, the newest one that does, and the bytes of the
// messages from it on.
void find_measured_count(HistoryPass& pass) {
    TurnHistory& history = pass.history;
    std::uint64_t since = 0;
    for (std::size_t i = pass.end; i-- > 0;) {
        const ChatMessageRecord& message = pass.messages[i];
        if (message.status == MessageStatus::Error || message.notice)
            continue;
        if (pass.compaction != nullptr && message.created_at < pass.compaction->created_at)
            break;
        since += message_cost(message, pass.rows);
        if (message.prompt_tokens) {
            history.measured = true;
            history.measured_tokens = *message.prompt_tokens;
            history.bytes_since_measured = since;
            return;
        }
    }
}

// Figures: the request's bytes, the estimate of its tokens, the window they are measured
// against, and whether a compaction now would move the compaction point.
void count_figures(HistoryPass& pass, std::uint64_t system_bytes, std::optional<float> rate) {
    TurnHistory& history = pass.history;
    std::uint64_t total = pass.tool_bytes;
    for (const RequestMessage& message : history.request.messages) {
        total += message.content.size();
        for (const ToolCall& call : message.tool_calls)
            total += call.arguments.size();
    }
    history.prompt_bytes = total;
    history.fixed_bytes = system_bytes + pass.tool_bytes;

    find_measured_count(pass);
    std::optional<ServerPromptCount> count;
    if (history.measured)
        count = ServerPromptCount{.prompt_tokens = history.measured_tokens,
                                  .uncovered_bytes = history.bytes_since_measured};
    history.prompt_estimate = estimate_usage(total, count, rate);
    const std::optional<std::uint32_t> window = pass.inputs.window;
    history.window_basis =
        window ? *window : clamp_to_u32(ceil_div(total, std::uint64_t{kDefaultBytesPerToken}));
    std::uint64_t keep_budget = kept_tail_budget(history.window_basis, history.fixed_bytes);
    bool can_compact = kept_tail_start(pass.messages, pass.rows, pass.inputs.current_message_id,
                                       keep_budget, pass.compaction)
                           .has_value();
    history.context = ContextState{.session_id = std::string(pass.inputs.session_id),
                                   .used = history.prompt_estimate.used,
                                   .limit = pass.prompt.window,
                                   .estimated = history.prompt_estimate.estimated,
                                   .compacting = false,
                                   .pending = false,
                                   .can_compact = can_compact,
                                   .error = std::nullopt};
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
    HistoryPass pass(inputs);
    choose_window(pass, facts.last_compaction);
    set_budgets(pass);
    take_user_texts(pass);
    std::vector<Group> groups = take_messages(pass);
    std::vector<RequestMessage> conversation = conversation_of(groups, pass);
    std::string system = system_text(pass);
    const std::uint64_t system_bytes = system.size();
    fill_request(pass, std::move(system), std::move(conversation));
    count_figures(pass, system_bytes, facts.token_rate);
    return std::move(pass.history);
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

    Thinking thinking = inputs.thinking.value_or(Thinking::Default);
    if (!inputs.thinking) {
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
