#include "praxle/providers/openai_wire.hpp"

#include <cstddef>
#include <cstring>

#include "praxle/base/text.hpp"

namespace praxle::providers::openai_wire {

namespace {

// The most digits an integer may have here: any such integer reads as a number in range, so
// skipping it needs no more than its grammar.
constexpr std::size_t kMaxIntegerDigits = 18;

// Whether any of the eight bytes may end a plain run of a string: a quote, a backslash, a
// control character or a byte above 0x7F. A false alarm only slows the scan down.
bool may_end_run(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    return ((word & kHighs) | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\')) |
            ((word - kOnes * 0x20) & ~word & kHighs)) != 0;
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One pass over the payload; every method answers false where the narrow form ends.
class QuickReader {
  public:
    explicit QuickReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    // Where the one text of the chunk's one choice stood, quotes included (null when the chunk
    // has none or more than one).
    struct TextSpan {
        const char* begin = nullptr;
        const char* end = nullptr;
        ChunkShape::Text text = ChunkShape::Text::content;
        int count = 0;
    };
    const TextSpan& text_span() const { return span_; }

    bool chunk(WireChunk& out) {
        unsigned seen = 0;
        bool ok = object([&](std::string_view key) {
            if (key == "choices")
                return once(seen, 1) && choices(out.choices);
            if (key == "object")
                return once(seen, 2) && object_word(out.object);
            if (key == "prompt_progress")
                return once(seen, 4) && null();
            if (key == "usage")
                return once(seen, 8) && null();
            if (key == "timings")
                return once(seen, 16) && null();
            if (key == "error")
                return once(seen, 32) && null();
            if (key == "message")
                return once(seen, 64) && null();
            return skip_scalar();
        });
        space();
        if (out.choices.size() != 1 || span_.count != 1)
            span_ = TextSpan{};
        return ok && p_ == end_;
    }

  private:
    static bool once(unsigned& seen, unsigned bit) {
        if (seen & bit)
            return false;
        seen |= bit;
        return true;
    }

    void space() {
        while (p_ < end_ && is_json_space(*p_))
            ++p_;
    }

    // The next character after white space, or 0 at the end.
    char next() {
        space();
        return p_ < end_ ? *p_ : '\0';
    }

    // An object whose members `member(key)` reads, each value whole.
    template <class Member>
    bool object(Member&& member) {
        if (next() != '{')
            return false;
        ++p_;
        if (next() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (next() != '"' || !plain_key(key) || next() != ':')
                return false;
            ++p_;
            if (!member(key))
                return false;
            const char after = next();
            if (after != ',' && after != '}')
                return false;
            ++p_;
            if (after == '}')
                return true;
        }
    }

    bool choices(std::vector<WireChoice>& out) {
        if (next() != '[')
            return false;
        ++p_;
        if (next() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!choice(out.emplace_back()))
                return false;
            const char after = next();
            if (after != ',' && after != ']')
                return false;
            ++p_;
            if (after == ']')
                return true;
        }
    }

    bool choice(WireChoice& out) {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            if (key == "delta")
                return once(seen, 1) && delta(out.delta);
            if (key == "finish_reason")
                return once(seen, 2) && optional_text(out.finish_reason);
            if (key == "message")
                return once(seen, 4) && null();
            return skip_scalar();
        });
    }

    bool delta(WireDelta& out) {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            if (key == "content")
                return once(seen, 1) && text(out.content, ChunkShape::Text::content);
            if (key == "reasoning_content")
                return once(seen, 2) &&
                       text(out.reasoning_content, ChunkShape::Text::reasoning_content);
            if (key == "reasoning")
                return once(seen, 4) && text(out.reasoning, ChunkShape::Text::reasoning);
            if (key == "tool_calls")
                return once(seen, 8) && null();
            return skip_scalar();
        });
    }

    bool object_word(std::optional<ObjectWord>& out) {
        if (next() == 'n')
            return null();
        std::string text;
        if (!string(&text))
            return false;
        out.emplace().error = text == "error";
        return true;
    }

    bool optional_text(std::optional<std::string>& out) {
        if (next() == 'n')
            return null();
        std::string text;
        if (!string(&text))
            return false;
        out = std::move(text);
        return true;
    }

    // A text field of a delta, its place noted.
    bool text(std::optional<std::string>& out, ChunkShape::Text which) {
        if (next() == 'n')
            return null();
        const char* const begin = p_;
        if (!optional_text(out))
            return false;
        span_ = TextSpan{begin, p_, which, span_.count + 1};
        return true;
    }

    bool literal(std::string_view word) {
        if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool null() { return next() == 'n' && literal("null"); }

    // Moves past the bytes that need no look of their own, eight at a time.
    void skip_plain_run() {
        while (end_ - p_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p_, sizeof word);
            if (may_end_run(word))
                return;
            p_ += 8;
        }
    }

    // A string value, decoded into `*out` when given. Its bytes must be valid UTF-8 without
    // control characters, and its escapes the two-character ones.
    bool string(std::string* out) {
        if (next() != '"')
            return false;
        ++p_;
        const char* const start = p_;
        bool high = false;
        const char* run = p_;
        for (;;) {
            skip_plain_run();
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                high = true;
                ++p_;
                continue;
            }
            if (c != '\\') {
                ++p_;
                continue;
            }
            if (end_ - p_ < 2)
                return false;
            char decoded = 0;
            switch (p_[1]) {
                case '"':
                    decoded = '"';
                    break;
                case '\\':
                    decoded = '\\';
                    break;
                case '/':
                    decoded = '/';
                    break;
                case 'b':
                    decoded = '\b';
                    break;
                case 'f':
                    decoded = '\f';
                    break;
                case 'n':
                    decoded = '\n';
                    break;
                case 'r':
                    decoded = '\r';
                    break;
                case 't':
                    decoded = '\t';
                    break;
                default:
                    return false;  // \u and anything else: the full reader's
            }
            if (out != nullptr) {
                out->append(run, std::size_t(p_ - run));
                out->push_back(decoded);
            }
            p_ += 2;
            run = p_;
        }
        if (high && !is_valid_utf8(std::string_view(start, std::size_t(p_ - start))))
            return false;
        if (out != nullptr)
            out->append(run, std::size_t(p_ - run));
        ++p_;
        return true;
    }

    // A key without escapes.
    bool plain_key(std::string_view& key) {
        ++p_;
        const char* const start = p_;
        bool high = false;
        skip_plain_run();
        while (p_ < end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c == '\\')
                return false;
            high = high || c >= 0x80;
            ++p_;
        }
        if (p_ == end_)
            return false;
        key = std::string_view(start, std::size_t(p_ - start));
        ++p_;
        return !high || is_valid_utf8(key);
    }

    // null, true, false, a string or a short integer.
    bool skip_scalar() {
        switch (next()) {
            case 'n':
                return literal("null");
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case '"':
                return string(nullptr);
            default:
                break;
        }
        if (p_ < end_ && *p_ == '-')
            ++p_;
        const char* const digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        const auto count = std::size_t(p_ - digits);
        if (count == 0 || count > kMaxIntegerDigits || (count > 1 && *digits == '0'))
            return false;
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }

    const char* p_;
    const char* const end_;
    TextSpan span_;
};

// The plain characters between the shape's bytes, when `payload` has them.
std::optional<std::string_view> text_like(const ChunkShape& shape, std::string_view payload) {
    if (payload.size() < shape.before.size() + shape.after.size() ||
        !payload.starts_with(shape.before) || !payload.ends_with(shape.after))
        return std::nullopt;
    const std::string_view text = payload.substr(
        shape.before.size(), payload.size() - shape.before.size() - shape.after.size());
    bool high = false;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == '"' || c == '\\')
            return std::nullopt;
        high = high || c >= 0x80;
    }
    if (high && !is_valid_utf8(text))
        return std::nullopt;
    return text;
}

bool gives_text_alone(const WireChunk& chunk) {
    if (chunk.choices.size() != 1 || chunk.prompt_progress || chunk.usage || chunk.timings ||
        chunk.error || (chunk.object && chunk.object->error) || chunk.message)
        return false;
    const WireChoice& choice = chunk.choices.front();
    return !choice.finish_reason && !choice.message && !choice.delta.tool_calls;
}

std::optional<std::string>& text_of(WireChunk& chunk, ChunkShape::Text which) {
    WireDelta& delta = chunk.choices.front().delta;
    switch (which) {
        case ChunkShape::Text::reasoning_content:
            return delta.reasoning_content;
        case ChunkShape::Text::reasoning:
            return delta.reasoning;
        case ChunkShape::Text::content:
            break;
    }
    return delta.content;
}

}  // namespace

std::optional<std::string_view> shaped_text(const ChunkShape& shape, std::string_view payload) {
    if (!shape.known || !shape.text_only)
        return std::nullopt;
    return text_like(shape, payload);
}

bool quick_read_chunk(std::string_view payload, WireChunk& chunk) {
    return QuickReader(payload).chunk(chunk);
}

Expected<WireChunk, json::Error> read_chunk(std::string_view payload, ChunkShape* shape) {
    if (shape != nullptr && shape->known) {
        if (auto text = text_like(*shape, payload)) {
            WireChunk chunk = shape->record;
            text_of(chunk, shape->text) = std::string(*text);
            return chunk;
        }
    }
    {
        WireChunk chunk;
        QuickReader reader(payload);
        if (reader.chunk(chunk)) {
            if (shape != nullptr) {
                const auto& span = reader.text_span();
                shape->known = span.begin != nullptr;
                if (shape->known) {
                    const auto at = [&](const char* p) { return std::size_t(p - payload.data()); };
                    shape->before.assign(payload.substr(0, at(span.begin) + 1));
                    shape->after.assign(payload.substr(at(span.end) - 1));
                    shape->text = span.text;
                    shape->record = chunk;
                    shape->text_only = gives_text_alone(chunk);
                }
            }
            return chunk;
        }
    }
    return json::parse<WireChunk>(payload);
}

}  // namespace praxle::providers::openai_wire
