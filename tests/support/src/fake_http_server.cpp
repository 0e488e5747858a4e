#include "praxle/test_support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <httplib.h>

namespace praxle::test_support {

namespace {

// Enough threads for every stalled connection a test holds at once.
constexpr std::size_t kServerThreads = 32;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii_iequal(key, name))
            return value;
    }
    return std::nullopt;
}

nlohmann::json RecordedRequest::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Gate::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_ || stopping_; });
    return open_ && !stopping_;
}

// ---------------------------------------------------------------------------------------------

Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.steps.push_back({Step::Kind::send, std::move(body), nullptr, {}, {}});
    return r;
}

Reply Reply::json_value(const nlohmann::json& value, int status) {
    return json(value.dump(), status);
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r = json(std::move(body), status);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::pieces(std::vector<std::string> parts, std::string content_type) {
    Reply r;
    r.content_type = std::move(content_type);
    r.chunked = true;
    for (auto& part : parts)
        r.steps.push_back({Step::Kind::send, std::move(part), nullptr, {}, {}});
    return r;
}

Reply Reply::split(std::string_view body, std::size_t size, std::string content_type) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < body.size(); at += size) {
        parts.emplace_back(body.substr(at, size));
    }
    return pieces(std::move(parts), std::move(content_type));
}

Reply Reply::silent() {
    Reply r;
    r.never_answer = true;
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r = text("moved", status);
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply& Reply::send(std::string bytes) {
    steps.push_back({Step::Kind::send, std::move(bytes), nullptr, {}, {}});
    return *this;
}

Reply& Reply::send_built(std::function<std::string()> build) {
    steps.push_back({Step::Kind::build, {}, nullptr, {}, std::move(build)});
    return *this;
}

Reply& Reply::wait(GatePtr gate) {
    steps.push_back({Step::Kind::wait, {}, std::move(gate), {}, {}});
    return *this;
}

Reply& Reply::drop() {
    steps.push_back({Step::Kind::drop, {}, nullptr, {}, {}});
    return *this;
}

Reply& Reply::hang() {
    steps.push_back({Step::Kind::hang, {}, nullptr, {}, {}});
    return *this;
}

Reply& Reply::pause(std::chrono::milliseconds length) {
    steps.push_back({Step::Kind::pause, {}, nullptr, length, {}});
    return *this;
}

Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::hold(GatePtr gate) {
    hold_head = std::move(gate);
    return *this;
}

// ---------------------------------------------------------------------------------------------

FakeHttpServer::FakeHttpServer(BindAddress bind)
    : server_(std::make_unique<httplib::Server>()), address_(std::move(bind.address)) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // One request per connection, answered with "Connection: close": a client never reuses a
    // connection the server is about to close, and stopping never waits for a pooled one. (A zero
    // keep-alive time would also drop a fresh connection whose request is slow to arrive.)
    if (bind.keep_alive) {
        server_->set_keep_alive_max_count(100);
        server_->set_keep_alive_timeout(1);
    } else {
        server_->set_keep_alive_max_count(1);
        server_->set_keep_alive_timeout(5);
    }
    // Catch-all routes (not a pre-routing handler, which runs before the body has been read).
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        if (auto q = req.target.find('?'); q != std::string::npos) {
            recorded.query = req.target.substr(q + 1);
        }
        for (const auto& [key, value] : req.headers) {
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
                key == "LOCAL_PORT") {
                continue;
            }
            recorded.headers.emplace_back(key, value);
        }
        recorded.body = req.body;
        std::string path = recorded.path;
        {
            std::lock_guard lock(mutex_);
            client_ports_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
            requests_.push_back(recorded);
            std::size_t now = ++in_flight_[path];
            auto& most = max_in_flight_[path];
            most = std::max(most, now);
        }
        changed_.notify_all();
        auto finish = [this, path] {
            {
                std::lock_guard lock(mutex_);
                --in_flight_[path];
            }
            changed_.notify_all();
        };

        Reply reply = answer(recorded);
        if (reply.never_answer) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_; });
            lock.unlock();
            finish();
            res.status = 503;
            return;
        }
        if (reply.hold_head && !wait_gate(*reply.hold_head)) {
            finish();
            res.status = 503;
            return;
        }
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        // A Content-Length counts every byte, so they are all built first.
        if (!reply.chunked) {
            for (auto& s : reply.steps) {
                if (s.kind == Reply::Step::Kind::build) {
                    s.bytes = s.build();
                    s.kind = Reply::Step::Kind::send;
                }
            }
        }

        bool plain = !reply.chunked &&
                     std::all_of(reply.steps.begin(), reply.steps.end(), [](const Reply::Step& s) {
                         return s.kind == Reply::Step::Kind::send;
                     });
        if (plain) {
            std::string body;
            for (const auto& s : reply.steps)
                body += s.bytes;
            res.set_content(body, reply.content_type);
            finish();
            return;
        }

        auto steps = std::make_shared<std::vector<Reply::Step>>(std::move(reply.steps));
        auto next = std::make_shared<std::size_t>(0);
        bool chunked = reply.chunked;
        auto run = [this, steps, next, chunked](httplib::DataSink& sink) -> bool {
            for (; *next < steps->size(); ++*next) {
                const Reply::Step& step = (*steps)[*next];
                switch (step.kind) {
                    case Reply::Step::Kind::send:
                        if (!step.bytes.empty() &&
                            !sink.write(step.bytes.data(), step.bytes.size())) {
                            return false;
                        }
                        break;
                    case Reply::Step::Kind::build: {
                        const std::string bytes = step.build();
                        if (!bytes.empty() && !sink.write(bytes.data(), bytes.size()))
                            return false;
                        break;
                    }
                    case Reply::Step::Kind::wait:
                        if (!wait_gate(*step.gate))
                            return false;
                        break;
                    case Reply::Step::Kind::drop:
                        return false;
                    case Reply::Step::Kind::hang: {
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [&] { return stopping_; });
                        return false;
                    }
                    case Reply::Step::Kind::pause: {
                        std::unique_lock lock(mutex_);
                        if (changed_.wait_for(lock, step.pause, [&] { return stopping_; }))
                            return false;
                        break;
                    }
                }
            }
            if (chunked)
                sink.done();
            return true;
        };
        auto release = [finish](bool) { finish(); };
        if (chunked) {
            res.set_chunked_content_provider(
                reply.content_type,
                [run](std::size_t, httplib::DataSink& sink) { return run(sink); }, release);
        } else {
            std::size_t length = 0;
            for (const auto& s : *steps)
                length += s.bytes.size();
            res.set_content_provider(
                length, reply.content_type,
                [run](std::size_t, std::size_t, httplib::DataSink& sink) { return run(sink); },
                release);
        }
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);

    if (bind.port == 0) {
        port_ = server_->bind_to_any_port(address_);
    } else if (server_->bind_to_port(address_, bind.port)) {
        port_ = bind.port;
    }
    if (port_ <= 0)
        throw std::runtime_error("the fake server could not bind " + address_ + " port " +
                                 std::to_string(bind.port));
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listen_returned_ = true;
    });
    // httplib's stop() does nothing until the listening loop runs, so a server stopped right
    // after it was made would wait in accept() for ever.
    while (!server_->is_running() && !listen_returned_)
        std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
    stop();
}

std::string FakeHttpServer::url(std::string_view path) const {
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    Route& route = routes_[{std::move(method), std::move(path)}];
    route.handler = std::move(handler);
    route.scripted.clear();
    route.next = 0;
}

void FakeHttpServer::script(std::string method, std::string path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    Route& route = routes_[{std::move(method), std::move(path)}];
    route.handler = nullptr;
    route.scripted = std::move(replies);
    route.next = 0;
}

GatePtr FakeHttpServer::gate() {
    auto g = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    if (stopping_)
        g->stopping_ = true;
    gates_.push_back(g);
    return g;
}

Reply FakeHttpServer::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find({request.method, request.path});
        if (it == routes_.end())
            return Reply::json(R"({"error":"not found"})", 404);
        Route& route = it->second;
        if (!route.handler) {
            if (route.scripted.empty())
                return Reply::json(R"({"error":"not found"})", 404);
            std::size_t at = std::min(route.next, route.scripted.size() - 1);
            ++route.next;
            return route.scripted[at];
        }
        handler = route.handler;
    }
    return handler(request);
}

bool FakeHttpServer::wait_gate(const Gate& gate) const {
    return gate.wait();
}

bool FakeHttpServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return client_ports_.size();
}

std::size_t FakeHttpServer::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const RecordedRequest& r) { return r.path == path; }));
}

bool FakeHttpServer::wait_for_requests(std::string_view path, std::size_t n,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(requests_.begin(), requests_.end(),
                                 [&](const RecordedRequest& r) { return r.path == path; })) >= n;
    });
}

std::size_t FakeHttpServer::in_flight(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(path);
    return it == in_flight_.end() ? 0 : it->second;
}

bool FakeHttpServer::wait_for_in_flight(std::string_view path, std::size_t n,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto it = in_flight_.find(path);
        return it != in_flight_.end() && it->second >= n;
    });
}

std::size_t FakeHttpServer::max_in_flight(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = max_in_flight_.find(path);
    return it == max_in_flight_.end() ? 0 : it->second;
}

void FakeHttpServer::stop() {
    std::vector<GatePtr> gates;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
        gates = gates_;
    }
    changed_.notify_all();
    for (const auto& g : gates) {
        {
            std::lock_guard lock(g->mutex_);
            g->stopping_ = true;
        }
        g->cv_.notify_all();
    }
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

// ---------------------------------------------------------------------------------------------
// RawTcpServer

RawTcpServer::RawTcpServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        // As many waiting connections as the system takes: a probe opens dozens at once, and on
        // a busy machine the accepting thread may not keep up; a connection turned away is
        // tried again only after a second, longer than a probe waits.
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the raw fake server could not listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawTcpServer::~RawTcpServer() {
    stop();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string RawTcpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t RawTcpServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void RawTcpServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        ++accepted_;
        connections_.emplace_back([this, fd] {
            Connection c(fd, *this);
            script_(c);
            if (c.fd_ >= 0)
                ::close(c.fd_);
        });
    }
}

void RawTcpServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    stopped_cv_.notify_all();
    char byte = 1;
    (void)!::write(wake_pipe_[1], &byte, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& t : threads)
        t.join();
}

std::string RawTcpServer::Connection::read_request() {
    std::string data;
    std::size_t body_needed = std::string::npos;
    std::size_t head_end = std::string::npos;
    char buf[4096];
    for (;;) {
        if (head_end != std::string::npos && data.size() >= head_end + body_needed)
            return data;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {owner_.wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return data;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return data;
        data.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
            std::size_t at = data.find("\r\n\r\n");
            if (at == std::string::npos)
                continue;
            head_end = at + 4;
            body_needed = 0;
            std::string head = data.substr(0, head_end);
            for (std::size_t p = 0; p < head.size();) {
                std::size_t eol = head.find("\r\n", p);
                std::string_view line(head.data() + p, eol - p);
                if (std::size_t colon = line.find(':');
                    colon != std::string_view::npos &&
                    ascii_iequal(line.substr(0, colon), "content-length")) {
                    body_needed =
                        std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
                }
                p = eol + 2;
            }
        }
    }
}

bool RawTcpServer::Connection::wait_readable(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {owner_.wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0)
            return false;
        if (fds[0].revents != 0)
            return true;
    }
}

void RawTcpServer::Connection::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawTcpServer::Connection::reset() {
    if (fd_ < 0)
        return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

void RawTcpServer::Connection::hang() {
    std::unique_lock lock(owner_.mutex_);
    owner_.stopped_cv_.wait(lock, [&] { return owner_.stopping_; });
}

}  // namespace praxle::test_support
