#include "praxle/github/client.hpp"

#include <memory>
#include <utility>

#include "praxle/base/cancellation.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/time.hpp"
#include "praxle/base/version.hpp"

namespace praxle::github {
namespace {

using providers::HttpTransfer;

constexpr std::string_view kTooLargeMessage = "the answer is larger than 16 MiB";
constexpr std::string_view kMovedMessage =
    "the repository was moved or renamed; update the git remote to its new address";

// Every byte from 0x20 to 0x7E, or tab.
bool visible_ascii(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    return true;
}

bool header_safe(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

std::optional<std::string> visible_header(const HttpTransfer& transfer, std::string_view name) {
    std::optional<std::string> value = transfer.header(name);
    if (value && !visible_ascii(*value))
        return std::nullopt;
    return value;
}

struct Body {
    std::string bytes;
    std::optional<providers::TransportError> failure;
};

Body read_whole_body(HttpTransfer& transfer, Deadline deadline) {
    Body body;
    for (;;) {
        HttpTransfer::Chunk chunk = transfer.next_chunk(deadline);
        switch (chunk.kind) {
            case HttpTransfer::Chunk::Kind::data:
                if (chunk.bytes.size() > kGithubBodyBytes - body.bytes.size()) {
                    body.failure =
                        providers::TransportError{providers::TransportError::Kind::bad_response,
                                                  std::string(kTooLargeMessage)};
                    return body;
                }
                body.bytes += chunk.bytes;
                continue;
            case HttpTransfer::Chunk::Kind::end:
                return body;
            case HttpTransfer::Chunk::Kind::error:
                body.failure = std::move(chunk.error);
                return body;
            case HttpTransfer::Chunk::Kind::cancelled:
            case HttpTransfer::Chunk::Kind::deadline:
                body.failure = providers::TransportError{providers::TransportError::Kind::timeout,
                                                         "the answer took too long"};
                return body;
        }
    }
}

GitHubError transport_error(const providers::TransportError& error) {
    if (error.kind == providers::TransportError::Kind::bad_response)
        return GitHubError::unexpected(error.description);
    return GitHubError::unreachable(error.description);
}

}  // namespace

std::string fmt_github_error(const GitHubError& error) {
    switch (error.kind) {
        case GitHubError::Kind::Unauthorized:
            return "GitHub rejected the token; sign in again";
        case GitHubError::Kind::NotFound:
            return "not found on GitHub (or the token can't see it)";
        case GitHubError::Kind::RateLimited:
            return "GitHub rate limit reached; try again later";
        case GitHubError::Kind::Status:
            return "GitHub answered " + std::to_string(error.status) + ": " + error.text;
        case GitHubError::Kind::Unreachable:
            return "could not reach GitHub: " + error.text;
        case GitHubError::Kind::Unexpected:
            return "unexpected response from GitHub: " + error.text;
    }
    return {};
}

CommandError convert_github_error(const GitHubError& error) {
    ErrorCode code = ErrorCode::GitHub;
    if (error.kind == GitHubError::Kind::Unauthorized)
        code = ErrorCode::Credentials;
    else if (error.kind == GitHubError::Kind::NotFound)
        code = ErrorCode::NotFound;
    return CommandError{code, fmt_github_error(error)};
}

GitHubClient::GitHubClient(std::string token, std::string base)
    : token_(std::move(token)),
      base_(std::move(base)),
      http_(providers::HttpSettings{
          .follow_redirects = false,
          .environment_proxies = true,
          .connect_timeout =
              std::chrono::duration_cast<std::chrono::milliseconds>(kGithubTimeLimit),
          .user_agent = std::string("Praxle/") + kAppVersion,
          .resolve = {}}) {}

GitHubClient new_github_client(std::string token, std::string base) {
    return GitHubClient(std::move(token), std::move(base));
}

GitHubRequest github_request(const GitHubClient& client, std::string_view method,
                             std::string_view path) {
    GitHubRequest request;
    request.http.method = std::string(method);
    request.http.url = client.base() + std::string(path);
    request.http.time_limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(kGithubTimeLimit);
    if (!header_safe(client.token()))
        request.refused = "the token holds a character that cannot be sent in a header";
    else if (!header_safe(request.http.url) || request.http.url.find(' ') != std::string::npos)
        request.refused = "the request address cannot be used";
    request.http.headers = {
        {"Authorization", "Bearer " + client.token()},
        {"Accept", "application/vnd.github+json"},
        {"X-GitHub-Api-Version", "2022-11-28"},
    };
    if (request.refused)
        request.http.headers.front().value.clear();
    return request;
}

void set_json_body(GitHubRequest& request, std::string body) {
    request.http.body = std::move(body);
    request.http.headers.push_back({"Content-Type", "application/json"});
}

GitHubError error_from_status(int status, const std::optional<std::string>& remaining,
                              const nlohmann::json& body) {
    std::string message;
    if (body.is_object()) {
        auto found = body.find("message");
        if (found != body.end() && found->is_string())
            message = found->get<std::string>();
    }
    if (status == 401)
        return GitHubError::unauthorized();
    if (status == 404)
        return GitHubError::not_found();
    if ((status == 403 || status == 429) &&
        ((remaining && *remaining == "0") ||
         ascii_lower(message).find("rate limit") != std::string::npos))
        return GitHubError::rate_limited();
    std::optional<std::string> detail;
    if (body.is_object()) {
        auto errors = body.find("errors");
        if (errors != body.end() && errors->is_array() && !errors->empty()) {
            const nlohmann::json& first = errors->front();
            if (first.is_object()) {
                auto m = first.find("message");
                auto c = first.find("code");
                if (m != first.end() && m->is_string())
                    detail = m->get<std::string>();
                else if (c != first.end() && c->is_string())
                    detail = c->get<std::string>();
            }
        }
    }
    if (detail)
        message += " (" + *detail + ")";
    return GitHubError::with_status(static_cast<std::uint16_t>(status), std::move(message));
}

Expected<ReadAnswer, GitHubError> send_github_request(const GitHubClient& client,
                                                      GitHubRequest request) {
    if (request.refused)
        return unexpected(GitHubError::unreachable(*request.refused));
    const Deadline deadline = deadline_after(kGithubTimeLimit);
    HttpTransfer transfer(client.http(), std::move(request.http), CancellationToken());
    if (transfer.wait_head(deadline) != HttpTransfer::Wait::ready)
        return unexpected(GitHubError::unreachable("the request timed out"));
    if (transfer.failure())
        return unexpected(transport_error(*transfer.failure()));
    const int status = transfer.status();
    if (status >= 200 && status <= 299) {
        std::optional<std::string> next;
        if (std::optional<std::string> link = visible_header(transfer, "Link"))
            next = next_page_path(*link, client.base());
        Body body = read_whole_body(transfer, deadline);
        if (body.failure)
            return unexpected(transport_error(*body.failure));
        return ReadAnswer{TRY(read_github_json(body.bytes)), std::move(next)};
    }
    if (status >= 300 && status <= 399)
        return unexpected(GitHubError::with_status(static_cast<std::uint16_t>(status),
                                                   std::string(kMovedMessage)));
    std::optional<std::string> remaining = visible_header(transfer, "x-ratelimit-remaining");
    Body body = read_whole_body(transfer, deadline);
    return unexpected(
        github_status_error(status, remaining, body.failure ? std::string_view() : body.bytes));
}

Expected<nlohmann::json, GitHubError> read_github_json(std::string_view body) {
    if (body.size() > kGithubBodyBytes)
        return unexpected(GitHubError::unexpected(std::string(kTooLargeMessage)));
    auto value = json::parse_value(body);
    if (!value)
        return unexpected(GitHubError::unexpected(value.error().text()));
    return std::move(*value);
}

GitHubError github_status_error(int status, const std::optional<std::string>& remaining,
                                std::string_view body) {
    nlohmann::json value;
    if (auto parsed = json::parse_value(body))
        value = std::move(*parsed);
    return error_from_status(status, remaining, value);
}

Expected<nlohmann::json, GitHubError> github_get(const GitHubClient& client,
                                                 std::string_view path) {
    ReadAnswer answer = TRY(send_github_request(client, github_request(client, "GET", path)));
    return std::move(answer.value);
}

Expected<ListAnswer, GitHubError> github_get_pages(const GitHubClient& client,
                                                   std::string_view path) {
    ListAnswer list;
    std::optional<std::string> next = std::string(path);
    while (next) {
        if (list.pages.size() >= kGithubPageCap) {
            list.more = true;
            break;
        }
        ReadAnswer answer = TRY(send_github_request(client, github_request(client, "GET", *next)));
        list.pages.push_back(std::move(answer.value));
        next = std::move(answer.next);
    }
    return list;
}

std::optional<std::string> next_page_path(std::string_view link, std::string_view base) {
    std::size_t start = 0;
    while (start <= link.size()) {
        std::size_t comma = link.find(',', start);
        std::string_view entry = link.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? link.size() + 1 : comma + 1;
        std::size_t semi = entry.find(';');
        if (semi == std::string_view::npos)
            continue;
        std::string_view params = entry.substr(semi + 1);
        if (params.find("rel=\"next\"") == std::string_view::npos)
            continue;
        std::string_view address = trim_white_space(entry.substr(0, semi));
        if (address.size() < 2 || address.front() != '<' || address.back() != '>')
            continue;
        std::string_view inner = address.substr(1, address.size() - 2);
        if (!inner.starts_with(base) || inner.size() <= base.size() || inner[base.size()] != '/')
            continue;
        return std::string(inner.substr(base.size()));
    }
    return std::nullopt;
}

std::string path_segment(std::string_view value) {
    // "." and ".." would be taken as dot segments and move the path up.
    if (value == "." || value == "..")
        return value == "." ? "%2E" : "%2E%2E";
    std::string out;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            append_hex_byte(out, byte, HexCase::Upper);
        }
    }
    return out;
}

}  // namespace praxle::github
