#include "praxle/base/json_write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace praxle::json {
namespace {

std::string json_text(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

TEST(JsonWriteTest, EscapesExactlyTheSpecifiedCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b\x1f", R"("\u000b\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"é 日本 😀", "\"é 日本 😀\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text(c.in), c.out) << c.in;
}

TEST(JsonWriteTest, ReplacesEachMaximalInvalidSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xff", r},                          // never a UTF-8 byte
        {"a\xc3", "a" + r},                   // cut at the end of the text
        {"\xe2\x82x", r + "x"},               // cut before an ASCII byte: one replacement
        {"\xf0\x9f\x98", r},                  // truncated four-byte sequence
        {"\xc0\xaf", r + r},                  // overlong
        {"\xed\xa0\x80", r + r + r},          // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80"
         "ok",
         r + "ok"},  // lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text(c.in), "\"" + c.out + "\"") << c.in;
}

// Writes `member` into a fresh object, and after a first member, and returns both texts.
std::pair<std::string, std::string> as_first_and_later(
    const std::function<void(ObjectWriter&)>& member) {
    std::string first;
    ObjectWriter a(first);
    member(a);
    a.close();
    std::string later;
    ObjectWriter b(later);
    write_str_field(b, "id", "x");
    member(b);
    b.close();
    return {first, later};
}

TEST(JsonWriteTest, MemberWritersPutACommaOnlyAfterAnEarlierMember) {
    const struct {
        std::function<void(ObjectWriter&)> write;
        std::string member;
    } cases[] = {
        {[](ObjectWriter& o) { write_str_field(o, "name", "a\"b"); }, R"("name":"a\"b")"},
        {[](ObjectWriter& o) { write_bool_field(o, "pinned", true); }, R"("pinned":true)"},
        {[](ObjectWriter& o) { write_bool_field(o, "pinned", false); }, R"("pinned":false)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", std::nullopt); }, R"("limit":null)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", 0); }, R"("limit":0)"},
        {[](ObjectWriter& o) { write_opt_u32_field(o, "limit", UINT32_MAX); },
         R"("limit":4294967295)"},
        {[](ObjectWriter& o) { write_u8_field(o, "priority", 255); }, R"("priority":255)"},
        {[](ObjectWriter& o) { write_position_field(o, INT64_MIN); },
         R"("position":-9223372036854775808)"},
        {[](ObjectWriter& o) { write_position_field(o, -1); }, R"("position":-1)"},
        {[](ObjectWriter& o) { write_position_field(o, 0); }, R"("position":0)"},
        {[](ObjectWriter& o) { write_position_field(o, INT64_MAX); },
         R"("position":9223372036854775807)"},
        {[](ObjectWriter& o) { write_str_list_field(o, "depends_on", {}); }, R"("depends_on":[])"},
        {[](ObjectWriter& o) {
             const std::vector<std::string> ids{"a", "b\\"};
             write_str_list_field(o, "depends_on", ids);
         },
         R"("depends_on":["a","b\\"])"},
        {[](ObjectWriter& o) { write_job_type_field(o, std::nullopt); }, R"("job_type":null)"},
        {[](ObjectWriter& o) { write_job_type_field(o, JobType::ReviewDiff); },
         R"("job_type":"review_diff")"},
        {[](ObjectWriter& o) { write_remote_port_field(o, 65535); }, R"("remote_port":65535)"},
        {[](ObjectWriter& o) { write_github_auth_field(o, "source", GithubAuth::GhCli); },
         R"("source":"gh_cli")"},
        {[](ObjectWriter& o) { write_opt_str_field(o, "error", std::nullopt); }, R"("error":null)"},
        {[](ObjectWriter& o) { write_opt_str_field(o, "error", "boom"); }, R"("error":"boom")"},
        {[](ObjectWriter& o) { write_u64_field(o, "n", UINT64_MAX); },
         R"("n":18446744073709551615)"},
        {[](ObjectWriter& o) { write_raw_field(o, "v", R"({"b":1,"a":[2]})"); },
         R"("v":{"b":1,"a":[2]})"},
        {[](ObjectWriter& o) {
             ObjectWriter queue = write_object_field(o, "queue");
             write_u32_field(queue, "max_running", 3);
             write_u32_field(queue, "max_per_provider", 1);
             queue.close();
         },
         R"("queue":{"max_running":3,"max_per_provider":1})"},
    };
    for (const auto& c : cases) {
        const auto [first, later] = as_first_and_later(c.write);
        EXPECT_EQ(first, "{" + c.member + "}");
        EXPECT_EQ(later, R"({"id":"x",)" + c.member + "}");
    }
}

TEST(JsonWriteTest, EnumerationMembersWriteTheirWordsByNumber) {
    auto member = [](const std::function<void(ObjectWriter&)>& write) {
        return as_first_and_later(write).second;
    };
    const std::string access[] = {"none", "ask", "edit", "agent"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_access_field(o, Access(i)); }),
                  R"({"id":"x","access":")" + access[i] + "\"}");
    }
    const std::string approval[] = {"manual", "accept_edits", "auto", "plan", "bypass"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_approval_field(o, Approval(i)); }),
                  R"({"id":"x","approval":")" + approval[i] + "\"}");
    }
    const std::string status[] = {"draft",      "queued",    "running", "waiting_for_approval",
                                  "paused",     "completed", "failed",  "cancelled",
                                  "interrupted"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(member([&](ObjectWriter& o) { write_task_status_field(o, TaskStatus(i)); }),
                  R"({"id":"x","status":")" + status[i] + "\"}");
        std::string bare;
        write_task_status(TaskStatus(i), bare);
        EXPECT_EQ(bare, "\"" + status[i] + "\"");
    }
    const std::string jobs[] = {"summarize_file",       "find_usages", "write_docstrings",
                                "draft_commit_message", "review_diff", "write_unit_test",
                                "mechanical_edit",      "code_task"};
    for (int i = 0; i < 8; ++i) {
        std::string bare;
        write_job_type(JobType(i), bare);
        EXPECT_EQ(bare, "\"" + jobs[i] + "\"");
    }
    const std::string github[] = {"none", "gh_cli", "token"};
    const std::string delegation[] = {"light", "balanced", "heavy"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            member([&](ObjectWriter& o) { write_github_auth_field(o, "github", GithubAuth(i)); }),
            R"({"id":"x","github":")" + github[i] + "\"}");
        EXPECT_EQ(
            member([&](ObjectWriter& o) { write_team_delegation_field(o, TeamDelegation(i)); }),
            R"({"id":"x","team_delegation":")" + delegation[i] + "\"}");
    }
    const std::string checks[] = {"model_listed",        "tool_calls",     "tool_results",
                                  "streamed_tool_calls", "token_counts",   "json_replies",
                                  "reasoning",           "context_window", "long_prompt",
                                  "prefix_cache",        "long_run",       "speed"};
    for (int i = 0; i < 12; ++i) {
        std::string bare;
        write_compat_check(CheckId(i), bare);
        EXPECT_EQ(bare, "\"" + checks[i] + "\"");
    }
    std::string long_run;
    write_compat_check(CheckId::LongRun, long_run);
    EXPECT_EQ(long_run.size(), 10u);
}

TEST(JsonWriteTest, FileDiffsStandAloneAndAfterTheTag) {
    std::string alone;
    ObjectWriter preview_patch(alone);
    write_file_diffs(preview_patch, {});
    EXPECT_TRUE(preview_patch.has_member());
    write_bool_field(preview_patch, "next", true);
    preview_patch.close();
    EXPECT_EQ(alone, R"({"files":[],"next":true})");

    const std::vector<FileDiff> files{
        {"src/a.rs", true, "@@ -0,0 +1 @@\n+x\n", 0, UINT32_MAX, false},
        {"b \"q\"\\é.txt", false, "\t\x01", 7, 1, true},
    };
    std::string patch;
    ObjectWriter obj(patch);
    write_str_field(obj, "kind", "patch");
    write_file_diffs(obj, files);
    obj.close();
    EXPECT_EQ(patch,
              R"({"kind":"patch","files":[)"
              R"({"path":"src/a.rs","is_new":true,"diff":"@@ -0,0 +1 @@\n+x\n","additions":0,)"
              R"("deletions":4294967295,"read_only":false},)"
              R"({"path":"b \"q\"\\é.txt","is_new":false,"diff":"\t\u0001","additions":7,)"
              R"("deletions":1,"read_only":true}]})");
    const auto back = nlohmann::json::parse(patch);
    EXPECT_EQ(back["files"][1]["path"], files[1].path);
    EXPECT_EQ(back["files"][1]["diff"], files[1].diff);
}

TEST(JsonWriteTest, FloatsAreShortestAndKeepAFraction) {
    const struct {
        double value;
        std::string text;
    } doubles[] = {
        {5.0, "5.0"},
        {1000.0, "1000.0"},
        {0.1, "0.1"},
        {-12.34, "-12.34"},
        {1e20, "1e20"},
        {1e15, "1000000000000000.0"},
        {1e-7, "1e-7"},
        {0.00001, "0.00001"},
        {1.5e300, "1.5e300"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : doubles) {
        std::string out;
        write_f64(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    const struct {
        float value;
        std::string text;
    } floats[] = {{42.0f, "42.0"},
                  {42.1f, "42.1"},
                  {0.1f, "0.1"},
                  {100000.0f, "100000.0"},
                  {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : floats) {
        std::string out;
        write_f32(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace praxle::json
