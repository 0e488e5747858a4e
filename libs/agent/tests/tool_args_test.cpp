// The strict reader of tool arguments: shapes, types, null rules and the exact messages.
#include "praxle/agent/tool_args.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace praxle::agent {
namespace {

// The reader's answer for one tool: "ok" or the error message.
template <class T>
std::string read_as(std::string_view text) {
    auto parsed = parse_tool_args<T>(text);
    if (parsed)
        return "ok";
    EXPECT_EQ(parsed.error().kind, ToolErrorKind::InvalidArguments);
    return parsed.error().message;
}

TEST(ToolArgsTest, RefusalsNameTheFieldAndEndWithThePosition) {
    struct Case {
        std::function<std::string(std::string_view)> read;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {read_as<ListArgs>, "", "ok"},
        {read_as<ListArgs>, " \n\t", "ok"},
        {read_as<ListArgs>, "\u00a0", "ok"},
        {read_as<ListArgs>, "\u00a0{}", "expected value at line 1 column 1"},
        {read_as<ListArgs>, R"({"path": null})",
         "`path` must be a text, not null at line 1 column 13"},
        {read_as<ReadArgs>, "", "missing field `path` at line 1 column 2"},
        {read_as<ReadArgs>, R"({"path":"a","start_line":null})", "ok"},
        {read_as<ReadArgs>, R"("calc.py")",
         "the arguments must be an object of arguments, such as {\"path\": ...}, not the text "
         "\"calc.py\" at line 1 column 9"},
        {read_as<ReadArgs>, "[1, 2]",
         "the arguments must be an object of arguments, such as {\"path\": ...}; `path` must be "
         "a text, not the number 1 at line 1 column 2"},
        {read_as<ReadArgs>, R"({"path":"a","end_line":true})",
         "`end_line` must be a whole number from 0, not true at line 1 column 27"},
        {read_as<SearchArgs>, R"({"query":"x","regex":"yes"})",
         "`regex` must be true or false, not the text \"yes\" at line 1 column 26"},
        {read_as<CommitArgs>, R"({"message":"m","paths":"a.py"})",
         "`paths` must be a list of texts, not the text \"a.py\" at line 1 column 29"},
        {read_as<CommitArgs>, R"({"message":"m","paths":["a.py",{}]})",
         "`paths[1]` must be a text, not an object at line 1 column 31"},
        {read_as<CommandArgs>, R"({"program":"x","timeout_seconds":-5})",
         "`timeout_seconds` must be a whole number from 0, not the number -5 at line 1 column 35"},
        {read_as<DelegateArgs>,
         R"({"job_type":"x","instructions":"y","inputs":{"owned_files":[null]}})",
         "`inputs.owned_files[0]` must be a text, not null at line 1 column 64"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":[[],[],null,1]})",
         "`inputs` must be an object of `files`, `owned_files` and `text`, not a list of 4 "
         "elements at line 1 column 58"},
        {read_as<ReadArgs>, R"({"path":"a","Path":"b"})",
         "unknown field `Path`, expected one of `path`, `start_line`, `end_line` at line 1 "
         "column 18"},
        {read_as<ReadArgs>, R"({"path":"a","path":"b"})",
         "duplicate field `path` at line 1 column 18"},
        {read_as<SearchArgs>, R"({"query":"x","context":null})",
         "`context` must be a whole number from 0, not null at line 1 column 27"},
        {read_as<SearchArgs>, R"({"query":"x","context":2.0})",
         "`context` must be a whole number from 0, not the number 2.0 at line 1 column 26"},
        {read_as<SearchArgs>, R"({"query":"x","context":"2"})",
         "`context` must be a whole number from 0, not the text \"2\" at line 1 column 26"},
        {read_as<SearchArgs>, R"({"query":"x","max_results":-1})",
         "`max_results` must be a whole number from 0, not the number -1 at line 1 column 29"},
        {read_as<SearchArgs>, R"({"query":"x","context":50})", "ok"},
        {read_as<NoArgs>, R"({"verbose":true})",
         "unknown field `verbose`, there are no fields at line 1 column 10"},
        {read_as<NoArgs>, "[]", "ok"},
        {read_as<DiffArgs>, R"(["a.txt", true])", "ok"},
        {read_as<DiffArgs>, R"(["a.txt"])", "ok"},
        {read_as<DiffArgs>, "[]",
         "the arguments must be an object of arguments, such as {\"path\": ...}, not a list of 0 "
         "elements at line 1 column 2"},
        {read_as<DiffArgs>, R"(["a", true, 1])",
         "the arguments must be an object of arguments, such as {\"path\": ...}, not a list of 3 "
         "elements at line 1 column 14"},
        {read_as<CommandArgs>, R"({"program":"x","cwd":null})",
         "`cwd` must be a text, not null at line 1 column 25"},
        {read_as<CommandArgs>, R"({"program":"x","timeout_seconds":100000})", "ok"},
        {read_as<CommandArgs>, R"({"program":"x","args":"build"})",
         "expected an array of strings: expected value at line 1 column 1"},
        {read_as<CommandArgs>, R"({"program":"x","args":[1]})",
         "`args[0]` must be a text, not the number 1 at line 1 column 24"},
        {read_as<CommandArgs>, R"({"program":"x","args":{}})",
         "`args` must be a list of texts, not an object at line 1 column 22"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":null})",
         "`inputs` must be an object of `files`, `owned_files` and `text`, not null at line 1 "
         "column 48"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y"})", "ok"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":{"files":"a"}})",
         "`inputs.files` must be a list of paths and line ranges, not the text \"a\" at line 1 "
         "column 56"},
        {read_as<DelegateArgs>,
         R"({"job_type":"x","instructions":"y","inputs":{"files":[{"path":"a"}]}})",
         "each entry of inputs.files is a path, or {\"path\": ..., \"start_line\": ..., "
         "\"end_line\": ...} with all three for a part of the file; got {\"path\":\"a\"} at "
         "line 1 column 66"},
        {read_as<DelegateArgs>,
         R"({"job_type":"x","instructions":"y","inputs":{"files":[{"path":"a","start_line":1,"end_line":2,"x":0}]}})",
         "each entry of inputs.files is a path, or {\"path\": ..., \"start_line\": ..., "
         "\"end_line\": ...} with all three for a part of the file; got "
         "{\"end_line\":2,\"path\":\"a\",\"start_line\":1,\"x\":0} at line 1 column 100"},
        {read_as<ReviewArgs>, "", "missing field `job_id` at line 1 column 2"},
        {read_as<ReviewArgs>, R"({"job_id":"j","decision":"approve"})", "ok"},
        {read_as<ListArgs>, R"("{\"path\":\"a\"}")",
         "the arguments must be an object of arguments, such as {\"path\": ...}, not the text "
         "\"{\\\"path\\\":\\\"a\\\"}\" at line 1 column 18"},
        {read_as<ListArgs>, "{}{}", "trailing characters at line 1 column 3"},
        {read_as<NotesOut>, R"({"notes":"a","x":1})",
         "unknown field `x`, expected `notes` at line 1 column 16"},
        {read_as<NotesOut>, "{}", "missing field `notes` at line 1 column 2"},
        {read_as<NotesOut>, R"("done")",
         "the arguments must be an object of arguments, such as {\"notes\": ...}, not the text "
         "\"done\" at line 1 column 6"},
        {read_as<NotesOut>, R"({"notes":["a"]})",
         "`notes` must be a text, not a list at line 1 column 9"},
        {read_as<NotesOut>, R"({"notes":"a","notes":"b"})",
         "duplicate field `notes` at line 1 column 20"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(ToolArgsTest, NestingPastTheLimitIsRefused) {
    std::string deep =
        R"({"program":"x","args":)" + std::string(129, '[') + std::string(129, ']') + "}";
    EXPECT_NE(read_as<CommandArgs>(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(ToolArgsTest, ArgsGivenAsTextAreReadAsAnArray) {
    auto read = [](std::string_view text) {
        return parse_tool_args<CommandArgs>(text).value().args;
    };
    using Args = std::vector<std::string>;
    EXPECT_EQ(read(R"({"program":"cargo","args":"[\"test\", \"--lib\"]"})"),
              (Args{"test", "--lib"}));
    // Single backslashes of a Windows path stay; a backslash-n is a line feed.
    EXPECT_EQ(read(R"({"program":"x","args":"[\"C:\\src\\main.rs\"]"})"),
              (Args{"C:\\src\\main.rs"}));
    EXPECT_EQ(read(R"({"program":"x","args":"[\"C:\\new\"]"})"), (Args{"C:\new"}));
    EXPECT_EQ(read(R"({"program":"x"})"), Args{});
}

TEST(ToolArgsTest, InputFilesKeepTheirOrderAndShape) {
    auto parsed = parse_tool_args<DelegateArgs>(
        R"({"job_type":"x","instructions":"y","inputs":{"files":["a.rs",{"path":"b.rs","start_line":0,"end_line":9}],"owned_files":["c.rs"]}})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->inputs.files.size(), 2u);
    EXPECT_EQ(parsed->inputs.files[0], (InputFile{"a.rs", std::nullopt}));
    EXPECT_EQ(parsed->inputs.files[1], (InputFile{"b.rs", InputFile::Range{0, 9}}));
    EXPECT_EQ(parsed->inputs.owned_files, std::vector<std::string>{"c.rs"});
}

}  // namespace
}  // namespace praxle::agent
