#pragma once
// Cuts a streamed answer into lines under size limits. Every byte is searched for a line end
// only once; a line that grows past its limit fails before its end arrives.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/providers/error.hpp"

namespace praxle::providers {

inline constexpr std::size_t kMaxStreamBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxLineBytes = 4'194'304;      // 4 MiB, a trailing CR not counted

class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_stream_bytes = kMaxStreamBytes,
                          std::size_t max_line_bytes = kMaxLineBytes);

    // The complete lines of everything fed so far that were not handed out yet, without their
    // "\n" and one "\r" before it. The views stay valid until the next call. A fault (a bad
    // line, the stream's limit) comes after the good lines before it: at once when there are
    // none, else as the answer to every later call.
    Expected<std::span<const std::string_view>, ProviderError> feed(std::string_view piece);
    // At the end of the answer: the last, unterminated line (a trailing "\r" kept), or none.
    Expected<std::optional<std::string>, ProviderError> finish();

  private:
    void drop_handed_out();

    std::size_t max_stream_bytes_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already handed out as lines
    std::size_t scan_from_ = 0;
    std::size_t received_ = 0;
    std::vector<std::string_view> lines_;
    std::optional<ProviderError> failed_;
};

// The bytes as text, or BadResponse "server sent invalid UTF-8".
Expected<std::string_view, ProviderError> line_text(std::string_view bytes);

}  // namespace praxle::providers
