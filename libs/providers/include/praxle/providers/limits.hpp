#pragma once
// Every wait and cap of the model-server client, as named values. A ProviderClient carries a
// copy, so tests can shrink the waits and run time-out cases in milliseconds.

#include <chrono>
#include <cstddef>

#include "praxle/providers/lines.hpp"

namespace praxle::providers {

// Chat streaming: the wait for the first sign of an answer, then for each later piece.
inline constexpr std::chrono::seconds kFirstReplyWait{1800};
inline constexpr std::chrono::seconds kChunkWait{300};
// The wait for the answer's head of listings and probes (their own time limits end them first).
inline constexpr std::chrono::seconds kHeadWait{300};
// Error bodies: how much is read and how long each piece is awaited.
inline constexpr std::size_t kErrorBodyBytes = 2048;
inline constexpr std::chrono::seconds kErrorPieceWait{5};
// A whole JSON answer.
inline constexpr std::size_t kMaxJsonBodyBytes = 8'388'608;  // 8 MiB
// Whole-exchange limits.
inline constexpr std::chrono::seconds kModelListTimeLimit{15};
inline constexpr std::chrono::seconds kOllamaShowTimeLimit{4};
inline constexpr std::chrono::seconds kServerExtrasTimeLimit{3};
inline constexpr std::chrono::seconds kHealthProbeTimeLimit{3};
inline constexpr std::chrono::seconds kToolProbeTimeLimit{120};
// Ollama details after a listing: one deadline, the first models only, a few at once.
inline constexpr std::chrono::seconds kOllamaDetailsDeadline{10};
inline constexpr std::size_t kOllamaDetailedModels = 40;
inline constexpr std::size_t kOllamaShowInFlight = 4;
// The provider commands: a provider test lists the models within 8 s; a team's listing of one
// server, details included, within 20 s.
inline constexpr std::chrono::seconds kProviderTestDeadline{8};
inline constexpr std::chrono::seconds kServerModelsDeadline{20};
// Streamed tool calls of OpenAI-compatible servers.
inline constexpr std::size_t kMaxToolCalls = 64;
inline constexpr std::size_t kMaxToolNameBytes = 256;
inline constexpr std::size_t kMaxToolArgumentBytes = 33'554'432;  // 32 MiB
// The think-tag splitter: what it holds back while the start of an answer is undecided.
inline constexpr std::size_t kThinkStartHoldBytes = 4096;
inline constexpr std::size_t kLateCloseHoldBytes = 2048;
inline constexpr std::chrono::seconds kLateCloseWait{10};

struct ProviderLimits {
    std::chrono::nanoseconds first_reply_wait = kFirstReplyWait;
    std::chrono::nanoseconds chunk_wait = kChunkWait;
    std::chrono::nanoseconds head_wait = kHeadWait;
    std::size_t error_body_bytes = kErrorBodyBytes;
    std::chrono::nanoseconds error_piece_wait = kErrorPieceWait;
    std::size_t max_json_body_bytes = kMaxJsonBodyBytes;
    std::size_t max_stream_bytes = kMaxStreamBytes;
    std::size_t max_line_bytes = kMaxLineBytes;
    std::chrono::milliseconds model_list_time_limit = kModelListTimeLimit;
    std::chrono::milliseconds ollama_show_time_limit = kOllamaShowTimeLimit;
    std::chrono::milliseconds server_extras_time_limit = kServerExtrasTimeLimit;
    std::chrono::milliseconds health_probe_time_limit = kHealthProbeTimeLimit;
    std::chrono::milliseconds tool_probe_time_limit = kToolProbeTimeLimit;
    std::chrono::nanoseconds ollama_details_deadline = kOllamaDetailsDeadline;
    std::size_t ollama_detailed_models = kOllamaDetailedModels;
    std::size_t ollama_show_in_flight = kOllamaShowInFlight;
    std::chrono::nanoseconds provider_test_deadline = kProviderTestDeadline;
    std::chrono::nanoseconds server_models_deadline = kServerModelsDeadline;
    std::size_t max_tool_calls = kMaxToolCalls;
    std::size_t max_tool_name_bytes = kMaxToolNameBytes;
    std::size_t max_tool_argument_bytes = kMaxToolArgumentBytes;
    std::size_t think_start_hold_bytes = kThinkStartHoldBytes;
    std::size_t late_close_hold_bytes = kLateCloseHoldBytes;
    std::chrono::nanoseconds late_close_wait = kLateCloseWait;
};

}  // namespace praxle::providers
