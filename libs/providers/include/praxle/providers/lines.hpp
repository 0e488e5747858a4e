#pragma once
// Cuts a streamed answer into lines under size limits. Every byte is searched for a line end
// only once, and the lines of a piece are read where they are: only a line the piece leaves
// unfinished is copied, to be completed by the next; a line that grows past its limit fails
// before its end arrives.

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
    // "\n" and one "\r" before it. The views point into the piece or into the splitter, and
    // stay valid until the next call while the piece's bytes are kept. A fault (a bad line, the
    // stream's limit) comes after the good lines before it: at once when there are none, else
    // as the answer to every later call.
    Expected<std::span<const std::string_view>, ProviderError> feed(std::string_view piece);
    // At the end of the answer: the last, unterminated line (a trailing "\r" kept), or none.
    Expected<std::optional<std::string>, ProviderError> finish();

  private:
    // Hands out the line (without its "\n") unless it is over-long or not UTF-8, which fails
    // the splitter; `checked` when its bytes are known to be UTF-8.
    bool take_line(std::string_view line, bool checked);
    // The piece's complete lines from `from` on; where the first line they leave begins.
    std::size_t take_lines(std::string_view piece, std::size_t from);

    std::size_t max_stream_bytes_;
    std::size_t max_line_bytes_;
    std::string held_;    // the start of a line that has not ended yet
    std::string joined_;  // the line held before, completed by this piece
    std::size_t received_ = 0;
    std::vector<std::string_view> lines_;
    std::optional<ProviderError> failed_;
};

// The bytes as text, or BadResponse "server sent invalid UTF-8".
Expected<std::string_view, ProviderError> line_text(std::string_view bytes);

}  // namespace praxle::providers
