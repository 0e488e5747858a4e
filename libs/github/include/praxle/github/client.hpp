#pragma once
// The GitHub REST client: one per command call, owning the bearer token, the API base address and
// one HTTP client whose pool lets the call's requests share a connection. Requests carry a fixed
// set of headers; every answer becomes a JSON value (with the next page's path of a list) or a
// GitHubError. Nothing is remembered between calls, and nothing is retried.
//
// The token never leaves in a text: transport failures are described without the request's
// address and never with a header, and a token that cannot be a header value fails before
// anything is sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/providers/http.hpp"

namespace praxle::github {

// GitHub's public REST API and web site.
inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGithubWebBase = "https://github.com/";

inline constexpr std::chrono::seconds kGithubTimeLimit{20};
inline constexpr std::size_t kGithubPageCap = 5;
// The longest answer body read; a longer one is refused as unexpected.
inline constexpr std::size_t kGithubBodyBytes = 16u << 20;

struct GitHubError {
    enum class Kind : std::uint8_t {
        Unauthorized,
        NotFound,
        RateLimited,
        Status,
        Unreachable,
        Unexpected
    };
    Kind kind = Kind::Unexpected;
    std::uint16_t status = 0;  // Status only
    std::string text;          // Status: the message; Unreachable, Unexpected: the description

    static GitHubError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
    static GitHubError not_found() { return {Kind::NotFound, 0, {}}; }
    static GitHubError rate_limited() { return {Kind::RateLimited, 0, {}}; }
    static GitHubError with_status(std::uint16_t status, std::string message) {
        return {Kind::Status, status, std::move(message)};
    }
    static GitHubError unreachable(std::string text) {
        return {Kind::Unreachable, 0, std::move(text)};
    }
    static GitHubError unexpected(std::string text) {
        return {Kind::Unexpected, 0, std::move(text)};
    }
    bool operator==(const GitHubError&) const = default;
};

// "GitHub rejected the token; sign in again", "GitHub answered {status}: {message}", …
std::string fmt_github_error(const GitHubError& error);
// credentials for Unauthorized, not_found for NotFound, git_hub for the others.
CommandError convert_github_error(const GitHubError& error);

class GitHubClient {
  public:
    // `base`: an address without a trailing "/" (kGithubApiBase, or a test server's).
    GitHubClient(std::string token, std::string base);

    const std::string& base() const { return base_; }
    const providers::HttpClient& http() const { return http_; }
    const std::string& token() const { return token_; }

  private:
    std::string token_;
    std::string base_;
    providers::HttpClient http_;
};

GitHubClient new_github_client(std::string token, std::string base = std::string(kGithubApiBase));

// A request ready to send: the address and the three headers. A token that cannot be a header
// value (a byte below 0x20 other than tab, or 0x7F) marks it failed; sending it then gives
// Unreachable without a byte sent.
struct GitHubRequest {
    providers::HttpRequest http;
    std::optional<std::string> refused;
};
GitHubRequest github_request(const GitHubClient& client, std::string_view method,
                             std::string_view path);
// Adds a JSON body (content type application/json).
void set_json_body(GitHubRequest& request, std::string body);

struct ReadAnswer {
    nlohmann::json value;
    std::optional<std::string> next;
};
struct ListAnswer {
    std::vector<nlohmann::json> pages;
    bool more = false;  // the page cap left a further page unread
};

Expected<ReadAnswer, GitHubError> send_github_request(const GitHubClient& client,
                                                      GitHubRequest request);
// A 2xx answer's body as one JSON value, nested at most 128 deep and at most kGithubBodyBytes
// long; otherwise `Unexpected` with the reader's text.
Expected<nlohmann::json, GitHubError> read_github_json(std::string_view body);
// The error of an answer of any other status, from its body (read as error_from_status reads it;
// a body that is no such JSON counts as null) and its x-ratelimit-remaining header.
GitHubError github_status_error(int status, const std::optional<std::string>& remaining,
                                std::string_view body);
Expected<nlohmann::json, GitHubError> github_get(const GitHubClient& client, std::string_view path);
// At most five pages; the first error drops the pages read before it.
Expected<ListAnswer, GitHubError> github_get_pages(const GitHubClient& client,
                                                   std::string_view path);

// The path (and query) of the Link header's rel="next" entry that lies below `base`.
std::optional<std::string> next_page_path(std::string_view link, std::string_view base);

// One value as one path segment: every byte but ASCII letters, digits and - . _ ~ percent-escaped.
std::string path_segment(std::string_view value);

// GitHub's status answer as the table of the client reads it; exposed for the tests of the table.
GitHubError error_from_status(int status, const std::optional<std::string>& remaining,
                              const nlohmann::json& body);

}  // namespace praxle::github
