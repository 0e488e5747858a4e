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

void LineSplitter::drop_handed_out() {
    if (consumed_ == 0)
        return;
    buffer_.erase(0, consumed_);
    scan_from_ -= consumed_;
    consumed_ = 0;
}

Expected<std::span<const std::string_view>, ProviderError> LineSplitter::feed(
    std::string_view piece) {
    lines_.clear();
    if (failed_)
        return unexpected(*failed_);
    drop_handed_out();
    // Only the bytes within the stream's limit are looked at: the lines before the limit come
    // out as they would have had the limit fallen between two pieces.
    const std::size_t room = max_stream_bytes_ - received_;
    const bool too_long = piece.size() > room;
    if (too_long)
        piece = piece.substr(0, room);
    received_ += piece.size();
    buffer_.append(piece);

    std::size_t line_start = 0;
    std::size_t at = scan_from_;
    while (at < buffer_.size()) {
        const void* found = std::memchr(buffer_.data() + at, '\n', buffer_.size() - at);
        if (found == nullptr)
            break;
        std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        std::size_t end = nl;
        if (end > line_start && buffer_[end - 1] == '\r')
            --end;
        std::string_view line(buffer_.data() + line_start, end - line_start);
        if (line.size() > max_line_bytes_) {
            failed_ = over_long();
            break;
        }
        if (auto text = line_text(line); !text) {
            failed_ = std::move(text.error());
            break;
        }
        lines_.push_back(line);
        line_start = nl + 1;
        at = nl + 1;
    }
    consumed_ = line_start;
    scan_from_ = buffer_.size();

    if (!failed_) {
        std::size_t pending = buffer_.size() - line_start;
        if (pending > 0 && buffer_.back() == '\r')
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
    if (failed_)
        return unexpected(*failed_);
    drop_handed_out();
    scan_from_ = 0;
    if (buffer_.empty())
        return std::optional<std::string>();
    std::string line;
    line.swap(buffer_);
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
