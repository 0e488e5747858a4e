#pragma once
// The records of one OpenAI-compatible stream chunk (one `data:` payload), and a quick reading of
// the shape nearly every chunk of a stream repeats.
//
// The quick reading takes only a narrow form of that shape: plain keys, strings whose escapes are
// the short ones, integers of at most 18 digits and the literals, with `choices`, `delta` and the
// text fields where they belong. It gives up on anything else (a `\u` escape, a fraction, a
// nested value it does not know, a field written twice, the array form of a record, a `usage`
// or `timings` object...), and the full reader (json::parse) then reads the chunk: a chunk the
// quick reading takes is one the full reader reads to the same record, and every chunk it gives
// up on is read, or refused, by the full reader alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/json_read.hpp"
#include "praxle/providers/wire.hpp"

namespace praxle::providers::openai_wire {

struct WireFunctionDelta {
    PRAXLE_JSON_RECORD(WireFunctionDelta, field(std::optional<std::string>, name, optional),
                       field(std::optional<JsonValue>, arguments, optional));
    bool operator==(const WireFunctionDelta&) const = default;
};

struct WireToolDelta {
    PRAXLE_JSON_RECORD(WireToolDelta, field(std::optional<std::uint64_t>, index, optional),
                       field(std::optional<std::string>, id, optional),
                       field(std::optional<WireFunctionDelta>, function, optional));
    bool operator==(const WireToolDelta&) const = default;
};

struct WireDelta {
    PRAXLE_JSON_RECORD(WireDelta, field(std::optional<std::string>, content, optional),
                       field(std::optional<std::string>, reasoning_content, optional),
                       field(std::optional<std::string>, reasoning, optional),
                       field(std::optional<std::vector<WireToolDelta>>, tool_calls, optional));
    bool operator==(const WireDelta&) const = default;

    bool empty() const { return !content && !reasoning_content && !reasoning && !tool_calls; }
};

struct WireChoice {
    PRAXLE_JSON_RECORD(WireChoice, field(WireDelta, delta, defaulted),
                       field(std::optional<std::string>, finish_reason, optional),
                       field(std::optional<WireDelta>, message, optional));
    bool operator==(const WireChoice&) const = default;
};

struct WireUsage {
    PRAXLE_JSON_RECORD(WireUsage, field(std::optional<std::uint32_t>, prompt_tokens, optional),
                       field(std::optional<std::uint32_t>, completion_tokens, optional));
    bool operator==(const WireUsage&) const = default;
};

struct WireTimings {
    PRAXLE_JSON_RECORD(WireTimings, field(std::optional<double>, prompt_per_second, optional),
                       field(std::optional<double>, predicted_per_second, optional));
    bool operator==(const WireTimings&) const = default;
};

struct WireProgress {
    PRAXLE_JSON_RECORD(WireProgress, field(std::uint32_t, total, required),
                       field(std::uint32_t, processed, required),
                       field(std::uint32_t, cache, defaulted));
    bool operator==(const WireProgress&) const = default;
};

// A chunk's `object` word, kept only as whether it is "error": every chunk of a stream names
// its kind there, and the word is read into one reused buffer instead of a string per chunk.
struct ObjectWord {
    bool error = false;
    bool operator==(const ObjectWord&) const = default;
};

inline void read_json(json::Reader& r, ObjectWord& word) {
    thread_local std::string text;
    if (r.read(text))
        word.error = text == "error";
}

struct WireChunk {
    PRAXLE_JSON_RECORD(WireChunk, field(std::vector<WireChoice>, choices, defaulted),
                       field(std::optional<WireProgress>, prompt_progress, optional),
                       field(std::optional<WireUsage>, usage, optional),
                       field(std::optional<WireTimings>, timings, optional),
                       field(std::optional<JsonValue>, error, optional),
                       field(std::optional<ObjectWord>, object, optional),
                       field(std::optional<JsonValue>, message, optional));
    bool operator==(const WireChunk&) const = default;
};

// Reads `payload` into `chunk` (a fresh one) when it has the narrow form; false when it has not,
// and `chunk` is then to be dropped.
bool quick_read_chunk(std::string_view payload, WireChunk& chunk);

// The last chunk of a stream that the quick reading took with one choice and one text in it
// (content or reasoning): its bytes before and after that text's string, and its record. A later
// chunk that has the same bytes around a string of plain characters (no quote, backslash or
// control character; valid UTF-8) is the same record with that text, and is read as such.
struct ChunkShape {
    enum class Text { content, reasoning_content, reasoning };

    bool known = false;
    std::string before;  // up to and with the string's opening quote
    std::string after;   // from the string's closing quote on
    Text text = Text::content;
    WireChunk record;
    // The record holds nothing a stream takes from a chunk but that text: one choice without a
    // finish reason, a message or tool calls, and no error, usage, timings or progress.
    bool text_only = false;
};

// The text of a chunk that has the shape's bytes around it when the shape is text only: the
// chunk then gives that text and nothing else (its record is the shape's with that text).
std::optional<std::string_view> shaped_text(const ChunkShape& shape, std::string_view payload);

// The chunk as the full reader reads it, or the reader's error. With a shape, a chunk like the
// last one is read from it, and a chunk the quick reading takes becomes the shape.
Expected<WireChunk, json::Error> read_chunk(std::string_view payload, ChunkShape* shape = nullptr);

}  // namespace praxle::providers::openai_wire
