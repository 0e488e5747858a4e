#include "praxle/providers/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

#include "praxle/base/fatal.hpp"
#include "praxle/base/text.hpp"

namespace praxle::providers {

namespace {

// Body bytes held for the reader before libcurl is asked to pause the transfer.
constexpr std::size_t kPendingBodyPauseBytes = 1 << 20;
// A large first piece starts a fresh pending buffer with this much room, so that a fast stream's
// buffer does not grow by small steps; small pieces of a slow stream are kept as they come.
constexpr std::size_t kLargePieceBytes = 4 * 1024;
constexpr std::size_t kPendingStartBytes = 64 * 1024;
// Idle multi handles (each with its connection cache) kept for reuse.
constexpr std::size_t kIdleMultiHandles = 8;
// Longest single poll when a wait has no deadline.
constexpr std::chrono::milliseconds kLongestPoll{60'000};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            fatal("HTTP client configuration is valid");
        }
    });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim_http_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

void remove_all(std::string& text, std::string_view what) {
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

int poll_timeout_ms(Deadline deadline) {
    if (deadline == kNoDeadline)
        return static_cast<int>(kLongestPoll.count());
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count(), kLongestPoll.count()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool of multi handles

struct HttpClient::Pool {
    HttpSettings settings;
    std::mutex mutex;
    std::vector<CURLM*> idle;

    ~Pool() {
        for (CURLM* multi : idle)
            curl_multi_cleanup(multi);
    }

    CURLM* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        CURLM* multi = curl_multi_init();
        if (multi == nullptr)
            fatal("HTTP client configuration is valid");
        return multi;
    }

    void give_back(CURLM* multi) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kIdleMultiHandles) {
                idle.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }
};

HttpClient::HttpClient(HttpSettings settings) : pool_(std::make_shared<Pool>()) {
    global_init();
    pool_->settings = std::move(settings);
}

const HttpSettings& HttpClient::settings() const {
    return pool_->settings;
}

// ---------------------------------------------------------------------------------------------
// One easy handle with what it has received

namespace {

struct Easy {
    CURL* handle = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string url;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};

    bool head_done = false;
    long status = 0;
    std::vector<HttpHeader> headers;

    // Streaming mode: bytes not yet handed out; whole-body mode: the body so far.
    std::string pending;
    // Streaming mode: the room of a chunk the reader handed back, for the next bytes.
    std::string spare;
    bool whole_body = false;
    std::size_t max_body = 0;
    bool too_large = false;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;

    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (handle != nullptr)
            curl_easy_cleanup(handle);
        if (header_list != nullptr)
            curl_slist_free_all(header_list);
        if (resolve_list != nullptr)
            curl_slist_free_all(resolve_list);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Easy*>(user);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) answer came before, or this is the first.
            self->headers.clear();
            return line.size();
        }
        std::string_view bare = trim_http_blanks(line);
        if (bare.empty()) {
            long code = 0;
            curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                self->status = code;
                self->head_done = true;
            }
            return line.size();
        }
        std::size_t colon = bare.find(':');
        if (colon != std::string_view::npos) {
            self->headers.push_back({std::string(trim_http_blanks(bare.substr(0, colon))),
                                     std::string(trim_http_blanks(bare.substr(colon + 1)))});
        }
        return line.size();
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Easy*>(user);
        std::size_t n = size * count;
        if (self->whole_body) {
            if (self->pending.size() + n > self->max_body) {
                self->too_large = true;
                return 0;  // ends the transfer with a write error
            }
            self->pending.append(data, n);
            return n;
        }
        if (self->pending.size() >= kPendingBodyPauseBytes) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->pending.empty() && n >= kLargePieceBytes)
            self->pending.reserve(std::max(n, kPendingStartBytes));
        self->pending.append(data, n);
        return n;
    }

    void configure(const HttpSettings& settings, HttpRequest request) {
        handle = curl_easy_init();
        if (handle == nullptr)
            fatal("HTTP client configuration is valid");
        url = std::move(request.url);
        body = std::move(request.body);

        bool ok = true;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, errbuf);
        set(CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
        if (!settings.environment_proxies) {
            set(CURLOPT_PROXY, "");
            set(CURLOPT_NOPROXY, "*");
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive_idle.count()));
        if (!settings.user_agent.empty())
            set(CURLOPT_USERAGENT, settings.user_agent.c_str());
        if (request.time_limit) {
            set(CURLOPT_TIMEOUT_MS,
                static_cast<long>(std::max<long long>(1, request.time_limit->count())));
        }
        set(CURLOPT_HEADERFUNCTION, &Easy::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Easy::on_body);
        set(CURLOPT_WRITEDATA, this);

        if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            set(CURLOPT_POST, 1L);
        } else {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.method != "GET" || !body.empty()) {
            set(CURLOPT_POSTFIELDS, body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        // A large body would otherwise wait for a "100 Continue" that many servers never send.
        header_list = curl_slist_append(header_list, "Expect:");
        for (const HttpHeader& h : request.headers) {
            std::string line = h.name + ": " + h.value;
            header_list = curl_slist_append(header_list, line.c_str());
        }
        set(CURLOPT_HTTPHEADER, header_list);
        for (const ResolveOverride& pin : settings.resolve) {
            bool v6 = pin.address.find(':') != std::string::npos;
            std::string entry = ascii_lower(pin.host) + ":" + std::to_string(pin.port) + ":" +
                                (v6 ? "[" + pin.address + "]" : pin.address);
            curl_slist* grown = curl_slist_append(resolve_list, entry.c_str());
            if (grown == nullptr)
                fatal("HTTP client configuration is valid");
            resolve_list = grown;
        }
        if (resolve_list != nullptr)
            set(CURLOPT_RESOLVE, resolve_list);
        if (!ok || header_list == nullptr)
            fatal("HTTP client configuration is valid");
    }

    // Hands out what the reader has not had yet and lets a paused transfer go on.
    std::string take_pending() {
        std::string out;
        out.swap(pending);
        pending.swap(spare);
        if (paused) {
            paused = false;
            curl_easy_pause(handle, CURLPAUSE_CONT);
        }
        return out;
    }

    TransportError error() const {
        TransportError e;
        if (result == CURLE_OPERATION_TIMEDOUT) {
            e.kind = TransportError::Kind::timeout;
        } else if (result == CURLE_BAD_CONTENT_ENCODING || result == CURLE_WEIRD_SERVER_REPLY ||
                   result == CURLE_UNSUPPORTED_PROTOCOL) {
            // Requests are only ever http or https, so an unsupported protocol is an answer
            // that is not HTTP ("Received HTTP/0.9 when not allowed").
            e.kind = TransportError::Kind::bad_response;
        } else {
            e.kind = TransportError::Kind::failed;
        }
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // The request URL is never part of an error text.
        remove_all(text, " (" + url + ")");
        remove_all(text, url);
        long os_errno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0) {
            std::string cause = std::strerror(static_cast<int>(os_errno));
            if (text.find(cause) == std::string::npos) {
                text += ": " + cause + " (os error " + std::to_string(os_errno) + ")";
            }
        }
        e.description = std::move(text);
        return e;
    }
};

// Runs libcurl's work for a multi handle and records finished transfers.
void perform(CURLM* multi) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        Easy* easy = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &easy);
        if (easy != nullptr) {
            easy->done = true;
            easy->result = msg->data.result;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpTransfer

struct HttpTransfer::State {
    std::shared_ptr<HttpClient::Pool> pool;
    CURLM* multi = nullptr;
    Easy easy;
    bool added = false;
    std::optional<TransportError> failure;
    CancellationToken token;
    CancelRegistration wake_on_cancel;

    ~State() {
        wake_on_cancel.reset();
        if (added)
            curl_multi_remove_handle(multi, easy.handle);
        if (multi != nullptr)
            pool->give_back(multi);
    }

    void start() {
        if (added)
            return;
        curl_multi_add_handle(multi, easy.handle);
        added = true;
    }

    // The loop of every wait: the token first, then the condition, then the deadline, then
    // libcurl's work and a poll that the token's cancel callback interrupts.
    template <typename Ready>
    Wait drive(Deadline deadline, Ready ready) {
        for (;;) {
            if (token.is_cancelled())
                return Wait::cancelled;
            if (added && ready())
                return Wait::ready;
            if (deadline_passed(deadline))
                return Wait::deadline;
            start();
            perform(multi);
            if (ready())
                continue;
            curl_multi_poll(multi, nullptr, 0, poll_timeout_ms(deadline), nullptr);
        }
    }
};

HttpTransfer::HttpTransfer(const HttpClient& client, HttpRequest request, CancellationToken token)
    : state_(std::make_unique<State>()) {
    state_->pool = client.pool_;
    state_->multi = client.pool_->take();
    state_->easy.configure(client.pool_->settings, std::move(request));
    curl_easy_setopt(state_->easy.handle, CURLOPT_PRIVATE, &state_->easy);
    state_->token = std::move(token);
    CURLM* multi = state_->multi;
    state_->wake_on_cancel = state_->token.on_cancel([multi] { curl_multi_wakeup(multi); });
}

HttpTransfer::~HttpTransfer() = default;

HttpTransfer::Wait HttpTransfer::wait_head(Deadline deadline) {
    Easy& easy = state_->easy;
    Wait w = state_->drive(deadline, [&] { return easy.head_done || easy.done; });
    if (w == Wait::ready && !easy.head_done)
        state_->failure = easy.error();
    return w;
}

int HttpTransfer::status() const {
    return static_cast<int>(state_->easy.status);
}
const std::vector<HttpHeader>& HttpTransfer::headers() const {
    return state_->easy.headers;
}

std::optional<std::string> HttpTransfer::header(std::string_view name) const {
    for (const HttpHeader& h : state_->easy.headers) {
        if (ascii_iequal(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

const std::optional<TransportError>& HttpTransfer::failure() const {
    return state_->failure;
}

void HttpTransfer::give_back(std::string bytes) {
    std::string& spare = state_->easy.spare;
    if (bytes.capacity() > spare.capacity()) {
        bytes.clear();
        spare.swap(bytes);
    }
}

HttpTransfer::Chunk HttpTransfer::next_chunk(Deadline deadline) {
    Easy& easy = state_->easy;
    Chunk chunk;
    Wait w = state_->drive(deadline, [&] { return !easy.pending.empty() || easy.done; });
    switch (w) {
        case Wait::cancelled:
            chunk.kind = Chunk::Kind::cancelled;
            return chunk;
        case Wait::deadline:
            chunk.kind = Chunk::Kind::deadline;
            return chunk;
        case Wait::ready:
            break;
    }
    if (!easy.pending.empty()) {
        chunk.kind = Chunk::Kind::data;
        chunk.bytes = easy.take_pending();
    } else if (easy.result == CURLE_OK) {
        chunk.kind = Chunk::Kind::end;
    } else {
        chunk.kind = Chunk::Kind::error;
        chunk.error = easy.error();
    }
    return chunk;
}

// ---------------------------------------------------------------------------------------------
// HttpBatch

struct HttpBatch::State {
    std::shared_ptr<HttpClient::Pool> pool;
    CURLM* multi = nullptr;
    std::size_t max_in_flight = 1;
    std::size_t max_body = 0;
    // Transfers in flight, each with its request's position.
    std::deque<std::pair<std::size_t, std::unique_ptr<Easy>>> running;
    CancellationToken token;
    CancelRegistration wake_on_cancel;

    void drop_running() {
        for (auto& [index, easy] : running)
            curl_multi_remove_handle(multi, easy->handle);
        running.clear();
    }

    ~State() {
        wake_on_cancel.reset();
        drop_running();
        if (multi != nullptr)
            pool->give_back(multi);
    }
};

HttpBatch::HttpBatch(const HttpClient& client, std::size_t max_in_flight,
                     std::size_t max_body_bytes, CancellationToken token)
    : state_(std::make_unique<State>()) {
    state_->pool = client.pool_;
    state_->multi = client.pool_->take();
    state_->max_in_flight = std::max<std::size_t>(1, max_in_flight);
    state_->max_body = max_body_bytes;
    state_->token = std::move(token);
    CURLM* multi = state_->multi;
    state_->wake_on_cancel = state_->token.on_cancel([multi] { curl_multi_wakeup(multi); });
}

HttpBatch::~HttpBatch() = default;

bool HttpBatch::run(std::vector<HttpRequest> requests, Deadline deadline,
                    const std::function<void(Outcome)>& on_outcome) {
    State& s = *state_;
    const HttpSettings& settings = s.pool->settings;
    std::size_t next = 0;
    for (;;) {
        if (s.token.is_cancelled() || deadline_passed(deadline)) {
            s.drop_running();
            return false;
        }
        while (s.running.size() < s.max_in_flight && next < requests.size()) {
            auto easy = std::make_unique<Easy>();
            easy->whole_body = true;
            easy->max_body = s.max_body;
            easy->configure(settings, std::move(requests[next]));
            curl_easy_setopt(easy->handle, CURLOPT_PRIVATE, easy.get());
            curl_multi_add_handle(s.multi, easy->handle);
            s.running.emplace_back(next, std::move(easy));
            ++next;
        }
        if (s.running.empty())
            return true;
        perform(s.multi);
        bool any_done = false;
        for (auto it = s.running.begin(); it != s.running.end();) {
            Easy& easy = *it->second;
            if (!easy.done) {
                ++it;
                continue;
            }
            Outcome outcome;
            outcome.index = it->first;
            if (easy.result == CURLE_OK) {
                outcome.status = static_cast<int>(easy.status);
                outcome.body = std::move(easy.pending);
            } else if (easy.too_large) {
                outcome.too_large = true;
            } else {
                outcome.failure = easy.error();
            }
            curl_multi_remove_handle(s.multi, easy.handle);
            it = s.running.erase(it);
            any_done = true;
            on_outcome(std::move(outcome));
        }
        if (any_done)
            continue;
        curl_multi_poll(s.multi, nullptr, 0, poll_timeout_ms(deadline), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '*' || c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            append_hex_byte(out, c, HexCase::Upper);
        }
    }
    return out;
}

}  // namespace praxle::providers
