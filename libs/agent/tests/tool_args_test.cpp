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
        // Blank texts read as an empty object.
        {read_as<ListArgs>, "", "ok"},
        {read_as<ListArgs>, " \n\t", "ok"},
        {read_as<ListArgs>, "\u00a0", "ok"},
        {read_as<NoArgs>, " \r\n", "ok"},
        {read_as<WaitArgs>, "", "ok"},
        {read_as<ListArgs>, "\u00a0{}", "expected value at line 1 column 1"},
        {read_as<ReadArgs>, "", "missing field `path` at line 1 column 2"},
        {read_as<ReviewArgs>, "", "missing field `job_id` at line 1 column 2"},
        // Null only where a field is optional.
        {read_as<ListArgs>, R"({"path": null})",
         "invalid type: null, expected a string for `path` at line 1 column 13"},
        {read_as<ReadArgs>, R"({"path":"a","start_line":null})", "ok"},
        {read_as<CommandArgs>, R"({"program":"x","cwd":null})",
         "invalid type: null, expected a string for `cwd` at line 1 column 25"},
        // No conversions between types.
        {read_as<ReadArgs>, R"({"path":"a","end_line":true})",
         "invalid type: boolean `true`, expected u64 for `end_line` at line 1 column 27"},
        {read_as<SearchArgs>, R"({"query":"x","regex":"yes"})",
         "invalid type: string \"yes\", expected a boolean for `regex` at line 1 column 26"},
        {read_as<SearchArgs>, R"({"query":"x","context":null})",
         "invalid type: null, expected u64 for `context` at line 1 column 27"},
        {read_as<SearchArgs>, R"({"query":"x","context":2.0})",
         "invalid type: floating point `2.0`, expected u64 for `context` at line 1 column 26"},
        {read_as<SearchArgs>, R"({"query":"x","context":"2"})",
         "invalid type: string \"2\", expected u64 for `context` at line 1 column 26"},
        {read_as<SearchArgs>, R"({"query":"x","max_results":-1})",
         "invalid value: integer `-1`, expected u64 for `max_results` at line 1 column 29"},
        {read_as<CommandArgs>, R"({"program":"x","timeout_seconds":-5})",
         "invalid value: integer `-5`, expected u64 for `timeout_seconds` at line 1 column 35"},
        {read_as<CommitArgs>, R"({"message":"m","paths":"a.py"})",
         "invalid type: string \"a.py\", expected a sequence for `paths` at line 1 column 29"},
        {read_as<CommitArgs>, R"({"message":"m","paths":["a.py",{}]})",
         "invalid type: map, expected a string for `paths[1]` at line 1 column 31"},
        {read_as<DelegateArgs>,
         R"({"job_type":"x","instructions":"y","inputs":{"owned_files":[null]}})",
         "invalid type: null, expected a string for `inputs.owned_files[0]` at line 1 column 64"},
        // Bounds are the planner's: the reader passes every count.
        {read_as<SearchArgs>, R"({"query":"x","context":50})", "ok"},
        {read_as<CommandArgs>, R"({"program":"x","timeout_seconds":0})", "ok"},
        {read_as<CommandArgs>, R"({"program":"x","timeout_seconds":100000})", "ok"},
        {read_as<ReviewArgs>, R"({"job_id":"j","decision":"approve"})", "ok"},
        // Keys.
        {read_as<ReadArgs>, R"({"path":"a","Path":"b"})",
         "unknown field `Path`, expected one of `path`, `start_line`, `end_line` at line 1 "
         "column 18"},
        {read_as<ReadArgs>, R"({"path":"a","path":"b"})",
         "duplicate field `path` at line 1 column 18"},
        {read_as<NoArgs>, R"({"verbose":true})",
         "unknown field `verbose`, there are no fields at line 1 column 10"},
        // The arguments as a whole name their record, in type and length errors alike.
        {read_as<ReadArgs>, R"("calc.py")",
         "invalid type: string \"calc.py\", expected struct ReadArgs at line 1 column 9"},
        {read_as<ListArgs>, R"("{\"path\":\"a\"}")",
         "invalid type: string \"{\\\"path\\\":\\\"a\\\"}\", expected struct ListArgs at line 1 "
         "column 18"},
        {read_as<CommitArgs>, "7",
         "invalid type: integer `7`, expected struct CommitArgs at line "
         "1 column 1"},
        {read_as<ListArgs>, "{}{}", "trailing characters at line 1 column 3"},
        {read_as<NoArgs>, "[]", "ok"},
        {read_as<NoArgs>, "[1]",
         "invalid length 1, expected struct NoArgs with 0 elements at line 1 column 3"},
        {read_as<DiffArgs>, R"(["a.txt", true])", "ok"},
        {read_as<DiffArgs>, R"(["a.txt"])", "ok"},
        {read_as<DiffArgs>, "[]",
         "invalid length 0, expected struct DiffArgs with 2 elements at line 1 column 2"},
        {read_as<DiffArgs>, R"(["a", true, 1])",
         "invalid length 3, expected struct DiffArgs with 2 elements at line 1 column 14"},
        {read_as<ReadArgs>, "[1, 2]",
         "invalid type: integer `1`, expected a string for `path` at line 1 column 2"},
        // The nested record: null, or an array of the wrong length.
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":null})",
         "invalid type: null, expected struct Inputs for `inputs` at line 1 column 48"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":[[],[],null,1]})",
         "invalid length 4, expected struct Inputs with 3 elements for `inputs` at line 1 "
         "column 58"},
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y"})", "ok"},
        // run_command's args.
        {read_as<CommandArgs>, R"({"program":"x","args":"build"})",
         "expected an array of strings: expected value at line 1 column 1"},
        {read_as<CommandArgs>, R"({"program":"x","args":"[\"a\", 1]"})",
         "expected an array of strings: invalid type: integer `1`, expected a string at line 1 "
         "column 7"},
        {read_as<CommandArgs>, R"({"program":"x","args":[1]})",
         "expected an array of strings: invalid type: integer `1`, expected a string for "
         "`args[0]` at line 1 column 24"},
        {read_as<CommandArgs>, R"({"program":"x","args":{}})",
         "expected an array of strings: invalid type: map, expected a sequence for `args` at "
         "line 1 column 22"},
        {read_as<CommandArgs>, R"({"program":"x","args":null})",
         "expected an array of strings: invalid type: null, expected a sequence for `args` at "
         "line 1 column 26"},
        // inputs.files.
        {read_as<DelegateArgs>, R"({"job_type":"x","instructions":"y","inputs":{"files":"a"}})",
         "invalid type: string \"a\", expected a sequence for `inputs.files` at line 1 column 56"},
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
        // A record read from a model's answer.
        {read_as<NotesOut>, R"({"notes":"a","x":1})",
         "unknown field `x`, expected `notes` at line 1 column 16"},
        {read_as<NotesOut>, "{}", "missing field `notes` at line 1 column 2"},
        {read_as<NotesOut>, R"("done")",
         "invalid type: string \"done\", expected struct NotesOut at line 1 column 6"},
        {read_as<NotesOut>, R"({"notes":["a"]})",
         "invalid type: sequence, expected a string for `notes` at line 1 column 9"},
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
    // The content is repaired only when it does not read as it stands: then a backslash-n
    // still starts a line feed, and the other single backslashes stay.
    EXPECT_EQ(read(R"({"program":"x","args":"[\"C:\\src\\new.rs\"]"})"), (Args{"C:\\src\new.rs"}));
    EXPECT_EQ(read(R"({"program":"x","args":"[\"C:\\new\\x\"]"})"), (Args{"C:\new\\x"}));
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
