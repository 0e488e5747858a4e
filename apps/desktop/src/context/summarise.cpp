#include "context/summarise.hpp"

#include <algorithm>
#include <cstdio>

#include "context/context_window.hpp"
#include "context/token_estimates.hpp"
#include "context/token_rate.hpp"
#include "core/state.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"
#include "praxle/providers/stream.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {

namespace {

constexpr std::uint64_t kTranscriptSeparatorBytes = 2;  // "\n\n" between pieces
constexpr std::uint64_t kMarkerRoomBytes = 40;

CommandError cancelled_error() {
    return CommandError{ErrorCode::Cancelled, "cancelled"};
}

// The position of the message with `id` among the first `end` messages, or `end`.
std::size_t find_before(std::span<const ChatMessageRecord> messages, std::string_view id,
                        std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
        if (messages[i].id == id)
            return i;
    }
    return end;
}

std::uint64_t request_bytes(const providers::ChatRequest& request) {
    std::uint64_t bytes = 0;
    for (const providers::RequestMessage& message : request.messages) {
        bytes += message.content.size();
        for (const providers::ToolCall& call : message.tool_calls)
            bytes += call.arguments.size();
    }
    return bytes;
}

}  // namespace

std::string summary_transcript(std::span<const TranscriptEntry> entries,
                               std::span<const ChatMessageRecord> messages,
                               std::optional<std::string_view> earlier_summary, std::uint64_t cap) {
    std::optional<std::size_t> reserved;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (messages[entries[i].index].role == ChatRole::User) {
            reserved = i;
            break;
        }
    }
    std::uint64_t reserve =
        reserved ? std::min<std::uint64_t>(cap / 4, entries[*reserved].text.size() + 2) : 0;
    std::uint64_t room = sat_sub(sat_sub(cap, reserve), kMarkerRoomBytes);

    std::string earlier;
    if (earlier_summary) {
        std::string piece(kEarlierSummaryHead);
        piece += *earlier_summary;
        earlier = prefix_bytes(piece, static_cast<std::size_t>(room));
        room -= earlier.size();
    }

    // Newest first, the reserved entry passed over: whole while they fit, then one cut entry.
    std::vector<std::optional<std::string_view>> taken(entries.size());
    bool left_out = false;
    std::size_t gap = entries.size();
    for (std::size_t i = entries.size(); i-- > 0;) {
        if (reserved && i == *reserved)
            continue;
        std::uint64_t limit = sat_sub(room, kTranscriptSeparatorBytes);
        std::string_view text = entries[i].text;
        if (text.size() <= limit) {
            taken[i] = text;
            room -= text.size() + kTranscriptSeparatorBytes;
            continue;
        }
        taken[i] = prefix_bytes(text, static_cast<std::size_t>(limit));
        room = sat_sub(room, taken[i]->size() + kTranscriptSeparatorBytes);
        left_out = true;
        gap = i;
        break;
    }
    if (reserved) {
        std::uint64_t limit = sat_sub(room + reserve, kTranscriptSeparatorBytes);
        std::string_view text = entries[*reserved].text;
        if (text.size() <= limit) {
            taken[*reserved] = text;
        } else {
            taken[*reserved] = prefix_bytes(text, static_cast<std::size_t>(limit));
            if (!left_out)
                gap = *reserved + 1;
            left_out = true;
        }
    }

    std::vector<std::string_view> pieces;
    pieces.push_back(earlier);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (left_out && i == gap)
            pieces.push_back(kOlderMessagesLeftOut);
        if (taken[i])
            pieces.push_back(*taken[i]);
    }
    if (left_out && gap >= entries.size())
        pieces.push_back(kOlderMessagesLeftOut);

    std::string transcript;
    for (std::string_view piece : pieces) {
        if (piece.empty())
            continue;
        if (!transcript.empty())
            transcript += "\n\n";
        transcript += piece;
    }
    transcript.resize(prefix_bytes(transcript, static_cast<std::size_t>(cap)).size());
    return transcript;
}

std::uint32_t shrunk_summary_window(std::uint64_t request_bytes,
                                    std::optional<std::uint32_t> known_window,
                                    std::span<const std::uint32_t> counts) {
    std::uint64_t estimate = clamp_to_u32(ceil_div(request_bytes, std::uint64_t{3}));
    std::uint64_t base = known_window ? *known_window : estimate;
    std::uint64_t window;
    auto largest = std::max_element(counts.begin(), counts.end());
    if (largest != counts.end() && *largest > base)
        window = clamp_to_u32(estimate * base / *largest);
    else
        window = std::min(estimate, base) / 2;
    return window == 0 ? 1 : static_cast<std::uint32_t>(window);
}

namespace {

// The chat's last summary, when it still covers messages before the newest one kept (a summary
// the history no longer reaches back to is dropped).
Expected<std::optional<storage::Compaction>, CommandError> previous_summary(
    AppState& state, const SummaryRequest& request) {
    std::span<const ChatMessageRecord> messages = request.messages;
    storage::Result<std::optional<storage::Compaction>> last = [&] {
        DatabaseLock lock = state.db.lock();
        return storage::load_last_compaction(lock.connection(), request.session_id);
    }();
    if (!last)
        return unexpected(CommandError{ErrorCode::Storage, last.error().display()});
    if (!*last)
        return std::optional<storage::Compaction>();
    // The previous summary counts only while its first kept message lies before the newest one
    // kept now.
    std::size_t newest_kept = index_of_message(messages, request.newest_kept_id);
    if (messages.empty() ||
        find_before(messages, (*last)->first_kept_message_id, newest_kept) == newest_kept)
        return std::optional<storage::Compaction>();
    return std::move(*last);
}

// The transcript of the messages from the previous summary's first kept one (or the start) up
// to the cut, within `cap` bytes, the previous summary first.
std::string transcript_before_cut(std::span<const ChatMessageRecord> messages,
                                  const ToolRowsByMessage& rows,
                                  const std::optional<storage::Compaction>& previous,
                                  std::string_view cut, std::uint64_t cap) {
    std::size_t cut_at = index_of_message(messages, cut);
    std::size_t first = previous ? index_of_message(messages, previous->first_kept_message_id) : 0;
    first = std::min(first, cut_at);
    std::vector<TranscriptEntry> entries = transcript_entries(messages, first, cut_at, rows);
    std::optional<std::string_view> earlier;
    if (previous)
        earlier = previous->summary;
    return summary_transcript(entries, messages, earlier, cap);
}

providers::ChatRequest summary_chat_request(const SummaryRequest& request,
                                            std::string_view transcript) {
    providers::ChatRequest chat;
    chat.model = std::string(request.model_id);
    chat.messages.push_back({ChatRole::System, std::string(kSummariserPrompt), {}, {}});
    chat.messages.push_back(
        {ChatRole::User, std::string(kSummariseRequestHead) + std::string(transcript), {}, {}});
    chat.num_ctx = request.context_window;
    return chat;
}

// The window for the next attempt after the server said the request was too long, learning
// the model's window from the counts in its error when none was known; none for any other
// failure.
std::optional<std::uint32_t> window_after_overflow(AppState& state, const SummaryRequest& request,
                                                   const providers::ChatRequest& chat,
                                                   const providers::ProviderError& failure) {
    CommandError error = providers::convert_provider_error(failure);
    if (!is_context_overflow(error.message))
        return std::nullopt;
    std::vector<std::uint32_t> counts = token_counts_in_error(error.message);
    std::optional<std::uint32_t> known = request.context_window;
    if (!known && !counts.empty()) {
        auto [low, high] = std::minmax_element(counts.begin(), counts.end());
        if (*low != *high && *low != 0) {
            remember_model_window(state, request.provider_id, request.model_id, *low);
            known = *low;
        }
    }
    return shrunk_summary_window(request_bytes(chat), known, counts);
}

SummaryOutcome store_summary(AppState& state, const SummaryRequest& request, std::string_view cut,
                             std::string_view summary) {
    Expected<storage::Compaction, storage::StorageError> stored;
    {
        DatabaseLock lock = state.db.lock();
        stored =
            storage::insert_compaction(lock.connection(), request.session_id, cut, summary, false);
    }
    if (!stored) {
        std::fprintf(stderr, "could not store a summary of chat %.*s: %s\n",
                     static_cast<int>(request.session_id.size()), request.session_id.data(),
                     stored.error().display().c_str());
        return SummaryOutcome::NotSummarised;
    }
    if (request.on_stored)
        request.on_stored(*stored);
    return SummaryOutcome::Summarised;
}

}  // namespace

Expected<SummaryOutcome, CommandError> summarise_history(AppState& state,
                                                         const SummaryRequest& request) {
    std::span<const ChatMessageRecord> messages = request.messages;
    const std::optional<storage::Compaction> previous = TRY(previous_summary(state, request));
    std::optional<float> rate = load_token_rate(state, request.session_id);
    std::optional<std::uint32_t> adjusted = rate_lowered_window(request.context_window, rate);
    ToolRowsByMessage rows = group_tool_rows(request.tool_rows);

    // Each attempt after the first follows a server that found the request too long.
    std::uint32_t window = request.window;
    for (int attempt = 0; attempt < kSummaryAttempts; ++attempt) {
        std::uint64_t keep_budget = kept_tail_budget(window, request.fixed_bytes);
        std::optional<std::string> cut = kept_tail_start(
            messages, rows, request.newest_kept_id, keep_budget, previous ? &*previous : nullptr);
        if (!cut) {
            if (attempt > 0)
                return SummaryOutcome::NotSummarised;
            if (request.cancel.is_cancelled())
                return unexpected(cancelled_error());
            return SummaryOutcome::NothingToSummarise;
        }
        std::uint64_t cap = request.context_window && adjusted == window
                                ? std::uint64_t{window} * 225 / 100
                                : std::uint64_t{window} * 150 / 100;
        std::string transcript = transcript_before_cut(messages, rows, previous, *cut, cap);
        if (transcript.empty()) {
            if (request.cancel.is_cancelled())
                return unexpected(cancelled_error());
            return SummaryOutcome::NothingToSummarise;
        }

        auto endpoint = resolve_provider(state, request.provider_id);
        if (!endpoint) {
            if (request.cancel.is_cancelled())
                return unexpected(cancelled_error());
            std::fprintf(stderr, "could not reach the model to compact chat %.*s: %s\n",
                         static_cast<int>(request.session_id.size()), request.session_id.data(),
                         diagnostic_text(endpoint.error()).c_str());
            return SummaryOutcome::NotSummarised;
        }
        const providers::ChatRequest chat = summary_chat_request(request, transcript);
        std::string answer;
        auto reply = providers::stream_chat(
            state.provider_client, *endpoint, chat, request.cancel,
            [&](providers::StreamEvent event) {
                if (auto* content = std::get_if<providers::events::Content>(&event))
                    answer += content->text;
            },
            state.clock);
        save_learned_think_start(state, request.provider_id, *endpoint, request.model_id);
        if (request.cancel.is_cancelled())
            return unexpected(cancelled_error());
        if (!reply) {
            std::optional<std::uint32_t> smaller =
                window_after_overflow(state, request, chat, reply.error());
            if (!smaller)
                return SummaryOutcome::NotSummarised;
            window = *smaller;
            continue;
        }
        std::string_view summary = trim_white_space(answer);
        if (!providers::finished_normally(*reply) || summary.empty())
            return SummaryOutcome::NotSummarised;
        return store_summary(state, request, *cut, summary);
    }
    return SummaryOutcome::NotSummarised;
}

}  // namespace praxle::desktop
