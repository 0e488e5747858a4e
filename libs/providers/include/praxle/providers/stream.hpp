#pragma once
// Streaming one chat request: the request body of each server kind, the refusal retries, the
// decoders of one streamed line (server-sent events for OpenAI-compatible servers,
// newline-delimited JSON for Ollama), and the stream under per-chunk waits and a token.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/time.hpp"
#include "praxle/providers/chat.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/error.hpp"
#include "praxle/providers/think.hpp"

namespace praxle::providers {

// Streams the request and returns the reply; every delta reaches `on_event` while it arrives.
// A cancellation is no error: the reply then has `cancelled` set.
Expected<ChatReply, ProviderError> stream_chat(const ProviderClient& client,
                                               const ProviderEndpoint& endpoint,
                                               const ChatRequest& request,
                                               const CancellationToken& cancel,
                                               const StreamCallback& on_event,
                                               const Clock& clock = real_clock());
// The same, and `after_read` is called each time the events of one read of the answer's bytes
// have all gone to `on_event`, before the stream waits for more: a caller that joins the pieces
// of one read sends them there (and once more after the return, for the last ones).
Expected<ChatReply, ProviderError> stream_chat(
    const ProviderClient& client, const ProviderEndpoint& endpoint, const ChatRequest& request,
    const CancellationToken& cancel, const StreamCallback& on_event,
    const std::function<void()>& after_read, const Clock& clock = real_clock());

// The request bodies (keys in byte order, as generic JSON values are written).
nlohmann::json openai_chat_body(const ChatRequest& request, bool stream_options,
                                bool return_progress);
nlohmann::json ollama_chat_body(const ChatRequest& request);

// Refusal tests on the text of a Status error.
bool mentions_stream_options(std::string_view text);
bool mentions_thinking_params(std::string_view text);

// ---- Decoding one line ------------------------------------------------------------------------

enum class LineOutcome { quiet, active, done };

namespace openai_wire {
struct ChunkShape;
}

// What the decoders keep between the lines of one stream.
struct DecodeContext {
    DecodeContext(ThinkSplitter& think_splitter, const StreamCallback& event_callback,
                  const ProviderLimits& provider_limits);
    ~DecodeContext();
    DecodeContext(const DecodeContext&) = delete;
    DecodeContext& operator=(const DecodeContext&) = delete;

    std::optional<std::string> finish_reason;
    std::optional<TokenCounts> token_counts;
    std::optional<TokenRates> token_rates;
    ThinkSplitter& splitter;
    const StreamCallback& on_event;
    const ProviderLimits& limits;
    std::vector<ToolCall> tool_calls;
    std::map<std::uint64_t, std::uint64_t> tool_slots;  // OpenAI-compatible only
    // OpenAI-compatible only: the shape of the last chunk, which most chunks after it repeat
    // around their text (a reading aid; it changes nothing that is read).
    std::unique_ptr<openai_wire::ChunkShape> chunk_shape;
};

Expected<LineOutcome, ProviderError> decode_openai_line(std::string_view line, DecodeContext& ctx);
Expected<LineOutcome, ProviderError> decode_ollama_line(std::string_view line, DecodeContext& ctx);

// Drops calls without a name and gives empty (or blank) arguments the text "{}".
void clean_up_tool_calls(std::vector<ToolCall>& calls);

}  // namespace praxle::providers
