#include "praxle/providers/think.hpp"

#include "praxle/base/text.hpp"
#include "praxle/providers/endpoint.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
// How much of the passed content the watch keeps, to see a tag split across deltas.
constexpr std::size_t kTailBytes = 8;

std::string trimmed_start(std::string_view text) {
    return std::string(trim_start_white_space(text));
}

}  // namespace

FinishReason finish_reason_of(std::string_view wire) {
    if (wire == "stop")
        return FinishReason::Stop;
    if (wire == "length")
        return FinishReason::Length;
    if (wire == "tool_calls")
        return FinishReason::ToolCalls;
    if (wire == "error")
        return FinishReason::Error;
    return FinishReason::Other;
}

bool finished_normally(const ChatReply& reply) {
    return !reply.cancelled && reply.finish_reason != FinishReason::Length &&
           reply.finish_reason != FinishReason::Error;
}

std::string think_key(std::string_view base_url, std::string_view model) {
    return server_key(base_url) + " " + std::string(model);
}

// ---------------------------------------------------------------------------------------------
// ThinkStarts

std::optional<ThinkStart> ThinkStarts::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    return it->second.start;
}

void ThinkStarts::learn(std::string_view key, ThinkStart value) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        entries_.emplace(std::string(key), Entry{value, true});
        return;
    }
    if (it->second.start != value)
        it->second.changed = true;
    it->second.start = value;
}

std::optional<ThinkStart> ThinkStarts::take_changed(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.changed)
        return std::nullopt;
    it->second.changed = false;
    return it->second.start;
}

void ThinkStarts::preload(std::string_view key, ThinkStart value) {
    std::lock_guard lock(mutex_);
    if (!entries_.contains(key))
        entries_.emplace(std::string(key), Entry{value, false});
}

void ThinkStarts::forget_server(std::string_view base_url) {
    std::string prefix = server_key(base_url) + " ";
    std::lock_guard lock(mutex_);
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.starts_with(prefix);) {
        it = entries_.erase(it);
    }
}

void preload_think_start(ThinkStarts& starts, std::string_view base_url, std::string_view model,
                         ThinkStart start) {
    starts.preload(think_key(base_url, model), start);
}

void forget_think_starts(ThinkStarts& starts, std::string_view base_url) {
    starts.forget_server(base_url);
}

// ---------------------------------------------------------------------------------------------
// ThinkSplitter

ThinkSplitter::ThinkSplitter(Options options, const Clock& clock)
    : clock_(clock),
      start_hold_bytes_(options.start_hold_bytes),
      late_close_hold_bytes_(options.late_close_hold_bytes),
      late_close_wait_(options.late_close_wait),
      json_mode_(options.json_mode),
      hint_(options.hint) {}

std::string ThinkSplitter::take_pending() {
    std::string out;
    out.swap(pending_);
    return out;
}

void ThinkSplitter::emit_reasoning_rule(std::string text, const EmitEvent& emit) {
    if (reasoning_started_) {
        if (!text.empty())
            emit(events::Reasoning{std::move(text)});
        return;
    }
    std::string rest = trimmed_start(text);
    if (rest.empty())
        return;
    reasoning_started_ = true;
    emit(events::Reasoning{std::move(rest)});
}

void ThinkSplitter::emit_split_text(std::string text, const EmitEvent& emit) {
    if (!in_think_ && after_close_) {
        std::string rest = trimmed_start(text);
        if (rest.empty())
            return;
        after_close_ = false;
        emit(events::Content{std::move(rest)});
        return;
    }
    if (text.empty())
        return;
    if (in_think_) {
        emit_reasoning_rule(std::move(text), emit);
        return;
    }
    emit(events::Content{std::move(text)});
}

void ThinkSplitter::feed_reasoning(std::string_view text, const EmitEvent& emit) {
    if (!decided_)
        hint_ = ThinkStart::Plain;
    waiting_ = false;
    watch_ = false;
    learned_ = ThinkStart::Plain;
    emit_reasoning_rule(std::string(text), emit);
}

void ThinkSplitter::watch_for_late_close(std::string_view text) {
    if (!watch_)
        return;
    std::string s = tail_;
    s.append(text);
    std::size_t open = s.find(kOpenTag);
    std::size_t late_close = s.find("\n</think>");
    if (late_close != std::string::npos && late_close < open) {
        learned_ = ThinkStart::Open;
        watch_ = false;
    } else if (open != std::string::npos) {
        watch_ = false;
    }
    if (s.size() <= kTailBytes) {
        tail_ = std::move(s);
    } else {
        tail_ = s.substr(floor_char_boundary(s, s.size() - kTailBytes));
    }
}

std::string ThinkSplitter::take_before_close(std::size_t at) {
    std::string before = pending_.substr(0, at);
    pending_.erase(0, at + kCloseTag.size());
    return before;
}

ThinkSplitter::FeedStep ThinkSplitter::decide_start() {
    std::string_view start = trim_start_white_space(pending_);
    if (start.starts_with(kOpenTag)) {
        std::size_t cut = pending_.size() - start.size() + kOpenTag.size();
        pending_.erase(0, cut);
        in_think_ = true;
        decided_ = true;
        learned_ = ThinkStart::Plain;
        return FeedStep::again;
    }
    if (start.size() < kOpenTag.size() && kOpenTag.starts_with(start) &&
        pending_.size() <= start_hold_bytes_) {
        return FeedStep::done;
    }
    decided_ = true;
    if (json_mode_ && !start.empty() && (start.front() == '[' || start.front() == '{'))
        return FeedStep::again;
    if (!hint_) {
        waiting_ = true;
        wait_started_ = clock_.now();
    } else if (*hint_ == ThinkStart::Open) {
        in_think_ = true;
        collect_ = true;
    } else if (!learned_) {
        watch_ = true;
    }
    return FeedStep::again;
}

ThinkSplitter::FeedStep ThinkSplitter::pass_thinking(const EmitEvent& emit) {
    std::size_t close = pending_.find(kCloseTag);
    if (close != std::string::npos) {
        emit_split_text(take_before_close(close), emit);
        in_think_ = false;
        collect_ = false;
        think_text_.clear();
        after_close_ = true;
        if (!learned_)
            learned_ = ThinkStart::Open;
        return FeedStep::again;
    }
    // Keep back the longest end that could begin a closing tag.
    std::size_t keep = 0;
    for (std::size_t k = std::min(kCloseTag.size() - 1, pending_.size()); k > 0; --k) {
        if (std::string_view(pending_).substr(pending_.size() - k) == kCloseTag.substr(0, k)) {
            keep = k;
            break;
        }
    }
    std::string out = pending_.substr(0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    if (collect_)
        think_text_ += out;
    emit_split_text(std::move(out), emit);
    return FeedStep::done;
}

ThinkSplitter::FeedStep ThinkSplitter::look_for_late_close(bool fed_text, const EmitEvent& emit) {
    std::size_t open = pending_.find(kOpenTag);
    std::size_t limit = open == std::string::npos ? pending_.size() : open;
    std::size_t late_close = std::string::npos;
    for (std::size_t at = pending_.find(kCloseTag); at != std::string::npos && at < limit;
         at = pending_.find(kCloseTag, at + 1)) {
        if (at == 0 || pending_[at - 1] == '\n' ||
            is_blank(std::string_view(pending_).substr(0, at))) {
            late_close = at;
            break;
        }
    }
    if (late_close != std::string::npos) {
        emit_reasoning_rule(take_before_close(late_close), emit);
        waiting_ = false;
        after_close_ = true;
        learned_ = ThinkStart::Open;
        return FeedStep::again;
    }
    if (open != std::string::npos) {
        waiting_ = false;
    } else if (pending_.size() > late_close_hold_bytes_ ||
               clock_.now() - wait_started_ >= late_close_wait_) {
        waiting_ = false;
        watch_ = true;
    } else {
        if (fed_text)
            emit(events::ContentHeld{});
        return FeedStep::done;
    }
    return FeedStep::pass;
}

void ThinkSplitter::feed_content(std::string_view text, const EmitEvent& emit) {
    if (!saw_text_ && !is_blank(text))
        saw_text_ = true;
    // Settled on plain text with nothing held: the text passes on as it is.
    if (decided_ && !in_think_ && !waiting_ && pending_.empty()) {
        watch_for_late_close(text);
        emit_split_text(std::string(text), emit);
        return;
    }
    pending_.append(text);
    for (;;) {
        FeedStep step = FeedStep::pass;
        if (!in_think_ && !decided_)
            step = decide_start();
        else if (in_think_)
            step = pass_thinking(emit);
        else if (waiting_)
            step = look_for_late_close(!text.empty(), emit);
        if (step == FeedStep::again)
            continue;
        if (step == FeedStep::done)
            return;
        std::string all = take_pending();
        watch_for_late_close(all);
        emit_split_text(std::move(all), emit);
        return;
    }
}

void ThinkSplitter::note_tool_calls(const EmitEvent& emit) {
    tool_calls_seen_ = true;
    if (!waiting_)
        return;
    waiting_ = false;
    watch_ = true;
    emit_split_text(take_pending(), emit);
}

void ThinkSplitter::finish(bool finished_normally, const EmitEvent& emit) {
    waiting_ = false;
    std::string taken = take_pending();
    if (finished_normally && collect_ && !tool_calls_seen_) {
        // The hint said the answer begins inside a block, but it never closed: it was the
        // answer after all, delivered again as content.
        in_think_ = false;
        std::string all = std::move(think_text_);
        think_text_.clear();
        all += taken;
        emit_split_text(std::move(all), emit);
        return;
    }
    watch_for_late_close(taken);
    emit_split_text(std::move(taken), emit);
}

void ThinkSplitter::release(const EmitEvent& emit) {
    waiting_ = false;
    std::string taken = take_pending();
    watch_for_late_close(taken);
    emit_split_text(std::move(taken), emit);
}

ThinkSplitter new_think_splitter(const ThinkStarts& starts, std::string_view base_url,
                                 const ChatRequest& request, const ProviderLimits& limits,
                                 const Clock& clock) {
    ThinkSplitter::Options options;
    options.hint = starts.get(think_key(base_url, request.model));
    options.json_mode = request.json && request.tools.empty();
    options.start_hold_bytes = limits.think_start_hold_bytes;
    options.late_close_hold_bytes = limits.late_close_hold_bytes;
    options.late_close_wait = limits.late_close_wait;
    return ThinkSplitter(options, clock);
}

void learn_think_start(ThinkStarts& starts, std::string_view base_url, std::string_view model,
                       const ThinkSplitter& splitter, const ChatReply& reply) {
    if (!finished_normally(reply))
        return;
    std::optional<ThinkStart> value = splitter.learned();
    if (splitter.saw_text() && !value && !splitter.json_mode())
        value = ThinkStart::Plain;
    if (!value)
        return;
    starts.learn(think_key(base_url, model), *value);
}

}  // namespace praxle::providers
