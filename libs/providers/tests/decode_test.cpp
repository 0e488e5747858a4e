#include <gtest/gtest.h>

#include "praxle/providers/openai_wire.hpp"
#include "praxle/providers/stream.hpp"
#include "praxle/test_support/fake_clock.hpp"

namespace praxle::providers {
namespace {

// Decodes lines of one stream with a splitter that passes content at once.
struct Decoder {
    ProviderLimits limits;
    test_support::FakeClock clock;
    ThinkSplitter splitter{plain_options(), clock};
    std::vector<StreamEvent> events;
    StreamCallback sink = [this](StreamEvent e) { events.push_back(std::move(e)); };
    DecodeContext ctx{splitter, sink, limits};

    static ThinkSplitter::Options plain_options() {
        ThinkSplitter::Options o;
        o.hint = ThinkStart::Plain;
        return o;
    }

    Expected<LineOutcome, ProviderError> openai(std::string_view line) {
        return decode_openai_line(line, ctx);
    }
    Expected<LineOutcome, ProviderError> ollama(std::string_view line) {
        return decode_ollama_line(line, ctx);
    }

    std::string shown() const {
        std::string out;
        for (const StreamEvent& e : events) {
            if (auto* c = std::get_if<events::Content>(&e))
                out += "C(" + c->text + ")";
            if (auto* r = std::get_if<events::Reasoning>(&e))
                out += "R(" + r->text + ")";
            if (auto* p = std::get_if<events::PromptProgress>(&e)) {
                out += "P(" + std::to_string(p->processed) + "/" + std::to_string(p->total) + "/" +
                       std::to_string(p->cached) + ")";
            }
            if (std::holds_alternative<events::ToolCallDelta>(e))
                out += "T";
        }
        return out;
    }
};

std::string outcome(const Expected<LineOutcome, ProviderError>& r) {
    if (!r)
        return "error: " + format_provider_error(r.error());
    switch (*r) {
        case LineOutcome::quiet:
            return "quiet";
        case LineOutcome::active:
            return "active";
        case LineOutcome::done:
            return "done";
    }
    return "";
}

struct LineCase {
    std::string_view line;
    std::string_view outcome;
    std::string_view events = "";
};

TEST(DecodeOpenAiLine, LinesAndChunks) {
    const LineCase cases[] = {
        {"data: [DONE]", "done"},
        {"data:[DONE]  \t", "done"},
        {"data: [DONE] x", "bad chunk"},
        {"[DONE]", "quiet"},
        {"DATA: {\"choices\":[]}", "quiet"},
        {" data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", "quiet"},
        {": keep-alive", "quiet"},
        {"event: message", "quiet"},
        {"data:", "quiet"},
        {"  {\"choices\":[{\"delta\":{\"content\":\"bare\"}}]}", "active", "C(bare)"},
        {"{not json", "quiet"},
        {"data: {}", "quiet"},
        {"data: {\"choices\":[]}", "quiet"},
        {"data: {\"choices\":[{\"index\":0}]}", "quiet"},
        {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}", "quiet"},
        {"data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":null}}]}",
         "quiet"},
        {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning\":\"r\"}}]}",
         "quiet"},
        {"data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\",\"content\":\"c\"}}]}", "active",
         "R(r)C(c)"},
        {"data: {\"choices\":[{\"message\":{\"content\":\"whole\"}}]}", "active", "C(whole)"},
        {"data: {\"prompt_progress\":{\"total\":100,\"processed\":40}}", "quiet", "P(40/100/0)"},
        {"data: {\"timings\":{\"prompt_per_second\":250}}", "quiet"},
        {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"total_tokens\":20}}", "active"},
        {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}", "active"},
    };
    for (const LineCase& c : cases) {
        Decoder d;
        std::string got = outcome(d.openai(c.line));
        if (c.outcome == "bad chunk") {
            EXPECT_TRUE(
                got.starts_with("error: unexpected response from the server: bad stream chunk: "))
                << c.line << " gave " << got;
        } else {
            EXPECT_EQ(got, c.outcome) << c.line;
        }
        EXPECT_EQ(d.shown(), c.events) << c.line;
    }
}

TEST(DecodeOpenAiLine, UnreadableChunks) {
    const std::string_view cases[] = {
        R"({"choices":null})",
        R"({"choices":[{"delta":null}]})",
        R"({"choices":[null]})",
        R"({"usage":{"prompt_tokens":-1}})",
        R"({"usage":{"prompt_tokens":1.5}})",
        R"({"usage":{"prompt_tokens":4294967296}})",
        R"({"prompt_progress":{"total":100}})",
        R"({"prompt_progress":{"total":100,"processed":1,"cache":null}})",
        R"({"choices":[],"choices":[]})",
        R"({"choices":[]} {})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
    };
    for (std::string_view payload : cases) {
        Decoder d;
        auto r = d.openai("data: " + std::string(payload));
        ASSERT_FALSE(r) << payload;
        EXPECT_TRUE(format_provider_error(r.error()).starts_with(
            "unexpected response from the server: bad stream chunk: "))
            << payload;
        EXPECT_NE(r.error().text.find(" at line 1 column "), std::string::npos) << r.error().text;
    }
}

TEST(DecodeOpenAiLine, ErrorChunks) {
    struct Case {
        std::string_view payload;
        std::string_view text;
    };
    const Case cases[] = {
        {R"({"error":{"message":"model overloaded","code":503}})", "model overloaded"},
        {R"({"error":{"message":5,"code":1}})", R"({"code":1,"message":5})"},
        {R"({"error":"bad request"})", "bad request"},
        {R"({"error":""})", ""},
        {R"({"error":false})", "false"},
        {R"({"error":{}})", "{}"},
        {R"({"error":0,"choices":[{"delta":{"content":"x"}}]})", "0"},
        {R"({"error":{"message":"first","message":"last"}})", "last"},
        {R"({"object":"error","message":"context too long"})", "context too long"},
        {R"({"object":"error","message":5})", "no details"},
        {R"({"object":"error"})", "no details"},
    };
    for (const Case& c : cases) {
        Decoder d;
        auto r = d.openai("data: " + std::string(c.payload));
        ASSERT_FALSE(r) << c.payload;
        EXPECT_EQ(r.error().kind, ProviderError::Kind::ServerError);
        EXPECT_EQ(r.error().text, c.text) << c.payload;
        EXPECT_TRUE(d.events.empty());
    }
    Decoder d;
    EXPECT_EQ(outcome(d.openai(R"({"error":{"message":"bare"}})")),
              "error: the server reported an error: bare");
    EXPECT_EQ(outcome(d.openai(R"(data: {"error":null})")), "quiet");
}

TEST(DecodeOpenAiLine, RepliesFoldTheLastValues) {
    Decoder d;
    ASSERT_TRUE(
        d.openai(R"(data: {"timings":{"prompt_per_second":250,"predicted_per_second":-1}})"));
    EXPECT_EQ(d.ctx.token_rates, (TokenRates{250.0f, std::nullopt}));
    ASSERT_TRUE(d.openai(R"(data: {"timings":{}})"));
    EXPECT_EQ(d.ctx.token_rates, (TokenRates{}));
    ASSERT_TRUE(d.openai(R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":3}})"));
    ASSERT_TRUE(d.openai(R"(data: {"usage":{"prompt_tokens":14}})"));
    EXPECT_EQ(d.ctx.token_counts, (TokenCounts{14, std::nullopt}));
    ASSERT_TRUE(d.openai(R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"));
    ASSERT_TRUE(d.openai(R"(data: {"choices":[{"delta":{}}]})"));
    EXPECT_EQ(outcome(d.openai("data: [DONE]")), "done");
    EXPECT_EQ(d.ctx.finish_reason, "length");

    Decoder plain;
    EXPECT_EQ(outcome(plain.openai("data: [DONE]")), "done");
    EXPECT_EQ(plain.ctx.finish_reason, "stop");
}

// A stream whose chunks repeat the one before around their text is decoded as if each chunk were
// read on its own, whatever else the repeated chunk holds or how the next one differs.
TEST(DecodeOpenAiLine, ChunksLikeTheLastGiveWhatTheyGiveReadAlone) {
    const auto chunk = [](std::string_view around, std::string_view text) {
        std::string out(around);
        out.replace(out.find('@'), 1, text);
        return out;
    };
    const std::string content = R"(data: {"choices":[{"delta":{"content":"@"},"index":0}]})";
    const std::string reasoning = R"(data: {"choices":[{"delta":{"reasoning_content":"@"}}]})";
    const std::string reasoning_word = R"(data: {"choices":[{"delta":{"reasoning":"@"}}]})";
    const std::string bare = R"(  {"choices":[{"delta":{"content":"@"}}]})";
    const std::string stopped =
        R"(data: {"choices":[{"delta":{"content":"@"},"finish_reason":"length"}]})";
    const std::string refused = R"(data: {"object":"error","choices":[{"delta":{"content":"@"}}]})";
    const std::string counted = R"(data: {"choices":[{"delta":{"content":"@"}}],"usage":null})";
    const std::vector<std::string> streams[] = {
        {chunk(content, " tok"), chunk(content, " the"), chunk(content, ""),
         chunk(content, "é🙂"), chunk(content, R"(a
b)"),
         chunk(content, "c"), chunk(content, R"(é)"),
         chunk(content, R"(x"},"finish_reason":"stop","y":{"z":")"), chunk(content, "d"),
         R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", chunk(content, "after")},
        {chunk(reasoning, "r1"), chunk(reasoning, "r2"), chunk(content, "c1"), chunk(content, "c2"),
         chunk(reasoning_word, "w1"), chunk(reasoning_word, "w2"), chunk(reasoning, "")},
        {chunk(bare, "b1"), chunk(bare, "b2"), chunk(bare, R"(b3"}}],"error":"e","x":[{"y":")"),
         chunk(content, "c1"), chunk(bare, "b4")},
        {chunk(stopped, "s1"), chunk(stopped, "s2"), chunk(stopped, "")},
        {chunk(refused, "e1"), chunk(refused, "e2")},
        {chunk(counted, "u1"), chunk(counted, "u2"),
         R"(data: {"choices":[{"delta":{"content":"u3"}}],"usage":{"prompt_tokens":3}})"},
        {chunk(content, "a"), chunk(content, "b"), chunk(content, "Ã("), chunk(content, "Ã©"),
         "data: [DONE]"},
    };
    for (const std::vector<std::string>& lines : streams) {
        Decoder shaped, alone;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            alone.ctx.chunk_shape = std::make_unique<openai_wire::ChunkShape>();
            EXPECT_EQ(outcome(shaped.openai(line)), outcome(alone.openai(line)));
            EXPECT_EQ(shaped.shown(), alone.shown());
            EXPECT_EQ(shaped.ctx.finish_reason, alone.ctx.finish_reason);
            EXPECT_EQ(shaped.ctx.token_counts, alone.ctx.token_counts);
        }
    }
}

std::string tool_line(std::string_view pieces) {
    return R"(data: {"choices":[{"delta":{"tool_calls":[)" + std::string(pieces) + "]}}]}";
}

TEST(ToolCallAssembly, PiecesJoinIntoCalls) {
    struct Case {
        std::vector<std::string> pieces;  // one line each
        std::vector<ToolCall> calls;      // after clean-up
        std::string events;
    };
    const Case cases[] = {
        {{R"({"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}})",
          R"({"index":0,"function":{"arguments":"{\"path\":"}})",
          R"({"index":0,"function":{"arguments":"\"a.txt\"}"}})"},
         {{"call_a", "read_file", R"({"path":"a.txt"})"}},
         "TTT"},
        {{R"({"index":0,"id":"a","function":{"name":"one","arguments":"{}"}})",
          R"({"index":0,"id":"b","function":{"name":"two"}})",
          R"({"index":0,"function":{"arguments":"{\"x\":1}"}})"},
         {{"a", "one", "{}"}, {"b", "two", R"({"x":1})"}},
         "TTT"},
        {{R"({"index":2,"function":{"name":"late","arguments":"{}"}})",
          R"({"index":2,"id":"real"})"},
         {{"real", "late", "{}"}},
         "TT"},
        {{R"({"index":0,"function":{"name":"read"}})", R"({"index":0,"function":{"name":"_file"}})",
          R"({"index":0,"function":{"name":"read_file"}})"},
         {{"call_0", "read_file", "{}"}},
         "TTT"},
        {{R"({"function":{"name":"first","arguments":"{}"}})", R"({"function":{"arguments":" "}})",
          R"({"id":"x","function":{"name":"second"}})", R"({"function":{"arguments":" \t"}})"},
         {{"call_0", "first", "{} "}, {"x", "second", "{}"}},
         "TTTT"},
        {{R"({"index":0,"id":"a","function":{"name":"n","arguments":{"k":[1,2]}}})"},
         {{"a", "n", R"({"k":[1,2]})"}},
         "T"},
        {{R"({"index":0,"id":"a","function":{"name":"","arguments":"{}"}})"}, {}, "T"},
    };
    for (const Case& c : cases) {
        Decoder d;
        for (const std::string& piece : c.pieces) {
            auto r = d.openai(tool_line(piece));
            ASSERT_TRUE(r) << piece << ": " << format_provider_error(r.error());
            EXPECT_EQ(*r, LineOutcome::active);
        }
        std::vector<ToolCall> calls = d.ctx.tool_calls;
        clean_up_tool_calls(calls);
        EXPECT_EQ(calls, c.calls) << c.pieces.front();
        EXPECT_EQ(d.shown(), c.events);
    }
}

TEST(ToolCallAssembly, SlotsAndSizesAreBounded) {
    Decoder index64;
    EXPECT_EQ(outcome(index64.openai(tool_line(R"({"index":64,"function":{"name":"x"}})"))),
              "error: unexpected response from the server: tool call index 64 is out of range");

    Decoder many;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(many.openai(tool_line(R"({"function":{"name":"t)" + std::to_string(i) +
                                          R"(","arguments":"{}"}})")));
    }
    EXPECT_EQ(outcome(many.openai(tool_line(R"({"function":{"name":"t64"}})"))),
              "error: unexpected response from the server: tool call index 64 is out of range");

    Decoder name;
    ASSERT_TRUE(name.openai(tool_line(R"({"index":0,"function":{"name":")" +
                                      std::string(kMaxToolNameBytes, 'n') + "\"}}")));
    EXPECT_EQ(outcome(name.openai(tool_line(R"({"index":0,"function":{"name":"n"}})"))),
              "error: unexpected response from the server: a tool call is too long");

    // The argument cap is injected small here; its real value is a named constant.
    Decoder args;
    args.limits.max_tool_argument_bytes = 64;
    const std::string half(32, 'a');
    const std::string piece = R"({"index":0,"function":{"name":"w","arguments":")" + half + "\"}}";
    ASSERT_TRUE(args.openai(tool_line(piece)));
    ASSERT_TRUE(args.openai(tool_line(R"({"index":0,"function":{"arguments":")" + half + "\"}}")));
    EXPECT_EQ(args.ctx.tool_calls.at(0).arguments.size(), 64u);
    EXPECT_EQ(outcome(args.openai(tool_line(R"({"index":0,"function":{"arguments":"a"}})"))),
              "error: unexpected response from the server: a tool call is too long");

    // An Ollama call keeps the same caps (a fuzzer's finding).
    Decoder ollama;
    EXPECT_EQ(outcome(ollama.ollama(R"({"message":{"tool_calls":[{"function":{"name":")" +
                                    std::string(kMaxToolNameBytes + 1, 'n') +
                                    R"(","arguments":{}}}]}})")),
              "error: unexpected response from the server: a tool call is too long");
    EXPECT_TRUE(ollama.ctx.tool_calls.empty());
}

TEST(DecodeOllamaLine, Chunks) {
    const LineCase cases[] = {
        {R"(  {"message":{"role":"assistant","content":"hi"},"done":false}  )", "active", "C(hi)"},
        {"{\"message\":{\"content\":\"cr\"}}\r", "active", "C(cr)"},
        {R"({"message":{"content":"","thinking":"hm"}})", "active", "R(hm)"},
        {R"({"message":{}})", "quiet"},
        {R"({"done":false})", "quiet"},
        {"   ", "quiet"},
        {R"({"done":true,"done_reason":"stop"})", "done"},
        {"not json", "bad chunk"},
        {R"({"done":null})", "bad chunk"},
        {R"({"message":{"content":null}})", "bad chunk"},
        {R"({"message":{"tool_calls":null}})", "bad chunk"},
        {R"({"done":true,"error":"model crashed"})",
         "error: the server reported an error: model crashed"},
        {R"({"error":""})", "error: the server reported an error: "},
    };
    for (const LineCase& c : cases) {
        Decoder d;
        std::string got = outcome(d.ollama(c.line));
        if (c.outcome == "bad chunk") {
            EXPECT_TRUE(
                got.starts_with("error: unexpected response from the server: bad stream chunk: "))
                << c.line << " gave " << got;
        } else {
            EXPECT_EQ(got, c.outcome) << c.line;
        }
        EXPECT_EQ(d.shown(), c.events) << c.line;
    }
}

TEST(DecodeOllamaLine, ToolCallsCountsAndRates) {
    Decoder d;
    ASSERT_TRUE(
        d.ollama(R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"x":1}}}]}})"));
    ASSERT_TRUE(d.ollama(
        R"({"message":{"tool_calls":[{"function":{"name":"b"}},{"function":{"name":"c","arguments":"raw"}},)"
        R"({"function":{"name":7}},{"name":"d"},{"function":{"name":"","arguments":null}}]}})"));
    EXPECT_EQ(d.ctx.tool_calls, (std::vector<ToolCall>{{"call_0", "a", R"({"x":1})"},
                                                       {"call_1", "b", "{}"},
                                                       {"call_2", "c", "raw"},
                                                       {"call_3", "", "{}"}}));
    EXPECT_EQ(d.shown(), "TTTT");
    auto done = d.ollama(
        R"({"done":true,"done_reason":"stop","prompt_eval_count":10,"prompt_eval_duration":0,)"
        R"("eval_count":20,"eval_duration":500000000})");
    EXPECT_EQ(outcome(done), "done");
    EXPECT_EQ(d.ctx.finish_reason, "stop");
    EXPECT_EQ(d.ctx.token_counts, (TokenCounts{10, 20}));
    EXPECT_EQ(d.ctx.token_rates, (TokenRates{std::nullopt, 40.0f}));

    Decoder no_reason;
    ASSERT_TRUE(no_reason.ollama(R"({"done":true})"));
    EXPECT_EQ(no_reason.ctx.finish_reason, std::nullopt);
    EXPECT_EQ(no_reason.ctx.token_counts, std::nullopt);
}

TEST(ChatBodies, OpenAiCompatible) {
    ChatRequest r;
    r.model = "m";
    r.tools = {nlohmann::json{{"type", "function"}}};
    r.json = true;
    r.num_ctx = 8192;
    r.thinking = Thinking::Off;
    r.messages = {
        {ChatRole::System, "sys", {}, std::nullopt},
        {ChatRole::Assistant,
         "",
         {{"c1", "read", "not json"}, {"c2", "write", R"({"a":1})"}},
         std::nullopt},
        {ChatRole::Tool, "result", {}, std::nullopt},
    };
    EXPECT_EQ(
        openai_chat_body(r, true, true).dump(),
        R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":"sys","role":"system"},)"
        R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},)"
        R"({"function":{"arguments":"{\"a\":1}","name":"write"},"id":"c2","type":"function"}]},)"
        R"({"content":"result","role":"tool","tool_call_id":""}],"model":"m","reasoning_effort":"low",)"
        R"("return_progress":true,"stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto",)"
        R"("tools":[{"type":"function"}]})");

    ChatRequest j;
    j.model = "m";
    j.json = true;
    j.max_tokens = 5;
    j.thinking = Thinking::High;
    EXPECT_EQ(
        openai_chat_body(j, false, false).dump(),
        R"({"max_tokens":5,"messages":[],"model":"m","reasoning_effort":"high","response_format":{"type":"json_object"},"stream":true})");
}

TEST(ChatBodies, Ollama) {
    ChatRequest r;
    r.model = "m";
    r.tools = {nlohmann::json{{"type", "function"}}};
    r.json = true;
    r.num_ctx = 8192;
    r.thinking = Thinking::Off;
    r.messages = {
        {ChatRole::Assistant,
         "",
         {{"c1", "read", "not json"}, {"c1", "reread", R"({"a":1})"}},
         std::nullopt},
        {ChatRole::Tool, "first", {}, std::string("c1")},
        {ChatRole::Tool, "orphan", {}, std::string("c9")},
        {ChatRole::Tool, "bare", {}, std::nullopt},
    };
    EXPECT_EQ(
        ollama_chat_body(r).dump(),
        R"({"messages":[{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"read"},"id":"c1"},)"
        R"({"function":{"arguments":{"a":1},"name":"reread"},"id":"c1"}]},)"
        R"({"content":"first","role":"tool","tool_call_id":"c1","tool_name":"reread"},)"
        R"({"content":"orphan","role":"tool","tool_call_id":"c9"},{"content":"bare","role":"tool"}],)"
        R"("model":"m","options":{"num_ctx":8192},"stream":true,"think":false,"tools":[{"type":"function"}]})");

    ChatRequest j;
    j.model = "m";
    j.json = true;
    j.max_tokens = 5;
    j.thinking = Thinking::Medium;
    EXPECT_EQ(
        ollama_chat_body(j).dump(),
        R"({"format":"json","messages":[],"model":"m","options":{"num_predict":5},"stream":true,"think":"medium"})");
}

TEST(RefusalTexts, NameTheRefusedParameters) {
    EXPECT_TRUE(mentions_stream_options("Unknown field: Stream_Options"));
    EXPECT_TRUE(mentions_stream_options("include_usage is not supported"));
    EXPECT_FALSE(mentions_stream_options("stream options"));
    EXPECT_TRUE(mentions_thinking_params("unrecognized: REASONING_EFFORT"));
    EXPECT_TRUE(mentions_thinking_params("chat_template_kwargs not allowed"));
    EXPECT_TRUE(mentions_thinking_params("cannot enable thinking"));
    EXPECT_FALSE(mentions_thinking_params("reasoning is off"));
}

}  // namespace
}  // namespace praxle::providers
