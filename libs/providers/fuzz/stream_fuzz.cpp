// Fuzzes the streamed answers of both server kinds: the line cutting, the decoders of one line
// (server-sent events with tool-call slots and reasoning fields; newline-delimited JSON) and the
// "<think>" splitting, fed as stream_chat feeds them.
//
// An input is a mode byte and then the bytes of an answer. The mode picks the server kind,
// whether the request asked for JSON, and what was learned about how the model begins its
// answers. The answer is fed whole, one byte at a time, and in pieces cut where a generator
// seeded from the input says: each feeding must produce the same events, the same tool calls,
// finish reason and counts, and the same error. Every OpenAI-compatible chunk of the answer is
// also read as the stream reads it (quickly where it can, from the shape of the chunk before) and
// by the full reader alone: both must give the same record or the same error; and the whole
// answer decoded with every line read alone must give what the stream gives.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/text.hpp"
#include "praxle/providers/lines.hpp"
#include "praxle/providers/openai_wire.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/providers/think.hpp"

namespace {

using namespace praxle;
using namespace praxle::providers;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "stream_fuzz: %s\n", what);
    std::abort();
}

// A clock that stands still: the late-close wait never runs out.
class StillClock final : public Clock {
  public:
    Instant now() const override { return Instant{}; }
    WallTime system_now() const override { return WallTime{}; }
};

struct Run {
    std::vector<StreamEvent> events;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> finish_reason;
    std::optional<TokenCounts> token_counts;
    std::optional<TokenRates> token_rates;
    std::optional<std::string> error;
    bool ended = false;  // a done line or the end of the body

    bool operator==(const Run&) const = default;
};

struct Setup {
    bool openai = true;
    ThinkSplitter::Options options;
    ProviderLimits limits;
};

// The reading loop of stream_chat over pieces of the answer; with `alone`, every line is decoded
// without the shape of the chunk before it.
Run feed(const Setup& setup, std::string_view answer, const std::vector<std::size_t>& cuts,
         bool alone = false) {
    static const StillClock clock;
    Run run;
    const StreamCallback on_event = [&](StreamEvent event) {
        run.events.push_back(std::move(event));
    };
    ThinkSplitter splitter(setup.options, clock);
    DecodeContext ctx(splitter, on_event, setup.limits);
    LineSplitter lines(setup.limits.max_stream_bytes, setup.limits.max_line_bytes);
    auto decode = [&](std::string_view line) {
        if (alone)
            ctx.chunk_shape = std::make_unique<openai_wire::ChunkShape>();
        return setup.openai ? decode_openai_line(line, ctx) : decode_ollama_line(line, ctx);
    };
    std::size_t from = 0;
    bool done = false;
    for (std::size_t i = 0; i <= cuts.size() && !done && !run.error; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : answer.size();
        auto complete = lines.feed(answer.substr(from, to - from));
        from = to;
        if (!complete) {
            run.error = complete.error().text;
            break;
        }
        for (std::string_view line : *complete) {
            auto decoded = decode(line);
            if (!decoded) {
                run.error = decoded.error().text;
                break;
            }
            if (*decoded == LineOutcome::done) {
                done = true;
                break;
            }
        }
    }
    if (!done && !run.error) {
        auto last = lines.finish();
        if (!last) {
            run.error = last.error().text;
        } else if (*last) {
            auto decoded = decode(**last);
            if (!decoded)
                run.error = decoded.error().text;
        }
    }
    run.ended = !run.error;
    if (run.error) {
        splitter.release(on_event);
    } else {
        splitter.finish(ctx.finish_reason != "length" && ctx.finish_reason != "error", on_event);
    }
    run.tool_calls = std::move(ctx.tool_calls);
    clean_up_tool_calls(run.tool_calls);
    run.finish_reason = ctx.finish_reason;
    run.token_counts = ctx.token_counts;
    run.token_rates = ctx.token_rates;
    if (run.tool_calls.size() > setup.limits.max_tool_calls)
        finding("more tool calls than the limit");
    for (const ToolCall& call : run.tool_calls) {
        if (call.name.size() > setup.limits.max_tool_name_bytes ||
            call.arguments.size() > setup.limits.max_tool_argument_bytes)
            finding("a tool call over its limits");
    }
    return run;
}

// The chunks of the answer's lines, read with one shape in order and alone.
void compare_chunk_readings(std::string_view answer) {
    openai_wire::ChunkShape shape;
    while (!answer.empty()) {
        const std::size_t end = answer.find('\n');
        std::string_view line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
        std::string_view payload = trim_start_white_space(line);
        if (line.starts_with("data:"))
            payload = trim_white_space(line.substr(5));
        if (!is_valid_utf8(payload) || payload.empty() || payload.front() != '{')
            continue;
        auto stream = openai_wire::read_chunk(payload, &shape);
        auto full = json::parse<openai_wire::WireChunk>(payload);
        if (stream.has_value() != full.has_value())
            finding("a chunk read as the stream reads it is taken or refused otherwise");
        if (stream && *stream != *full)
            finding("a chunk read as the stream reads it differs from the full reading");
        if (!stream && stream.error() != full.error())
            finding("a chunk refused as the stream reads it has another error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 16384)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

    Setup setup;
    setup.openai = (mode & 1) == 0;
    setup.options.json_mode = (mode & 2) != 0;
    switch ((mode >> 2) % 3) {
        case 0:
            break;
        case 1:
            setup.options.hint = ThinkStart::Plain;
            break;
        default:
            setup.options.hint = ThinkStart::Open;
            break;
    }
    // Small limits, so that the fuzzer reaches every one of them.
    setup.limits.max_line_bytes = 512;
    setup.limits.max_stream_bytes = 8192;
    setup.limits.max_tool_calls = 4;
    setup.limits.max_tool_name_bytes = 16;
    setup.limits.max_tool_argument_bytes = 256;
    setup.options.start_hold_bytes = 32;
    setup.options.late_close_hold_bytes = 64;

    if (setup.openai)
        compare_chunk_readings(answer);
    const Run whole = feed(setup, answer, {});
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < answer.size(); ++i)
        bytes.push_back(i);
    const Run single = feed(setup, answer, bytes);
    std::vector<std::size_t> pieces;
    std::uint32_t state = 2166136261u ^ mode ^ static_cast<std::uint32_t>(answer.size());
    for (std::size_t at = 0;;) {
        state = state * 1103515245u + 12345u;
        at += 1 + (state >> 16) % 23;
        if (at >= answer.size())
            break;
        pieces.push_back(at);
    }
    const Run cut = feed(setup, answer, pieces);
    const Run alone = feed(setup, answer, pieces, true);
    if (alone != cut)
        finding("a chunk read from the shape of the one before gives what it gives read alone");
    for (const Run* other : {&single, &cut}) {
        if (other->error != whole.error)
            finding("the error depends on where the answer was cut");
        if (other->tool_calls != whole.tool_calls || other->finish_reason != whole.finish_reason ||
            other->token_counts != whole.token_counts || other->token_rates != whole.token_rates)
            finding("the reply depends on where the answer was cut");
        if (other->events != whole.events)
            finding("the events depend on where the answer was cut");
    }
    return 0;
}
