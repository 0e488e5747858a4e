#include "praxle/test_support/recording_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace praxle::test_support {

RecordingProxy::RecordingProxy()
    : server_([this](RawTcpServer::Connection& connection) { serve(connection); }) {}

std::vector<std::string> RecordingProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void RecordingProxy::serve(RawTcpServer::Connection& connection) {
    std::string request = connection.read_request();
    std::string line = request.substr(0, request.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        targets_.push_back(line);
    }
    constexpr std::string_view kPrefix = "http://127.";
    std::size_t at = line.find(' ');
    std::size_t last = line.rfind(' ');
    std::string target =
        at == std::string::npos || last <= at ? std::string() : line.substr(at + 1, last - at - 1);
    if (!target.starts_with(kPrefix)) {
        connection.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string rest = target.substr(7);
    std::string host_port = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(host_port.size());
    std::size_t colon = host_port.find(':');
    std::string host = host_port.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::stoi(host_port.substr(colon + 1));
    std::string forwarded =
        line.substr(0, at + 1) + path + line.substr(last) + request.substr(request.find("\r\n"));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    ::send(fd, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // An upstream that never answers holds this connection only until the proxy stops.
    for (ssize_t n; connection.wait_readable(fd) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    connection.send(answer);
}

}  // namespace praxle::test_support
