#pragma once
// A raw HTTP/1.1 client over loopback for the remote-access tests: it connects from a chosen
// source address (the server tells peers apart by address), writes exactly the bytes it is
// given, and reads answers as they come, chunk by chunk for event streams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "praxle/test_support/hang_bound.hpp"

namespace praxle::desktop::testing {

struct RawAnswer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

class RawClient {
  public:
    RawClient(const char* source, const char* server, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, server, &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return bound_ && connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // True when the server closed (or reset) the connection without sending a byte.
    bool closed_without_a_byte(std::chrono::milliseconds limit = test_support::kHangBound) {
        if (!fill(limit))
            return buffer_.empty();
        return false;
    }

    // True while the server has neither sent anything more nor closed the connection.
    bool open_now() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // True when the server closes the connection (after what was read so far).
    bool closed_within(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            buffer_.clear();
            if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())))
                return !timed_out_;
        }
        return false;
    }

    // One whole answer; a chunked body is read to its end unless `head_only`.
    std::optional<RawAnswer> read_answer(
        bool head_request = false, std::chrono::milliseconds limit = test_support::kHangBound) {
        RawAnswer answer;
        if (!read_head(answer, limit))
            return std::nullopt;
        if (head_request)
            return answer;
        if (answer.header("transfer-encoding") == "chunked") {
            while (auto chunk = read_chunk(limit)) {
                if (chunk->empty())
                    return answer;
                answer.body += *chunk;
            }
            return std::nullopt;
        }
        std::size_t length = std::stoul(answer.header("content-length").value_or("0"));
        while (buffer_.size() < length) {
            if (!fill(limit))
                return std::nullopt;
        }
        answer.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return answer;
    }

    // The status line and headers only (an event stream's answer).
    bool read_head(RawAnswer& answer, std::chrono::milliseconds limit = test_support::kHangBound) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(limit))
                return false;
        }
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        answer.status = std::stoi(status_line.substr(9, 3));
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            if (next == std::string::npos)
                next = head.size();
            std::string line = head.substr(at, next - at);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            answer.headers.emplace(name, value);
            at = next + 2;
        }
        return true;
    }

    // The next chunk's payload ("" for the last chunk), none when the connection ended first.
    std::optional<std::string> read_chunk(
        std::chrono::milliseconds limit = test_support::kHangBound) {
        std::size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill(limit))
                return std::nullopt;
        }
        std::size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
        while (buffer_.size() < line_end + 2 + size + 2) {
            if (!fill(limit))
                return std::nullopt;
        }
        std::string payload = buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        return payload;
    }

  private:
    // Reads more; false on end of stream, reset or time-out.
    bool fill(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        timed_out_ = false;
        int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (ready <= 0) {
            timed_out_ = ready == 0;
            return false;
        }
        char data[65536];
        ssize_t got = ::recv(fd_, data, sizeof data, 0);
        if (got <= 0)
            return false;
        buffer_.append(data, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool bound_ = false;
    bool connected_ = false;
    bool timed_out_ = false;
    std::string buffer_;
};

}  // namespace praxle::desktop::testing
