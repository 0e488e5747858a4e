// The quick reading of a stream chunk against the full reader: whatever the quick reading takes,
// the full reader reads to the same record; what it gives up on is left to the full reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "praxle/providers/openai_wire.hpp"

namespace praxle::providers::openai_wire {
namespace {

void put(std::string& out, const char* name, const std::optional<std::string>& text) {
    out += name;
    out += text ? "=[" + *text + "] " : "- ";
}

void put_delta(std::string& out, const WireDelta& d) {
    put(out, "content", d.content);
    put(out, "reasoning_content", d.reasoning_content);
    put(out, "reasoning", d.reasoning);
    out += d.tool_calls ? "tool_calls=" + std::to_string(d.tool_calls->size()) + " " : "- ";
}

// Every field of the record, as text.
std::string describe(const WireChunk& c) {
    std::string out = "choices=" + std::to_string(c.choices.size()) + " ";
    for (const WireChoice& choice : c.choices) {
        out += "{ ";
        put_delta(out, choice.delta);
        put(out, "finish_reason", choice.finish_reason);
        if (choice.message) {
            out += "message: ";
            put_delta(out, *choice.message);
        }
        out += "} ";
    }
    out += c.prompt_progress ? "progress " : "- ";
    out += c.usage ? "usage " : "- ";
    out += c.timings ? "timings " : "- ";
    out += c.error ? "error=" + c.error->value.dump() + " " : "- ";
    out += c.object ? (c.object->error ? "object=error " : "object=other ") : "- ";
    out += c.message ? "message=" + c.message->value.dump() : "-";
    return out;
}

// Whether the quick reading took the payload; a failure when it read it otherwise than the
// full reader.
bool quick_agrees(std::string_view payload) {
    WireChunk quick;
    if (!quick_read_chunk(payload, quick))
        return false;
    auto full = json::parse<WireChunk>(payload);
    EXPECT_TRUE(full.has_value()) << "the quick reading took what the full reader refuses: "
                                  << payload << "\n"
                                  << (full ? "" : full.error().text());
    if (full) {
        EXPECT_EQ(describe(quick), describe(*full)) << payload;
    }
    return true;
}

const std::string kContent =
    R"({"choices":[{"delta":{"content":" tok"},"finish_reason":null,"index":0}],)"
    R"("created":1700000000,"id":"chatcmpl-1","model":"fake","object":"chat.completion.chunk"})";

TEST(QuickChunk, TakesTheUsualShapesAsTheFullReaderReadsThem) {
    const std::vector<std::string> taken = {
        kContent,
        R"({"choices":[{"delta":{"reasoning_content":" hmm"},"index":0}],"object":"x"})",
        R"({"choices":[{"delta":{"reasoning":"a","role":"assistant","content":null}}]})",
        R"({"choices":[{"delta":{"content":"line\nnext \"quoted\" \\ \/ \t\b\f\r"}}]})",
        R"({"choices":[{"delta":{"content":"é 🙂 日本"},"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{},"finish_reason":"length","logprobs":null}],"usage":null})",
        R"({"choices":[],"object":"error","message":null})",
        R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"b"},"index":1}]})",
        R"({"object":"error"})",
        R"({})",
        " { \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } , \"index\" : -0 } ] } ",
        R"({"choices":[{"delta":{"content":"a"}}],"created":-123456789012345678,"x":true,"y":false})",
        R"({"choices":[{"delta":{"content":"a"},"message":null}],"prompt_progress":null})",
        R"({"cho\u0069ces":5})",  // an escaped key is left to the full reader...
    };
    for (std::size_t i = 0; i + 1 < taken.size(); ++i)
        EXPECT_TRUE(quick_agrees(taken[i])) << taken[i];
    EXPECT_FALSE(quick_agrees(taken.back()));
}

TEST(QuickChunk, LeavesEverythingElseToTheFullReader) {
    // Each is refused by the full reader, or read by it in a way the quick reading does not try.
    const std::vector<std::string> left = {
        R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})",  // a field twice
        R"({"choices":[],"choices":[]})",
        R"({"choices":null})",
        R"({"choices":[null]})",
        R"({"choices":[{"delta":null}]})",
        R"({"choices":[["delta"]]})",  // a record as an array
        R"([[]])",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":"\u00e9"}}]})",
        R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
        R"({"choices":[{"delta":{"content":"\x"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}",
        "{\"\xFF\":1}",
        R"({"choices":[{"delta":{"content":"a","tool_calls":[]}}]})",
        R"({"choices":[{"delta":{"content":"a"},"index":1.5}]})",
        R"({"choices":[{"delta":{"content":"a"},"index":1e999}]})",
        R"({"choices":[{"delta":{"content":"a"},"index":01}]})",
        R"({"created":1234567890123456789012})",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})",
        R"({"timings":{"prompt_per_second":250}})",
        R"({"prompt_progress":{"total":100,"processed":40}})",
        R"({"error":{"message":"boom"}})",
        R"({"error":"boom"})",
        R"({"object":5})",
        R"({"message":"m"})",
        R"({"choices":[{"message":{"content":"whole"}}]})",
        R"({"x":{"nested":1}})",
        R"({"x":[1]})",
        R"({"choices":[],})",
        R"({"choices":[{},]})",
        R"({"a":1} x)",
        R"({"a":nul})",
        R"({"a" 1})",
        R"({"choices":[{"delta":{"content":"a"}}])",
        R"({"choices":[{"delta":{"content":"a})",
        "",
    };
    for (const std::string& payload : left)
        EXPECT_FALSE(quick_agrees(payload)) << payload;
}

// Every payload one byte away from a usual one (a byte left out, put in or changed) is read the
// same way by both readers whenever the quick reading takes it.
TEST(QuickChunk, AgreesOnEveryPayloadOneByteAway) {
    const std::vector<std::string> bases = {
        kContent,
        R"({"choices":[{"delta":{"reasoning":"a\nb","content":null},"finish_reason":"stop"}]})",
        R"({"choices":[],"object":"error","created":10})",
    };
    const std::string bytes = std::string("\"\\,:{}[] \t0-1.eEnulltrfsa/\x01\xC3\xA9\xF0", 30);
    std::size_t taken = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            if (at < base.size())
                taken += quick_agrees(base.substr(0, at) + base.substr(at + 1));
            for (char b : bytes) {
                std::string inserted = base;
                inserted.insert(at, 1, b);
                taken += quick_agrees(inserted);
                if (at < base.size()) {
                    std::string changed = base;
                    changed[at] = b;
                    taken += quick_agrees(changed);
                }
            }
        }
    }
    // Most neighbours of a usual chunk are usual chunks too (a changed letter of a text).
    EXPECT_GT(taken, 1000u);
}

// Reads `payload` with the stream's shape and alone; both give the same record or the same error.
void same_with_shape(ChunkShape& shape, const std::string& payload) {
    auto shaped = read_chunk(payload, &shape);
    auto full = json::parse<WireChunk>(payload);
    ASSERT_EQ(shaped.has_value(), full.has_value()) << payload;
    if (full)
        EXPECT_EQ(describe(*shaped), describe(*full)) << payload;
    else
        EXPECT_EQ(shaped.error(), full.error()) << payload;
}

std::string content_chunk(std::string_view text, std::string_view created = "1700000000") {
    return R"({"choices":[{"delta":{"content":")" + std::string(text) +
           R"("},"finish_reason":null,"index":0}],"created":)" + std::string(created) +
           R"(,"id":"chatcmpl-1","object":"chat.completion.chunk"})";
}

TEST(ChunkShape, ChunksLikeTheLastAreReadAsTheFullReaderReadsThem) {
    ChunkShape shape;
    const std::vector<std::string> stream = {
        content_chunk(" tok"),
        content_chunk(" the"),
        content_chunk(""),
        content_chunk("é🙂"),
        content_chunk(R"(a\nb)"),  // an escape: read in full, and the shape learned again
        content_chunk(R"(\u00e9)"),
        content_chunk(R"(a","x":"b)"),
        content_chunk(R"(a"},"finish_reason":"stop","x":{"content":"b)"),
        content_chunk(R"(a"}],"choices":[{"delta":{"content":"b)"),  // choices twice
        content_chunk("\xC3\x28"),
        content_chunk("a\x01"),
        content_chunk("late", "1700000001"),
        content_chunk("on", "1700000001"),
        R"({"choices":[{"delta":{"reasoning_content":"r1"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"r2"}}]})",
        R"({"choices":[{"delta":{"content":"c","reasoning":"r"}}]})",
        R"({"choices":[{"delta":{"content":"c","reasoning":"s"}}]})",
        R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})",
        R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"z"}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}]})",
        content_chunk(" tok"),
    };
    for (const std::string& payload : stream)
        same_with_shape(shape, payload);
}

TEST(ChunkShape, AgreesOnEveryPayloadOneByteAwayFromTheLast) {
    const std::string base = content_chunk(" tok");
    const std::string bytes = std::string("\"\\,:{}[] 0e.nx\x01\xC3\xA9", 17);
    for (std::size_t at = 0; at <= base.size(); ++at) {
        for (char b : bytes) {
            std::string inserted = base;
            inserted.insert(at, 1, b);
            ChunkShape shape;
            (void)read_chunk(base, &shape);
            ASSERT_TRUE(shape.known);
            same_with_shape(shape, inserted);
            if (at < base.size()) {
                std::string changed = base;
                changed[at] = b;
                same_with_shape(shape, changed);
                same_with_shape(shape, base.substr(0, at) + base.substr(at + 1));
            }
        }
    }
}

}  // namespace
}  // namespace praxle::providers::openai_wire
