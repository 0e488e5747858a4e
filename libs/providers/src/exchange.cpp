#include "praxle/providers/exchange.hpp"

#include <utility>

#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

constexpr std::string_view kRedirectText =
    "the server redirected; Praxle does not follow redirects, so use the final URL";

// The body as a generic value, or null when it is not JSON nested at most 128 deep.
nlohmann::json lenient_json(std::string_view text) {
    auto value = json::parse_value(text);
    return value ? std::move(*value) : nlohmann::json();
}

bool is_string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

ProviderError send_failure(const TransportError& error) {
    switch (error.kind) {
        case TransportError::Kind::timeout:
            return ProviderError::timeout();
        case TransportError::Kind::bad_response:
            return ProviderError::bad_response(error.description);
        case TransportError::Kind::failed:
            return ProviderError::unreachable(error.description);
    }
    return ProviderError::unreachable(error.description);
}

}  // namespace

ProviderResponse::ProviderResponse(std::unique_ptr<HttpTransfer> transfer,
                                   const ProviderLimits& limits)
    : transfer_(std::move(transfer)), limits_(limits) {}

int ProviderResponse::status() const {
    return transfer_->status();
}

std::optional<std::string> ProviderResponse::header(std::string_view name) const {
    return transfer_->header(name);
}

HttpTransfer::Chunk ProviderResponse::next_chunk(Deadline deadline) {
    return transfer_->next_chunk(deadline);
}

void ProviderResponse::give_back(std::string bytes) {
    transfer_->give_back(std::move(bytes));
}

Expected<ProviderResponse, ProviderError> send_provider_request(const ProviderClient& client,
                                                                HttpRequest request,
                                                                std::chrono::nanoseconds wait,
                                                                const CancellationToken& token,
                                                                Deadline give_up_at) {
    const ProviderLimits& limits = client.limits();
    auto transfer = std::make_unique<HttpTransfer>(client.http(), std::move(request), token);
    switch (transfer->wait_head(std::min(deadline_after(wait), give_up_at))) {
        case HttpTransfer::Wait::cancelled:
            return unexpected(ProviderError::cancelled());
        case HttpTransfer::Wait::deadline:
            return unexpected(ProviderError::timeout());
        case HttpTransfer::Wait::ready:
            break;
    }
    if (const auto& failure = transfer->failure())
        return unexpected(send_failure(*failure));

    const int status = transfer->status();
    if (status >= 200 && status <= 299)
        return ProviderResponse(std::move(transfer), limits);
    if (status >= 300 && status <= 399) {
        return unexpected(ProviderError::http_status(static_cast<std::uint16_t>(status),
                                                     std::string(kRedirectText), false, false));
    }

    std::string raw;
    for (;;) {
        HttpTransfer::Chunk chunk =
            transfer->next_chunk(std::min(deadline_after(limits.error_piece_wait), give_up_at));
        if (chunk.kind == HttpTransfer::Chunk::Kind::cancelled) {
            return unexpected(ProviderError::cancelled());
        }
        if (chunk.kind == HttpTransfer::Chunk::Kind::deadline && deadline_passed(give_up_at)) {
            return unexpected(ProviderError::timeout());
        }
        if (chunk.kind != HttpTransfer::Chunk::Kind::data)
            break;
        raw += chunk.bytes;
        if (raw.size() >= limits.error_body_bytes) {
            raw.resize(limits.error_body_bytes);
            break;
        }
    }
    const std::string body = to_utf8_lossy(raw);
    std::string text;
    if (auto message = extract_error_message(body)) {
        text = std::move(*message);
    } else if (std::string_view trimmed = trim_white_space(body); !trimmed.empty()) {
        text = std::string(trimmed);
    } else {
        text = std::string(reason_phrase(status));
    }
    const nlohmann::json parsed = lenient_json(body);
    const bool string_shape = parsed.is_object() && is_string_member(parsed, "error");
    return unexpected(ProviderError::http_status(static_cast<std::uint16_t>(status),
                                                 std::move(text), is_openai_error_body(body),
                                                 string_shape));
}

ProviderError body_read_error(const TransportError& error) {
    return error.kind == TransportError::Kind::timeout ? ProviderError::timeout()
                                                       : ProviderError::connection_lost();
}

Expected<std::string, ProviderError> read_body(ProviderResponse& response, std::size_t max_bytes,
                                               Deadline give_up_at) {
    std::string body;
    for (;;) {
        HttpTransfer::Chunk chunk = response.next_chunk(give_up_at);
        switch (chunk.kind) {
            case HttpTransfer::Chunk::Kind::data:
                body += chunk.bytes;
                if (body.size() > max_bytes) {
                    return unexpected(
                        ProviderError::bad_response("the server's answer is too large"));
                }
                break;
            case HttpTransfer::Chunk::Kind::end:
                return body;
            case HttpTransfer::Chunk::Kind::error:
                return unexpected(body_read_error(chunk.error));
            case HttpTransfer::Chunk::Kind::cancelled:
                return unexpected(ProviderError::cancelled());
            case HttpTransfer::Chunk::Kind::deadline:
                return unexpected(ProviderError::timeout());
        }
    }
}

Expected<nlohmann::json, ProviderError> read_json_body(ProviderResponse& response,
                                                       Deadline give_up_at) {
    std::string body = TRY(read_body(response, response.limits().max_json_body_bytes, give_up_at));
    auto value = json::parse_value(body);
    if (!value)
        return unexpected(ProviderError::bad_response(value.error().text()));
    return std::move(*value);
}

std::optional<std::string> extract_error_message(std::string_view body) {
    const nlohmann::json value = lenient_json(body);
    if (!value.is_object())
        return std::nullopt;
    auto object = value.find("object");
    if (object != value.end() && *object == "error" && is_string_member(value, "message")) {
        return value["message"].get<std::string>();
    }
    auto error = value.find("error");
    if (error == value.end())
        return std::nullopt;
    if (error->is_string())
        return error->get<std::string>();
    if (error->is_object() && is_string_member(*error, "message")) {
        return (*error)["message"].get<std::string>();
    }
    return std::nullopt;
}

bool is_openai_error_body(std::string_view body) {
    const nlohmann::json value = lenient_json(body);
    if (!value.is_object())
        return false;
    auto object = value.find("object");
    if (object != value.end() && *object == "error")
        return is_string_member(value, "message");
    auto error = value.find("error");
    return error != value.end() && error->is_object() && is_string_member(*error, "message") &&
           (error->contains("type") || error->contains("code"));
}

// A table of the status codes, one case each: it reads best as it is.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "error";
    }
}

}  // namespace praxle::providers
