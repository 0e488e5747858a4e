#include "praxle/providers/lines.hpp"

#include <cstring>

#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

ProviderError over_long() {
    return ProviderError::bad_response("server sent an over-long line");
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_stream_bytes, std::size_t max_line_bytes)
    : max_stream_bytes_(max_stream_bytes), max_line_bytes_(max_line_bytes) {}

bool LineSplitter::take_line(std::string_view line, bool checked) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() > max_line_bytes_) {
        failed_ = over_long();
        return false;
    }
    if (!checked) {
        if (auto text = line_text(line); !text) {
            failed_ = std::move(text.error());
            return false;
        }
    }
    lines_.push_back(line);
    return true;
}

std::size_t LineSplitter::take_lines(std::string_view piece, std::size_t from) {
    const std::string_view rest = piece.substr(from);
    const void* last = memrchr(rest.data(), '\n', rest.size());
    if (last == nullptr)
        return from;
    // A line end is never part of a character, so the lines are UTF-8 exactly when all of them
    // together are: one look at the whole, and one per line only when that fails.
    const std::size_t end = from + std::size_t(static_cast<const char*>(last) - rest.data()) + 1;
    const bool checked = is_valid_utf8(piece.substr(from, end - from));
    while (from < end) {
        const auto* nl =
            static_cast<const char*>(std::memchr(piece.data() + from, '\n', end - from));
        const auto at = std::size_t(nl - piece.data());
        if (!take_line(piece.substr(from, at - from), checked))
            return end;
        from = at + 1;
    }
    return end;
}

Expected<std::span<const std::string_view>, ProviderError> LineSplitter::feed(
    std::string_view piece) {
    lines_.clear();
    joined_.clear();
    if (failed_)
        return unexpected(*failed_);
    // Only the bytes within the stream's limit are looked at: the lines before the limit come
    // out as they would have had the limit fallen between two pieces.
    const std::size_t room = max_stream_bytes_ - received_;
    const bool too_long = piece.size() > room;
    if (too_long)
        piece = piece.substr(0, room);
    received_ += piece.size();

    std::size_t from = 0;
    if (!held_.empty()) {
        const void* nl = piece.empty() ? nullptr : std::memchr(piece.data(), '\n', piece.size());
        if (nl != nullptr) {
            from = std::size_t(static_cast<const char*>(nl) - piece.data()) + 1;
            joined_.swap(held_);
            joined_.append(piece.substr(0, from - 1));
            take_line(joined_, false);
        }
    }
    if (!failed_ && held_.empty())
        from = take_lines(piece, from);
    if (!failed_) {
        held_.append(piece.substr(from));
        std::size_t pending = held_.size();
        if (pending > 0 && held_.back() == '\r')
            --pending;
        if (pending > max_line_bytes_)
            failed_ = over_long();
        else if (too_long)
            failed_ = ProviderError::bad_response("the reply is too long");
    }
    // The good lines before a fault come out first, as they would have in pieces of their own;
    // the fault is the answer to the next call.
    if (failed_ && lines_.empty())
        return unexpected(*failed_);
    return std::span<const std::string_view>(lines_);
}

Expected<std::optional<std::string>, ProviderError> LineSplitter::finish() {
    lines_.clear();
    joined_.clear();
    if (failed_)
        return unexpected(*failed_);
    if (held_.empty())
        return std::optional<std::string>();
    std::string line;
    line.swap(held_);
    if (line.size() > max_line_bytes_)
        return unexpected(over_long());
    TRY(line_text(line));
    return std::optional<std::string>(std::move(line));
}

Expected<std::string_view, ProviderError> line_text(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) {
        return unexpected(ProviderError::bad_response("server sent invalid UTF-8"));
    }
    return bytes;
}

}  // namespace praxle::providers
