#pragma once
// What the remote server reads of a request before any handler: how its body is framed, checked
// strictly on the headers the HTTP library parsed, and the command route's body read as one JSON
// value by the strict reader. Pure apart from the library's request type, so the fuzzer runs it
// on the library's own head parsing.
//
// Framing: exactly one of "Content-Length" (decimal digits, repeated only with the same value)
// and "Transfer-Encoding: chunked"; neither means an empty body. Anything else (both, a list,
// differing lengths, a sign, another coding) is refused before a byte of the body is read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "praxle/base/expected.hpp"

namespace httplib {
struct Request;
}  // namespace httplib

namespace praxle::desktop {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

struct BodyFraming {
    enum class Kind : std::uint8_t { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;  // Kind::length only
    bool operator==(const BodyFraming&) const = default;
};

// The framing the headers give, or why it is refused. Header names match in any letter case.
Expected<BodyFraming, std::string> body_framing(std::span<const HeaderField> headers);

// Checks the request's framing and leaves exactly one framing header in the request: the one
// that was decided ("Content-Length: 0" when it had none). A refused request keeps no framing
// header, so the library reads no body for it, and asks for the connection to close.
Expected<void, std::string> settle_body_framing(httplib::Request& request);

// The command's argument text from the route's body: "{}" for an empty body, else the body
// without its surrounding white space once the strict reader took it as one JSON value (any
// type, nesting up to its limit, a repeated key allowed); the reader's text otherwise.
Expected<std::string, std::string> invoke_arguments(std::string_view body);

}  // namespace praxle::desktop
