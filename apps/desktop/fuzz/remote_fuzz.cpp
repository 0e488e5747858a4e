// Fuzzes what the remote server reads of a connection before a command runs: the HTTP library's
// head parsing with the framing settled on the parsed head, the body read as that framing says,
// and the command route's body read as one JSON value.
//
// An input is one connection's bytes (requests one after another, as a client could pipeline
// them); the whole input is also read as a command body on its own. The server of this file
// drives the library's request loop as the remote server does. The rules checked besides
// crashes: a request whose framing is refused reaches no handler and ends the connection; an
// accepted one keeps exactly one framing header; a body read by its length has that length; an
// accepted command body is JSON and goes on as sent, without its surrounding white space; a
// refused one says where.

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/request_framing.hpp"

namespace {

using namespace praxle;
using namespace praxle::desktop;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "remote_fuzz: %s\n", what);
    std::abort();
}

constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kMaxRequests = 64;

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void check_arguments(std::string_view body) {
    Expected<std::string, std::string> args = invoke_arguments(body);
    if (!args) {
        if (args.error().find(" at line ") == std::string::npos)
            finding("a refused body does not say where");
        return;
    }
    if (body.empty()) {
        if (*args != "{}")
            finding("an empty body is not an empty object");
        return;
    }
    if (!nlohmann::json::accept(*args))
        finding("an accepted body is not JSON");
    std::string_view kept = *args;
    std::size_t at = body.find(kept);
    if (at == std::string_view::npos)
        finding("the arguments are not the body's text");
    for (std::size_t i = 0; i < at; ++i) {
        if (!blank(body[i]))
            finding("the arguments lost more than white space before them");
    }
    for (std::size_t i = at + kept.size(); i < body.size(); ++i) {
        if (!blank(body[i]))
            finding("the arguments lost more than white space after them");
    }
}

// The connection's bytes in, the answers out (dropped).
class MemoryStream final : public httplib::Stream {
  public:
    explicit MemoryStream(std::string_view input) : input_(input) {}

    bool is_readable() const override { return at_ < input_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        std::size_t n = std::min(size, input_.size() - at_);
        std::memcpy(ptr, input_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "100.90.1.2";
        port = 50000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "100.101.102.103";
        port = 7247;
    }
    socket_t socket() const override { return -1; }

  private:
    std::string_view input_;
    std::size_t at_ = 0;
};

struct RequestState {
    bool head_read = false;
    bool refused = false;
    std::optional<BodyFraming> framing;
    bool handled = false;
};

class FuzzServer final : public httplib::Server {
  public:
    FuzzServer() {
        set_payload_max_length(kBodyLimit);
        set_pre_routing_handler([this](const httplib::Request&, httplib::Response& response) {
            if (!state_.refused)
                return HandlerResponse::Unhandled;
            response.status = 400;
            return HandlerResponse::Handled;
        });
        set_expect_100_continue_handler(
            [this](const httplib::Request&, httplib::Response& response) {
                if (!state_.refused)
                    return 100;
                response.status = 400;
                return 400;
            });
        Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            handled();
            response.status = 200;
        });
        auto with_body = [this](const httplib::Request&, httplib::Response& response,
                                const httplib::ContentReader& reader) {
            handled();
            std::string body;
            bool too_long = false;
            bool read = reader([&](const char* data, std::size_t length) {
                if (body.size() + length > kBodyLimit) {
                    too_long = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (read && !too_long && response.status != 413 && state_.framing &&
                state_.framing->kind == BodyFraming::Kind::length &&
                body.size() != state_.framing->length)
                finding("a body read by its length has another length");
            if (read && !too_long)
                check_arguments(body);
            response.status = 200;
        };
        Post(".*", with_body);
        Put(".*", with_body);
        Patch(".*", with_body);
        Delete(".*", with_body);
    }

    void serve(std::string_view input) {
        MemoryStream stream(input);
        for (std::size_t count = 0; count < kMaxRequests; ++count) {
            state_ = RequestState{};
            bool closed = false;
            bool ok = process_request(stream, false, closed, [this](httplib::Request& request) {
                state_.head_read = true;
                settle(request);
            });
            if (state_.refused && state_.handled)
                finding("a request with refused framing reached a handler");
            if (!ok || closed || state_.refused || !state_.head_read || !stream.is_readable())
                break;
        }
    }

  private:
    void handled() { state_.handled = true; }

    void settle(httplib::Request& request) {
        Expected<void, std::string> settled = settle_body_framing(request);
        std::size_t lengths = request.get_header_value_count("Content-Length");
        std::size_t codings = request.get_header_value_count("Transfer-Encoding");
        if (!settled) {
            state_.refused = true;
            if (lengths + codings != 0)
                finding("a refused request keeps a framing header");
            if (request.get_header_value("Connection") != "close")
                finding("a refused request does not close its connection");
            return;
        }
        if (lengths + codings != 1)
            finding("an accepted request has not exactly one framing header");
        if (codings == 1) {
            if (request.get_header_value("Transfer-Encoding") != "chunked")
                finding("the coding is not written as chunked");
            state_.framing = BodyFraming{BodyFraming::Kind::chunked, 0};
        } else {
            state_.framing = BodyFraming{
                BodyFraming::Kind::length,
                std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10)};
        }
    }

    RequestState state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_arguments(input);
    static FuzzServer server;
    server.serve(input);
    return 0;
}
