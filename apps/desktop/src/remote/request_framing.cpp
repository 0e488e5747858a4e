#include "remote/request_framing.hpp"

#include <httplib.h>

#include <vector>

#include "praxle/base/json_read.hpp"
#include "praxle/base/numbers.hpp"
#include "praxle/base/text.hpp"

namespace praxle::desktop {
namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Decimal digits only; a value past 2^64 - 1 reads as the largest (longer than any limit).
std::optional<std::uint64_t> read_length(std::string_view text) {
    return read_decimal<std::uint64_t>(trim_blanks(text), {.plus_sign = false, .saturate = true});
}

constexpr const char* kContentLength = "Content-Length";
constexpr const char* kTransferEncoding = "Transfer-Encoding";

}  // namespace

Expected<BodyFraming, std::string> body_framing(std::span<const HeaderField> headers) {
    std::optional<std::uint64_t> length;
    std::size_t lengths = 0;
    std::size_t codings = 0;
    bool chunked = false;
    for (const HeaderField& field : headers) {
        if (ascii_iequals(field.name, kContentLength)) {
            std::optional<std::uint64_t> value = read_length(field.value);
            if (!value)
                return unexpected(std::string("Content-Length is not a length"));
            if (lengths++ > 0 && *value != *length)
                return unexpected(std::string("Content-Length is given twice, differently"));
            length = value;
        } else if (ascii_iequals(field.name, kTransferEncoding)) {
            ++codings;
            chunked = ascii_iequals(trim_blanks(field.value), "chunked");
            if (!chunked)
                return unexpected(std::string("Transfer-Encoding other than chunked"));
        }
    }
    if (lengths > 0 && codings > 0)
        return unexpected(std::string("both Content-Length and Transfer-Encoding"));
    if (codings > 1)
        return unexpected(std::string("Transfer-Encoding is given twice"));
    if (chunked)
        return BodyFraming{BodyFraming::Kind::chunked, 0};
    if (length)
        return BodyFraming{BodyFraming::Kind::length, *length};
    return BodyFraming{};
}

Expected<void, std::string> settle_body_framing(httplib::Request& request) {
    std::vector<HeaderField> fields;
    fields.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers)
        fields.push_back({name, value});
    Expected<BodyFraming, std::string> framing = body_framing(fields);
    request.headers.erase(kContentLength);
    request.headers.erase(kTransferEncoding);
    if (!framing) {
        request.headers.erase("Connection");
        request.headers.emplace("Connection", "close");
        return unexpected(std::move(framing.error()));
    }
    if (framing->kind == BodyFraming::Kind::chunked)
        request.headers.emplace(kTransferEncoding, "chunked");
    else
        request.headers.emplace(kContentLength, std::to_string(framing->length));
    return {};
}

Expected<std::string, std::string> invoke_arguments(std::string_view body) {
    if (body.empty())
        return std::string("{}");
    json::Reader reader(body, json::Duplicates::last_wins);
    reader.skip();
    if (!reader.finish())
        return unexpected(reader.error().text());
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    std::size_t end = body.size();
    while (begin < end && blank(body[begin]))
        ++begin;
    while (end > begin && blank(body[end - 1]))
        --end;
    return std::string(body.substr(begin, end - begin));
}

}  // namespace praxle::desktop
