// Fuzzes the readers of GitHub's answers: a body read as the client reads it, by status, and the
// records read from it. An input is a mode byte, the body, and after the first NUL byte a Link
// header. The mode's low bits pick the status (2xx reads the value and the records of each page
// element; others give the error of that status), its high bit the x-ratelimit-remaining "0".
// A value is read only from JSON nested at most 128 deep; the records always write out as JSON;
// a next-page path stays below the client's base.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/base/json_value.hpp"
#include "praxle/github/client.hpp"
#include "praxle/github/pulls.hpp"
#include "praxle/github/records.hpp"

namespace {

using namespace praxle;
using namespace praxle::github;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "github_fuzz: %s\n", what);
    std::abort();
}

constexpr int kStatuses[] = {200, 201, 204, 401, 403, 404, 422, 429, 500, 502, 301, 418};
constexpr std::string_view kBase = "https://api.github.com";

void expect_json(const std::string& text, const char* what) {
    if (!json::parse_value(text))
        finding(what);
}

void read_records(const nlohmann::json& value) {
    std::string out;
    write_repo_json(read_repo(value), out);
    expect_json(out, "a repository that writes out as no JSON");
    out.clear();
    write_issue_json(read_issue(value), out);
    expect_json(out, "an issue that writes out as no JSON");
    out.clear();
    write_pull_request_json(read_pull_request(value), out);
    expect_json(out, "a pull request that writes out as no JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = input.find('\0');
    const std::string_view body = input.substr(0, split);
    const std::string_view link =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const int status = kStatuses[(mode & 0x7F) % std::size(kStatuses)];

    if (status >= 200 && status <= 299) {
        auto value = read_github_json(body);
        if (!value)
            return 0;
        expect_json(json::dump_compact(*value), "a value that does not read back");
        if (value->is_array()) {
            for (const nlohmann::json& element : *value)
                read_records(element);
        } else {
            read_records(*value);
        }
        ListAnswer pages;
        pages.pages.push_back(*value);
        (void)count_checks(pages, pages);
        if (auto next = next_page_path(link, kBase); next && !next->starts_with('/'))
            finding("a next-page path that is not below the base");
        return 0;
    }
    const std::optional<std::string> remaining =
        (mode & 0x80) != 0 ? std::optional<std::string>("0") : std::nullopt;
    const GitHubError error = github_status_error(status, remaining, body);
    const CommandError shown = convert_github_error(error);
    if (shown.message.empty())
        finding("an error without a message");
    return 0;
}
