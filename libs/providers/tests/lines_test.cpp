#include "praxle/providers/lines.hpp"

#include <gtest/gtest.h>

#include "praxle/base/text.hpp"

namespace praxle::providers {
namespace {

std::vector<std::string> feed(LineSplitter& s, std::string_view piece) {
    auto lines = s.feed(piece);
    EXPECT_TRUE(lines) << format_provider_error(lines.error());
    if (!lines)
        return {};
    return {lines->begin(), lines->end()};
}

std::string error_of(const auto& result) {
    return result ? std::string("no error") : format_provider_error(result.error());
}

TEST(LineSplitter, CutsLinesAndKeepsTheUnfinishedOne) {
    LineSplitter s;
    EXPECT_EQ(feed(s, "a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(s.finish().value(), "c");
    EXPECT_EQ(s.finish().value(), std::nullopt);

    LineSplitter cr;
    EXPECT_TRUE(feed(cr, "x\r").empty());
    EXPECT_EQ(cr.finish().value(), "x\r");
}

TEST(LineSplitter, JoinsWhatArrivesInPieces) {
    LineSplitter s;
    EXPECT_TRUE(feed(s, "data: one\r").empty());
    EXPECT_EQ(feed(s, "\ndata: t"), std::vector<std::string>{"data: one"});
    // "é" split between its two bytes.
    EXPECT_TRUE(feed(s, "wo \xC3").empty());
    EXPECT_EQ(feed(s, "\xA9\n"), std::vector<std::string>{"data: two \xC3\xA9"});
}

TEST(LineSplitter, LineLimitHoldsBeforeTheLineEnds) {
    const std::string full(kMaxLineBytes, 'x');
    LineSplitter exact;
    EXPECT_TRUE(feed(exact, full).empty());
    EXPECT_TRUE(feed(exact, "\r").empty());  // still waiting for its LF: the CR does not count
    EXPECT_EQ(feed(exact, "\n").size(), 1u);

    LineSplitter over;
    EXPECT_TRUE(feed(over, full).empty());
    EXPECT_EQ(error_of(over.feed("x")),
              "unexpected response from the server: server sent an over-long line");

    LineSplitter at_end;
    EXPECT_FALSE(at_end.feed(full + "x\r"));
}

TEST(LineSplitter, RefusesInvalidTextAndOverlongStreams) {
    LineSplitter s;
    EXPECT_EQ(feed(s, "good\nbad \xFF\n"), std::vector<std::string>{"good"});
    EXPECT_EQ(error_of(s.feed("more\n")),
              "unexpected response from the server: server sent invalid UTF-8");
    EXPECT_EQ(error_of(s.feed("bad \xFF\n")),
              "unexpected response from the server: server sent invalid UTF-8");

    LineSplitter unterminated;
    EXPECT_TRUE(feed(unterminated, "\xC3").empty());
    EXPECT_EQ(error_of(unterminated.finish()),
              "unexpected response from the server: server sent invalid UTF-8");

    LineSplitter small(11, kMaxLineBytes);
    EXPECT_EQ(feed(small, "12345\n67890").size(), 1u);
    EXPECT_EQ(error_of(small.feed("1")),
              "unexpected response from the server: the reply is too long");
}

// The lines of a piece are checked as UTF-8 all at once: each is taken exactly when it is valid on
// its own, wherever its characters fall among the ASCII before them.
TEST(LineSplitter, LinesOfAPieceAreTakenWhenEachIsUtf8) {
    const std::string_view texts[] = {
        "\xC3\xA9",
        "\xE6\x97\xA5",
        "\xF0\x9F\x99\x82",
        "\xF4\x8F\xBF\xBF",
        "\xC3",
        "\xE6\x97",
        "\xF0\x9F\x99",
        "\xA9",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xED\xA0\x80",
        "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xC3\xA9\xA9",
        "\xE6\x97\xA5\xC3",
    };
    for (std::string_view text : texts) {
        for (std::size_t ascii = 0; ascii <= 40; ++ascii) {
            const std::string line = std::string(ascii, 'a') + std::string(text) + "z";
            SCOPED_TRACE(line);
            LineSplitter s;
            const std::string piece = "first\n" + line + "\nlast\n";
            auto lines = s.feed(piece);
            ASSERT_TRUE(lines);
            if (is_valid_utf8(line)) {
                EXPECT_EQ(std::vector<std::string>(lines->begin(), lines->end()),
                          (std::vector<std::string>{"first", line, "last"}));
            } else {
                EXPECT_EQ(std::vector<std::string>(lines->begin(), lines->end()),
                          std::vector<std::string>{"first"});
                EXPECT_EQ(error_of(s.feed("")),
                          "unexpected response from the server: server sent invalid UTF-8");
            }
        }
    }
}

// A fault in a piece comes after the good lines before it, so that what a stream reads does not
// depend on where its pieces break: a "data: [DONE]" line with a bad line behind it in the same
// piece still ends the answer, and the fault answers every later call.
TEST(LineSplitter, GoodLinesBeforeAFaultComeOutFirst) {
    const std::string over_line(20, 'x');
    struct Row {
        const char* name;
        std::size_t max_stream;
        std::string piece;
        std::string error;
    };
    const Row rows[] = {
        {"invalid UTF-8", kMaxStreamBytes, "data: [DONE]\n\xFF\n", "server sent invalid UTF-8"},
        {"complete over-long line", kMaxStreamBytes, "data: [DONE]\n" + over_line + "\n",
         "server sent an over-long line"},
        {"unfinished over-long line", kMaxStreamBytes, "data: [DONE]\n" + over_line,
         "server sent an over-long line"},
        {"stream limit", 16, "data: [DONE]\ndata: more\n", "the reply is too long"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LineSplitter s(row.max_stream, 16);
        EXPECT_EQ(feed(s, row.piece), std::vector<std::string>{"data: [DONE]"});
        EXPECT_EQ(error_of(s.feed("")), "unexpected response from the server: " + row.error);
        EXPECT_EQ(error_of(s.finish()), "unexpected response from the server: " + row.error);
    }
}

}  // namespace
}  // namespace praxle::providers
