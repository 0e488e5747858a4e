#include "remote/remote_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/events.hpp"
#include "core/tests/packed_table.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "praxle/test_support/wait.hpp"
#include "remote/tests/remote_client.hpp"

namespace praxle::desktop {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswer;
using testing::RawClient;

constexpr std::uint64_t kOwnUser = 4242;
constexpr const char* kServer = "127.0.0.2";
constexpr const char* kOwnDevice = "127.0.0.1";
constexpr const char* kOtherUser = "127.0.0.3";
constexpr const char* kDnsName = "workstation.tail1234.ts.net";

std::string whois_answer(std::uint64_t user, std::string_view tags = "") {
    std::string node = fmt::format(
        R"("Node":{{"ID":7,"StableID":"nDEV","Name":"laptop.tail1234.ts.net.","User":{},)"
        R"("Addresses":["100.90.1.2/32"],"Online":true{}}})",
        user, tags.empty() ? std::string() : fmt::format(R"(,"Tags":{})", tags));
    return fmt::format(R"({{{},"UserProfile":{{"ID":{},"LoginName":"user@example.com",)"
                       R"("DisplayName":"User","ProfilePicURL":""}},"CapMap":{{}}}})",
                       node, user);
}

std::string status_document(const char* address, bool magic_dns) {
    return fmt::format(R"({{"Version":"1.76.6","BackendState":"Running",
 "Self":{{"ID":"nSELF","HostName":"workstation","DNSName":"{}.","TailscaleIPs":["{}"],
          "UserID":{},"Online":true}},
 "CurrentTailnet":{{"Name":"user@example.com","MagicDNSSuffix":"tail1234.ts.net",
                    "MagicDNSEnabled":{}}},"Peer":{{}}}})",
                       kDnsName, address, kOwnUser, magic_dns ? "true" : "false");
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, kServer, &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

const std::string kPage = "<!doctype html><html><body><div id=\"root\"></div></body></html>";
const std::string kMainScript = "console.log('main');";

std::map<std::string, std::string> front_end() {
    return {{"index.html", kPage},
            {"assets/index-AAAA1111.js", kMainScript},
            {"assets/index-CCCC3333.css", "body { margin: 0 }"},
            {"assets/logo-DDDD4444.png", std::string("\x89PNG\r\n\x1a\n", 8) + "image"}};
}

// The window's side: every call is recorded and answered by `answer`, on the calling thread.
class RemoteShell final : public ShellServices, public EventSink {
  public:
    bool window = true;
    std::optional<std::string> post_failure;
    std::function<void(CommandCall&)> answer = [](CommandCall& call) {
        call.responder.answer(
            fmt::format(R"({{"name":"{}","args":{}}})", call.name, call.args_json));
    };

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool post_to_ui(Job job) override {
        job();
        return true;
    }
    void show_message(MessageDialog, std::function<void(DialogAnswer)> on_closed) override {
        on_closed(DialogAnswer::ok);
    }
    void pick_folder(std::string, std::function<void(FolderChoice)>) override {}
    Expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
    Expected<void, std::string> reveal_in_folder(const std::filesystem::path&) override {
        return {};
    }
    Expected<void, std::string> open_url(const std::string&) override { return {}; }
    bool has_main_window() override { return window; }
    Expected<void, std::string> unminimize_main_window() override { return {}; }
    Expected<void, std::string> show_main_window() override { return {}; }
    Expected<void, std::string> focus_main_window() override { return {}; }
    Expected<void, std::string> hide_main_window() override { return {}; }
    Expected<void, std::string> navigate_main_window(const std::string&) override { return {}; }
    Expected<void, std::string> invoke_as_page(CommandCall call) override {
        if (post_failure)
            return unexpected(*post_failure);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call.name + " " + call.args_json);
        }
        answer(call);
        return {};
    }
    void exit(int) override {}
    void emit_app(AppEvent) override {}
    void emit(std::string_view, std::string) override {}

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class RemoteServerTest : public ::testing::Test {
  protected:
    RemoteServerTest() {
        env_.set("FAKE_TAILSCALE_STATUS", (dir_ / "status.json").string());
        env_.set("FAKE_TAILSCALE_WHOIS", (dir_ / "whois.txt").string());
        env_.set("FAKE_TAILSCALE_LOG", (dir_ / "runs.log").string());
        env_.unset("FAKE_TAILSCALE_MODE");
        write_status(kServer, true);
        set_whois({{kOwnDevice, whois_answer(kOwnUser)},
                   {kServer, whois_answer(kOwnUser)},
                   {kOtherUser, whois_answer(777)}});
        RemoteServerOptions& options = remote_->server_options;
        options.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
        options.assets = &assets_.table();
        options.clock = &clock_;
        options.extra_admitted = [this](const platform::IpAddress& address) {
            return range_.contains(address);
        };
        options.identity_interval = 200ms;
        options.identity_drain = 2s;
        options.keep_alive = 300ms;
        options.recheck = 400ms;
        manage_remote(app_, remote_);
    }
    ~RemoteServerTest() override {
        apply_remote_access(app_, port_, false);
        executor_.shutdown();
    }

    void write_status(const char* address, bool magic_dns) {
        test_support::write_file(dir_ / "status.json", status_document(address, magic_dns));
    }
    void set_whois(const std::map<std::string, std::string>& table) {
        std::string text;
        for (const auto& [address, answer] : table)
            text += address + " " + answer + "\n";
        test_support::write_file(dir_ / "whois.txt", text);
    }
    // The tool's runs so far, one line each.
    std::vector<std::string> runs() const {
        std::ifstream in(dir_ / "runs.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::size_t whois_runs(const std::string& address) const {
        std::size_t n = 0;
        for (const std::string& line : runs())
            n += line.starts_with("whois --json " + address + " ") ? 1u : 0u;
        return n;
    }

    std::string url() const { return fmt::format("http://{}:{}", kDnsName, port_); }
    std::string host() const { return fmt::format("{}:{}", kServer, port_); }

    void start() {
        apply_remote_access(app_, port_, true);
        ASSERT_TRUE(test_support::wait_until("the remote server to listen", [&] {
            return remote_->status().url.has_value();
        })) << remote_->status().error.value_or("");
    }

    std::unique_ptr<RawClient> client(const char* source) {
        auto c = std::make_unique<RawClient>(source, kServer, port_);
        EXPECT_TRUE(c->connected());
        return c;
    }

    std::string request(std::string_view method, std::string_view path,
                        std::string_view extra_headers = "", std::string_view body = "",
                        std::optional<std::string> host_header = std::nullopt) {
        return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n{}", method,
                           path, host_header.value_or(host()), extra_headers, body.size(), body);
    }

    // One request on a new connection from `source`.
    std::optional<RawAnswer> ask(const char* source, const std::string& bytes, bool head = false) {
        auto c = client(source);
        c->send(bytes);
        return c->read_answer(head);
    }

    std::string invoke(std::string_view command, std::string_view body = "",
                       std::string_view headers = "x-praxle: 1\r\n") {
        return request("POST", fmt::format("/api/invoke/{}", command), headers, body);
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    test_support::FakeClock clock_;
    Ipv4Network range_ = *parse_ipv4_network("127.0.0.0/8");
    testing::PackedTable assets_{front_end()};
    RemoteShell shell_;
    Executor executor_;
    App app_{shell_, shell_, executor_};
    std::shared_ptr<Remote> remote_ = std::make_shared<Remote>();
    std::uint16_t port_ = free_port();
};

// ---- admission ----

TEST(TailnetAddress, OnlyTailscaleRangesAndTheirMappedForms) {
    struct Case {
        const char* address;
        bool inside;
    };
    for (Case c : {Case{"100.64.0.1", true},
                   {"100.127.255.254", true},
                   {"100.63.255.255", false},
                   {"100.128.0.1", false},
                   {"127.0.0.1", false},
                   {"192.168.1.5", false},
                   {"::ffff:100.101.102.103", true},
                   {"::ffff:192.168.1.5", false},
                   {"fd7a:115c:a1e0::1", true},
                   {"fd7a:115c:a1e1::1", false},
                   {"::1", false}}) {
        auto address = platform::parse_ip_address(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(is_tailnet_address(*address), c.inside) << c.address;
    }
}

TEST(WhoisAnswer, OnlyAnUntaggedNodeOfThisUserIsAllowed) {
    struct Case {
        std::string answer;
        bool allowed;
    };
    const Case cases[] = {
        {whois_answer(kOwnUser), true},
        {whois_answer(kOwnUser, "[]"), true},
        {whois_answer(kOwnUser, "null"), true},
        {whois_answer(kOwnUser, R"(["tag:server"])"), false},
        {whois_answer(777), false},
        {whois_answer(0), false},
        {R"({"Node":{"ID":7}})", false},
        {R"({"UserProfile":{"ID":-4242}})", false},
        {R"({"UserProfile":{"ID":4242.5}})", false},
        {R"({"UserProfile":{"ID":"4242"}})", false},
        {R"([1,2])", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whois_allows(nlohmann::json::parse(c.answer), kOwnUser), c.allowed) << c.answer;
    // User 0 is never a match, even for a computer whose own id reads 0.
    EXPECT_FALSE(whois_allows(nlohmann::json::parse(whois_answer(0)), 0));
}

TEST_F(RemoteServerTest, CheckPeerKeepsReadableAnswersForAMinuteAndFailuresForTenSeconds) {
    PeerCache cache(clock_);
    discovery::TailscaleOptions tool;
    tool.candidates = {PRAXLE_FAKE_TAILSCALE};
    auto own = *platform::parse_ip_address(kOwnDevice);
    auto other = *platform::parse_ip_address(kOtherUser);
    auto unknown = *platform::parse_ip_address("127.0.0.4");

    EXPECT_TRUE(check_peer(cache, kOwnUser, own, tool));
    EXPECT_FALSE(check_peer(cache, kOwnUser, other, tool));
    clock_.advance(59s);
    EXPECT_TRUE(check_peer(cache, kOwnUser, own, tool));
    EXPECT_FALSE(check_peer(cache, kOwnUser, other, tool));
    EXPECT_EQ(whois_runs(kOwnDevice), 1u);
    EXPECT_EQ(whois_runs(kOtherUser), 1u);
    clock_.advance(1s);
    EXPECT_TRUE(check_peer(cache, kOwnUser, own, tool));
    EXPECT_EQ(whois_runs(kOwnDevice), 2u);

    // The tool has no answer for this peer: refused, and kept as refused for ten seconds.
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_EQ(whois_runs("127.0.0.4"), 1u);
    clock_.advance(9s);
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_EQ(whois_runs("127.0.0.4"), 1u);
    clock_.advance(1s);
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_EQ(whois_runs("127.0.0.4"), 2u);

    // A check past the tool's time limit refuses the same way.
    set_whois({{"127.0.0.4", "hang"}});
    clock_.advance(10s);
    tool.deadline = 200ms;
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_FALSE(check_peer(cache, kOwnUser, unknown, tool));
    EXPECT_EQ(whois_runs("127.0.0.4"), 3u);
    for (const std::string& line : runs())
        EXPECT_TRUE(line.ends_with("[TAILSCALE_BE_CLI=1]")) << line;
}

TEST_F(RemoteServerTest, TheListenerClosesRefusedPeersBeforeAnyByte) {
    range_ = *parse_ipv4_network("127.0.0.0/30");
    start();
    // Outside the admission range: closed at once, the tool never asked.
    EXPECT_TRUE(client("127.0.0.9")->closed_without_a_byte());
    EXPECT_EQ(whois_runs("127.0.0.9"), 0u);
    // Another user's device, at connect.
    EXPECT_TRUE(client(kOtherUser)->closed_without_a_byte());
    EXPECT_EQ(whois_runs(kOtherUser), 1u);
    // The tool fails for this peer: refused, and not asked again for a moment.
    set_whois({{kServer, whois_answer(kOwnUser)}, {kOwnDevice, "hang-not"}});
    EXPECT_TRUE(client(kOwnDevice)->closed_without_a_byte());
    EXPECT_TRUE(client(kOwnDevice)->closed_without_a_byte());
    EXPECT_EQ(whois_runs(kOwnDevice), 1u);
    // Once the tool knows it, the device gets in.
    set_whois({{kServer, whois_answer(kOwnUser)}, {kOwnDevice, whois_answer(kOwnUser)}});
    clock_.advance(kFailedCheckAge);
    auto answer = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// ---- guard ----

TEST_F(RemoteServerTest, TheGuardRefusesInItsOrder) {
    start();
    std::string own_refusal(kOwnComputerRefusal);
    struct Case {
        const char* source;
        std::string host_lines;  // the Host header lines, as sent
        int status;
        std::string body;  // "" for a page
    };
    std::string port = std::to_string(port_);
    const Case cases[] = {
        {kServer, "Host: nowhere.example\r\n", 403, own_refusal},
        {kServer, "", 403, own_refusal},
        {kOwnDevice, "Host: " + host() + "\r\n", 200, ""},
        {kOwnDevice, "host: " + fmt::format("{}:{}", kDnsName, port) + "\r\n", 200, ""},
        {kOwnDevice, "Host: WORKSTATION.TAIL1234.TS.NET:" + port + "\r\n", 200, ""},
        {kOwnDevice, "Host: " + host() + "\r\nHost: nowhere.example\r\n", 200, ""},
        {kOwnDevice, "Host: nowhere.example\r\nHost: " + host() + "\r\n", 421, "Unknown host"},
        {kOwnDevice, "Host: 127.0.0.2\r\n", 421, "Unknown host"},
        {kOwnDevice, fmt::format("Host: {}.:{}\r\n", kDnsName, port), 421, "Unknown host"},
        {kOwnDevice, "Host: workst\xc3\xa4tion:" + port + "\r\n", 421, "Unknown host"},
        {kOwnDevice, "", 421, "Unknown host"},
        // A client's own copy of the peer address changes nothing, either way.
        {kOwnDevice, "Host: " + host() + "\r\nREMOTE_ADDR: 127.0.0.2\r\n", 200, ""},
        {kServer, "Host: " + host() + "\r\nREMOTE_ADDR: 127.0.0.1\r\n", 403, own_refusal},
    };
    for (const Case& c : cases) {
        auto answer = ask(c.source, "GET / HTTP/1.1\r\n" + c.host_lines + "\r\n");
        ASSERT_TRUE(answer) << c.host_lines;
        EXPECT_EQ(answer->status, c.status) << c.source << " " << c.host_lines;
        if (c.status != 200) {
            EXPECT_EQ(answer->body, c.body) << c.host_lines;
            EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // A foreign Host never asks the tool, even for a peer whose cache entry has aged.
    std::size_t before = whois_runs(kOwnDevice);
    clock_.advance(61s);
    auto refused = ask(kOwnDevice, request("GET", "/", "", "", "nowhere.example"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 421);
    EXPECT_EQ(whois_runs(kOwnDevice), before + 1);  // the connection's own admission only
}

TEST_F(RemoteServerTest, ARefusalWithItsBodyUnreadClosesTheConnection) {
    start();
    auto c = client(kOwnDevice);
    std::string smuggled = invoke("app_info");
    c->send(
        fmt::format("POST /api/invoke/app_info HTTP/1.1\r\nHost: nowhere.example\r\n"
                    "x-praxle: 1\r\nContent-Length: {}\r\n\r\n",
                    smuggled.size()));
    std::this_thread::sleep_for(100ms);
    c->send(smuggled);
    auto answer = c->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 421);
    EXPECT_TRUE(c->closed_within(test_support::kHangBound));
    EXPECT_TRUE(shell_.calls().empty());

    // A client that waits for "100 Continue" gets the refusal instead.
    auto waiting = client(kOwnDevice);
    waiting->send(
        fmt::format("POST /api/invoke/app_info HTTP/1.1\r\nHost: nowhere.example\r\n"
                    "x-praxle: 1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                    smuggled.size()));
    auto refused_first = waiting->read_answer();
    ASSERT_TRUE(refused_first);
    EXPECT_EQ(refused_first->status, 421);
    EXPECT_TRUE(waiting->closed_within(test_support::kHangBound));

    // An admitted one is invited and served.
    auto invited = client(kOwnDevice);
    invited->send(
        fmt::format("POST /api/invoke/echo HTTP/1.1\r\nHost: {}\r\nx-praxle: 1\r\n"
                    "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                    host()));
    auto go_on = invited->read_answer();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    invited->send("[]");
    auto served = invited->read_answer();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, R"({"ok":{"name":"echo","args":[]}})");
    ASSERT_EQ(shell_.calls().size(), 1u);

    // The same for a 405 and for a GET that carries a body.
    for (std::string first :
         {request("PUT", "/api/invoke/x", "", smuggled), request("GET", "/", "", smuggled)}) {
        auto again = client(kOwnDevice);
        again->send(first);
        auto refused = again->read_answer();
        ASSERT_TRUE(refused);
        EXPECT_TRUE(again->closed_within(test_support::kHangBound)) << first;
    }
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"echo []"});
}

TEST_F(RemoteServerTest, AKeptAliveConnectionIsRefusedOnceItsUserChanged) {
    start();
    auto c = client(kOwnDevice);
    c->send(request("GET", "/"));
    auto first = c->read_answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    set_whois({{kServer, whois_answer(kOwnUser)}, {kOwnDevice, whois_answer(777)}});
    c->send(request("GET", "/"));
    auto cached = c->read_answer();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, 200);  // still the cached answer
    clock_.advance(60s);
    c->send(request("GET", "/"));
    auto refused = c->read_answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, kOtherUserRefusal);
}

// ---- command route ----

TEST_F(RemoteServerTest, TheBodyLimitIsSixteenMebibytes) {
    start();
    std::string exact(kInvokeBodyLimit, ' ');
    exact.replace(0, 2, "[]");
    auto read = ask(kOwnDevice, invoke("echo", exact));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, R"({"ok":{"name":"echo","args":[]}})");

    // One byte more: the length text, even without the marker header.
    auto c = client(kOwnDevice);
    c->send(request("POST", "/api/invoke/echo", "", exact + " "));
    auto too_long = c->read_answer();
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 413);
    EXPECT_EQ(too_long->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(too_long->header("content-type"), "text/plain; charset=utf-8");

    // The same limit for a chunked body.
    auto chunked = client(kOwnDevice);
    std::string chunk(1 << 20, ' ');
    std::string bytes = fmt::format(
        "POST /api/invoke/echo HTTP/1.1\r\nHost: {}\r\nx-praxle: 1\r\n"
        "Transfer-Encoding: chunked\r\n\r\n",
        host());
    for (int i = 0; i < 17; ++i)
        bytes += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    bytes += "0\r\n\r\n";
    chunked->send(bytes);
    auto chunked_answer = chunked->read_answer();
    ASSERT_TRUE(chunked_answer);
    EXPECT_EQ(chunked_answer->status, 413);
    EXPECT_EQ(chunked_answer->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(RemoteServerTest, TheMarkerAndOriginDecideCrossSiteCalls) {
    start();
    std::string port = std::to_string(port_);
    struct Case {
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"x-praxle: 1\r\n", 200},
        {"X-PRAXLE: 0\r\n", 200},
        {"", 403},
        {"Origin: http://" + host() + "\r\n", 403},
        {"x-praxle: 1\r\nOrigin: http://" + host() + "\r\n", 200},
        {fmt::format("x-praxle: 1\r\nOrigin: http://{}:{}\r\n", kDnsName, port), 200},
        {"x-praxle: 1\r\nOrigin: HTTP://" + host() + "\r\n", 403},
        {"x-praxle: 1\r\nOrigin: http://WORKSTATION.TAIL1234.TS.NET:" + port + "\r\n", 200},
        {"x-praxle: 1\r\nOrigin: null\r\n", 403},
        {"x-praxle: 1\r\nOrigin: https://" + host() + "\r\n", 403},
        {"x-praxle: 1\r\nOrigin: http://127.0.0.2\r\n", 403},
        {"x-praxle: 1\r\nOrigin: http://evil.example:" + port + "\r\n", 403},
        // An unreadable Origin counts as none.
        {"x-praxle: 1\r\nOrigin: http://\xc3\xa9vil\r\n", 200},
        {"x-praxle: 1\r\nOrigin: http://" + host() + "\r\nOrigin: null\r\n", 200},
    };
    for (const Case& c : cases) {
        auto answer = ask(kOwnDevice, invoke("app_info", "", c.headers));
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->status, c.status) << c.headers;
        if (c.status == 403) {
            EXPECT_EQ(answer->body, kCrossSiteRefusal);
        }
    }
}

TEST_F(RemoteServerTest, CommandOutcomesAreAnsweredWithStatus200) {
    start();
    struct Case {
        std::string command;  // as in the path
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"pick_workspace", "{not json", 200,
         R"({"error":{"code":"invalid_input","message":"pick_workspace only works in the desktop window"}})"},
        {"reveal_path", "", 200,
         R"({"error":{"code":"invalid_input","message":"reveal_path only works in the desktop window"}})"},
        {"reveal_crash_logs", "", 200,
         R"({"error":{"code":"invalid_input","message":"reveal_crash_logs only works in the desktop window"}})"},
        {"plugin%3Aopener%7Copen_url", R"({"url":"x"})", 200,
         R"({"error":{"code":"invalid_input","message":"plugin:opener|open_url only works in the desktop window"}})"},
        {"Plugin:x", "", 200, R"({"ok":{"name":"Plugin:x","args":{}}})"},
        {"list_workspaces", "", 200, R"({"ok":{"name":"list_workspaces","args":{}}})"},
        // The arguments go on as sent, only the white space around them dropped.
        {"find_workspaces", "\r\n {\"ids\": [\"a\"], \"ids\": []} \t", 200,
         R"({"ok":{"name":"find_workspaces","args":{"ids": ["a"], "ids": []}}})"},
        {"caf%C3%A9", "7", 200, R"({"ok":{"name":"café","args":7}})"},
    };
    for (const Case& c : cases) {
        auto answer = ask(kOwnDevice, invoke(c.command, c.body));
        ASSERT_TRUE(answer) << c.command;
        EXPECT_EQ(answer->status, c.status) << c.command;
        EXPECT_EQ(answer->body, c.answer) << c.command;
        EXPECT_EQ(answer->header("content-type"), "application/json");
    }
    // Desktop-only calls never reach the window.
    for (const std::string& call : shell_.calls())
        EXPECT_FALSE(call.starts_with("pick_") || call.starts_with("reveal") ||
                     call.starts_with("plugin:"))
            << call;

    auto invalid = ask(kOwnDevice, invoke("app_info", "{nope"));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 400);
    EXPECT_EQ(invalid->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(invalid->body, "key must be a string at line 1 column 2");

    auto not_utf8 = ask(kOwnDevice, invoke("%FF"));
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(not_utf8->status, 400);
    EXPECT_TRUE(not_utf8->body.starts_with("Invalid URL: ")) << not_utf8->body;

    // What the window's path gives back, each as one invoke answer.
    shell_.answer = [](CommandCall& call) {
        if (call.name == "fails")
            call.responder.fail(CommandFailure{R"({"code":"conflict","message":"changed"})"});
        else if (call.name == "unknown")
            call.responder.fail(command_not_found(call.name));
        else if (call.name == "garbled")
            call.responder.answer("not json");
        // "dropped": the responder goes without an answer
    };
    const std::pair<const char*, const char*> outcomes[] = {
        {"fails", R"({"error":{"code":"conflict","message":"changed"}})"},
        {"unknown", R"({"error":"Command unknown not found"})"},
        {"garbled", R"({"ok":null})"},
        {"dropped", R"({"error":{"code":"internal","message":"the command gave no answer"}})"},
    };
    for (auto [command, expected] : outcomes) {
        auto answer = ask(kOwnDevice, invoke(command));
        ASSERT_TRUE(answer) << command;
        EXPECT_EQ(answer->status, 200) << command;
        EXPECT_EQ(answer->body, expected) << command;
    }
    shell_.post_failure = "the window's event loop has ended";
    auto unposted = ask(kOwnDevice, invoke("app_info"));
    ASSERT_TRUE(unposted);
    EXPECT_EQ(unposted->body,
              R"({"error":{"code":"internal","message":"the window's event loop has ended"}})");
    shell_.window = false;
    auto closed = ask(kOwnDevice, invoke("app_info"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 200);
    EXPECT_EQ(closed->body,
              R"({"error":{"code":"internal","message":"Praxle's window is closed"}})");
}

TEST_F(RemoteServerTest, OtherMethodsGet405WithTheirAllowList) {
    start();
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    };
    for (Case c : {Case{"GET", "/api/invoke/app_info", "POST"},
                   {"HEAD", "/api/invoke/app_info", "POST"},
                   {"PUT", "/api/invoke/x", "POST"},
                   {"DELETE", "/api/invoke/x", "POST"},
                   {"POST", "/", "GET,HEAD"},
                   {"POST", "/settings", "GET,HEAD"},
                   {"POST", "/api/events", "GET,HEAD"},
                   {"POST", "/api/invoke/a/b", "GET,HEAD"},
                   {"PATCH", "/", "GET,HEAD"},
                   {"OPTIONS", "/api/invoke/app_info", "POST"},
                   {"OPTIONS", "/", "GET,HEAD"}}) {
        // A browser's preflight for a cross-origin call carrying the marker header.
        std::string headers = fmt::format(
            "Origin: http://evil.example\r\n"
            "Access-Control-Request-Method: POST\r\n"
            "Access-Control-Request-Headers: x-praxle\r\n");
        auto answer = ask(kOwnDevice, request(c.method, c.path, headers),
                          std::string_view(c.method) == "HEAD");
        ASSERT_TRUE(answer) << c.method << " " << c.path;
        EXPECT_EQ(answer->status, 405) << c.method << " " << c.path;
        EXPECT_EQ(answer->header("allow"), c.allow) << c.method << " " << c.path;
        for (const auto& [name, value] : answer->headers)
            EXPECT_FALSE(name.starts_with("access-control-")) << name;
    }
    // Two segments match no command: the web UI answers.
    auto page = ask(kOwnDevice, request("GET", "/api/invoke/a/b"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, kPage);
    EXPECT_TRUE(shell_.calls().empty());
}

// ---- web UI ----

TEST_F(RemoteServerTest, TheWebUiServesTheAssetTableWithItsPolicy) {
    start();
    struct Case {
        const char* target;
        int status;
        std::string body;
        const char* content_type;  // nullptr: none
    };
    const Case cases[] = {
        {"/", 200, kPage, "text/html"},
        {"/settings", 200, kPage, "text/html"},
        {"/workspace?x=1", 200, kPage, "text/html"},
        {"/assets/index-AAAA1111.js", 200, kMainScript, "text/javascript"},
        {"//assets/index-AAAA1111.js", 200, kMainScript, "text/javascript"},
        {"/assets/index-CCCC3333.css", 200, "body { margin: 0 }", "text/css"},
        {"/assets/missing.js", 404, std::string(kWebUiNotBuilt), "text/plain; charset=utf-8"},
        {"/assets/missing.html", 200, kPage, "text/html"},
        {"/../index.html", 404, "", nullptr},
        {"/assets/../index.html", 404, "", nullptr},
        {"/./index.html", 404, "", nullptr},
        {"/assets/./index-AAAA1111.js", 404, "", nullptr},
        {"/C:/index.html", 404, "", nullptr},
        {"/assets/C:x.js", 404, "", nullptr},
        {"/\\\\server\\share", 404, "", nullptr},
    };
    for (const Case& c : cases) {
        auto answer = ask(kOwnDevice, request("GET", c.target));
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(answer->body, c.body) << c.target;
        EXPECT_EQ(answer->header("content-type"),
                  c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt)
            << c.target;
        EXPECT_EQ(answer->header("content-security-policy"),
                  c.status == 200 ? std::optional<std::string>(REMOTE_CSP) : std::nullopt)
            << c.target;
        for (const char* caching : {"cache-control", "etag", "last-modified", "expires"})
            EXPECT_FALSE(answer->header(caching)) << c.target << " " << caching;
    }
    auto head = ask(kOwnDevice, "HEAD / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-security-policy"), std::string(REMOTE_CSP));
    EXPECT_EQ(head->header("content-length"), std::to_string(kPage.size()));
}

TEST_F(RemoteServerTest, WithoutAFrontEndEveryPageSaysSo) {
    testing::PackedTable empty{std::map<std::string, std::string>{{"other.txt", "x"}}};
    remote_->server_options.assets = &empty.table();
    start();
    for (const char* target : {"/", "/settings", "/assets/index-AAAA1111.js"}) {
        auto answer = ask(kOwnDevice, request("GET", target));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404) << target;
        EXPECT_EQ(answer->body, kWebUiNotBuilt) << target;
    }
    apply_remote_access(app_, port_, false);
    executor_.shutdown();
}

TEST_F(RemoteServerTest, TheBuiltFrontEndIsServedByTheNamesItsPageUses) {
#ifndef PRAXLE_UI_DIST
    GTEST_SKIP() << "a build without the front end";
#else
    std::map<std::string, std::string> files;
    const std::filesystem::path dist = PRAXLE_UI_DIST;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), dist).generic_string()] =
                test_support::read_file(entry.path());
    }
    ASSERT_TRUE(files.contains("index.html"));
    testing::PackedTable built(files);
    remote_->server_options.assets = &built.table();
    start();
    // The main script as the page names it, also with two leading slashes.
    const std::string& page = files["index.html"];
    std::size_t at = page.find("src=\"/assets/");
    ASSERT_NE(at, std::string::npos);
    std::string script = page.substr(at + 5, page.find('"', at + 5) - at - 5);
    for (const std::string& target : {script, "/" + script}) {
        auto answer = ask(kOwnDevice, request("GET", target));
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 200) << target;
        EXPECT_EQ(answer->header("content-type"), "text/javascript") << target;
        EXPECT_EQ(answer->header("content-security-policy"), std::string(REMOTE_CSP));
        EXPECT_EQ(answer->body, files[script.substr(1)]) << target;
    }
    auto home = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->body, page);
    apply_remote_access(app_, port_, false);
    executor_.shutdown();
#endif
}

// ---- event stream ----

TEST_F(RemoteServerTest, StreamsDeliverEveryEventOncePieceByPieceInOrder) {
    start();
    emit_app_event(app_, ProvidersChanged{});  // before any stream: never delivered
    auto first = client(kOwnDevice);
    auto second = client(kOwnDevice);
    RawAnswer head_a, head_b;
    first->send(request("GET", "/api/events"));
    second->send(request("GET", "/api/events"));
    ASSERT_TRUE(first->read_head(head_a));
    ASSERT_TRUE(second->read_head(head_b));
    EXPECT_EQ(head_a.status, 200);
    EXPECT_EQ(head_a.header("content-type"), "text/event-stream");
    EXPECT_EQ(head_a.header("cache-control"), "no-cache");
    ASSERT_TRUE(test_support::wait_until("two event subscribers",
                                         [&] { return remote_->events->subscriber_count() == 2; }));

    std::vector<std::string> expected;
    for (int piece = 0; piece < 3; ++piece) {
        ChatDelta delta{
            "s1", "m1", fmt::format("piece{} ", piece), "", static_cast<std::uint32_t>(7 * piece),
            0};
        expected.push_back("data: " + serialize_event_envelope(delta) + "\n\n");
        emit_app_event(app_, delta);
    }
    emit_app_event(app_, TeamChanged{});
    expected.push_back("data: " + serialize_event_envelope(TeamChanged{}) + "\n\n");
    for (RawClient* stream : {first.get(), second.get()}) {
        for (const std::string& item : expected) {
            std::optional<std::string> chunk;
            do {
                chunk = stream->read_chunk();
                ASSERT_TRUE(chunk);
            } while (*chunk == ":\n\n");  // keep-alive comments may come between
            EXPECT_EQ(*chunk, item);
            EXPECT_NE(chunk->find(R"({"version":1,"event":{)"), std::string::npos);
        }
    }
    // Idle: the keep-alive comment, one interval after the last item.
    EXPECT_EQ(first->read_chunk(), ":\n\n");

    // Turning remote access off ends both streams with their last chunk.
    apply_remote_access(app_, port_, false);
    for (RawClient* stream : {first.get(), second.get()}) {
        std::optional<std::string> chunk;
        do {
            chunk = stream->read_chunk(test_support::kHangBound);
            ASSERT_TRUE(chunk);
        } while (!chunk->empty());
    }
}

TEST_F(RemoteServerTest, ASubscriberThatFellBehindGetsResyncThenTheKeptEventsOldestFirst) {
    RemoteEventQueue queue(kRemoteEventQueueCapacity);
    RemoteContext context;
    context.app = &app_;
    context.peers = std::make_shared<PeerCache>(clock_);
    context.user_id = kOwnUser;
    context.options = std::make_shared<RemoteServerOptions>(remote_->server_options);
    EventStreamSource source(context, *platform::parse_ip_address(kOwnDevice), queue.subscribe());
    for (int i = 0; i < 300; ++i)
        queue.send(fmt::format("{{\"n\":{}}}", i));
    EXPECT_EQ(source.next(), "event: resync\ndata: lagged\n\n");
    for (int i = 300 - 256; i < 300; ++i)
        EXPECT_EQ(source.next(), fmt::format("data: {{\"n\":{}}}\n\n", i));
    EXPECT_EQ(source.next(), ":\n\n");
    queue.close();
    EXPECT_EQ(source.next(), std::nullopt);
}

TEST_F(RemoteServerTest, AFailedRecheckEndsTheStreamWhileEventsFlow) {
    RemoteEventQueue queue(kRemoteEventQueueCapacity);
    RemoteContext context;
    context.app = &app_;
    context.peers = std::make_shared<PeerCache>(clock_);
    context.user_id = kOwnUser;
    auto options = std::make_shared<RemoteServerOptions>(remote_->server_options);
    options->recheck = 100ms;
    options->keep_alive = 10s;
    context.options = options;
    auto peer = *platform::parse_ip_address(kOwnDevice);
    ASSERT_TRUE(context.check_peer(peer));
    EventStreamSource source(context, peer, queue.subscribe());

    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (int i = 0; sending; ++i) {
            queue.send(std::to_string(i));
            std::this_thread::sleep_for(5ms);
        }
    });
    // The first re-checks answer from the cache; once it has aged, the tool says another user.
    set_whois({{kOwnDevice, whois_answer(777)}});
    std::size_t items = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    bool aged = false;
    while (source.next()) {
        ++items;
        if (!aged && items == 20) {
            clock_.advance(61s);
            aged = true;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stream never ended";
    }
    sending = false;
    sender.join();
    EXPECT_GE(items, 20u);
    EXPECT_EQ(whois_runs(kOwnDevice), 2u);
}

// ---- lifecycle ----

TEST(RemoteAddressingTest, UrlAndAllowedHostsForEachIdentityForm) {
    struct Case {
        const char* address;
        std::optional<std::string> name;
        std::vector<std::string> allowed;
        std::string url;
    };
    const Case cases[] = {
        {"100.101.102.103",
         "box.tail1.ts.net",
         {"100.101.102.103:7247", "box.tail1.ts.net:7247"},
         "http://box.tail1.ts.net:7247"},
        {"100.101.102.103", std::nullopt, {"100.101.102.103:7247"}, "http://100.101.102.103:7247"},
        {"fd7a:115c:a1e0::1",
         std::nullopt,
         {"[fd7a:115c:a1e0::1]:7247"},
         "http://[fd7a:115c:a1e0::1]:7247"},
        {"fd7a:115c:a1e0::1",
         "box.tail1.ts.net",
         {"[fd7a:115c:a1e0::1]:7247", "box.tail1.ts.net:7247"},
         "http://box.tail1.ts.net:7247"},
    };
    for (const Case& c : cases) {
        discovery::TailscaleStatus status{*platform::parse_ip_address(c.address), 1, c.name};
        RemoteAddressing addressing = remote_addressing(status, 7247);
        EXPECT_EQ(addressing.allowed_hosts, c.allowed) << c.address;
        EXPECT_EQ(addressing.url, c.url) << c.address;
    }
}

TEST(RemoteListener, BindsOnlyInsideTheAdmissionRange) {
    RemoteServerOptions options;
    for (const char* address : {"127.0.0.2", "0.0.0.0", "192.168.1.5", "::"}) {
        auto bound = bind_remote_listener(*platform::parse_ip_address(address), 7247, options);
        ASSERT_FALSE(bound) << address;
        EXPECT_EQ(bound.error(), fmt::format("can't listen on {}:7247: not a Tailscale address",
                                             platform::parse_ip_address(address)->host_text()));
    }
}

TEST_F(RemoteServerTest, APortInUseIsRetriedWithTheSystemsText) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    ::inet_pton(AF_INET, kServer, &at.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    remote_->wait_before_retry = [](const CancellationToken& token) {
        return token.wait_until(kNoDeadline);
    };
    apply_remote_access(app_, port_, true);
    ASSERT_TRUE(test_support::wait_until("the remote server to report an error",
                                         [&] { return remote_->status().error.has_value(); }));
    EXPECT_EQ(remote_->status().error,
              fmt::format("can't listen on {}: Address already in use (os error 98). Trying "
                          "again every 15 s.",
                          host()));
    ::close(taken);
}

TEST_F(RemoteServerTest, AnIdentityChangeRestartsOnTheSamePortAfterServerClosedConnections) {
    start();
    EXPECT_EQ(remote_->status().url, url());
    // Connections the server closed itself, still in TIME_WAIT on its side.
    for (int i = 0; i < 3; ++i) {
        auto answer = ask(kOwnDevice, request("GET", "/", "Connection: close\r\n"));
        ASSERT_TRUE(answer);
    }
    write_status(kServer, false);  // MagicDNS off
    std::string address_url = fmt::format("http://{}:{}", kServer, port_);
    ASSERT_TRUE(test_support::wait_until("the remote server at " + address_url, [&] {
        return remote_->status().url == address_url;
    })) << remote_->status().url.value_or(remote_->status().error.value_or(""));
    auto answer = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The name is no longer an allowed host.
    auto by_name =
        ask(kOwnDevice, request("GET", "/", "", "", fmt::format("{}:{}", kDnsName, port_)));
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->status, 421);

    // Another port and back to the old one, right after server-closed connections.
    std::uint16_t old_port = port_;
    port_ = free_port();
    apply_remote_access(app_, port_, true);
    ASSERT_TRUE(test_support::wait_until("the remote server to listen",
                                         [&] { return remote_->status().url.has_value(); }));
    ASSERT_TRUE(ask(kOwnDevice, request("GET", "/", "Connection: close\r\n")));
    port_ = old_port;
    start();
    auto back = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);

    // Off and on again right after server-closed connections.
    ASSERT_TRUE(ask(kOwnDevice, request("GET", "/", "Connection: close\r\n")));
    apply_remote_access(app_, port_, false);
    ASSERT_TRUE(test_support::wait_until("the remote server to stop",
                                         [&] { return !remote_->status().enabled; }));
    std::this_thread::sleep_for(100ms);
    start();
    auto again = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// ---- slow and hostile peers ----

// This process's threads, as the kernel counts them.
std::size_t thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:"))
            return std::stoul(line.substr(8));
    }
    return 0;
}

// Room for the client ends and the server ends of many connections in this one process.
void raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST_F(RemoteServerTest, ADeeplyNestedBodyGets400AndTheServerGoesOn) {
    start();
    std::string nested = std::string(80000, '[') + std::string(80000, ']');
    auto refused = ask(kOwnDevice, invoke("app_info", nested));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->body, "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(shell_.calls().empty());

    auto served = ask(kOwnDevice, invoke("echo", std::string(128, '[') + std::string(128, ']')));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(shell_.calls().size(), 1u);
}

TEST_F(RemoteServerTest, LooseFramingGets400AndACloseBeforeAnyOfItsBodyRuns) {
    start();
    // Each body hides a second request that must never run.
    std::string hidden = invoke("hidden", "{}");
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
    };
    const Case cases[] = {
        {"both framings", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n" + hidden},
        {"two lengths",
         fmt::format("Content-Length: 2\r\nContent-Length: {}\r\n", 2 + hidden.size()),
         "{}" + hidden},
        {"a list of lengths", fmt::format("Content-Length: 0, {}\r\n", hidden.size()), hidden},
        {"a negative length", "Content-Length: -1\r\n", hidden},
        {"a signed length", "Content-Length: +2\r\n", "{}" + hidden},
        {"another coding", "Transfer-Encoding: gzip\r\n", hidden},
        {"a list of codings", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + hidden},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n" + hidden},
        {"waiting to be invited",
         "Expect: 100-continue\r\nContent-Length: 1\r\nContent-Length: 2\r\n", ""},
    };
    for (const Case& c : cases) {
        auto connection = client(kOwnDevice);
        connection->send(
            fmt::format("POST /api/invoke/echo HTTP/1.1\r\nHost: {}\r\nx-praxle: 1\r\n{}\r\n{}",
                        host(), c.headers, c.body));
        auto answer = connection->read_answer();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, 400) << c.name;
        // (The library sends no body with a refused invitation.)
        if (!c.headers.starts_with("Expect")) {
            EXPECT_TRUE(answer->body.starts_with("Bad request framing: "))
                << c.name << ": " << answer->body;
        }
        EXPECT_EQ(answer->header("connection"), "close") << c.name;
        EXPECT_TRUE(connection->closed_within(10s)) << c.name;
    }
    EXPECT_TRUE(shell_.calls().empty());

    // Sound framings on one kept-alive connection: no body at all is an empty object, answered
    // without waiting for a body; a length repeated alike and the coding in capitals are read.
    auto kept = client(kOwnDevice);
    std::string start_line =
        fmt::format("POST /api/invoke/echo HTTP/1.1\r\nHost: {}\r\nx-praxle: 1\r\n", host());
    for (std::string framed :
         {start_line + "\r\n", start_line + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n[]",
          start_line + "Transfer-Encoding: Chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n"}) {
        kept->send(framed);
        auto answer = kept->read_answer();
        ASSERT_TRUE(answer) << framed;
        EXPECT_EQ(answer->status, 200) << framed;
    }
    EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"echo {}", "echo []", "echo []"}));
}

TEST_F(RemoteServerTest, AHangingCheckOfOnePeerHoldsBackNoOther) {
    constexpr const char* kHanging = "127.0.0.9";
    set_whois({{kServer, whois_answer(kOwnUser)},
               {kOwnDevice, whois_answer(kOwnUser)},
               {kHanging, "hang"}});
    // Only the end of the instance stops this check.
    remote_->server_options.tailscale.deadline = 120s;
    start();
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(client(kHanging));
    ASSERT_TRUE(test_support::wait_until(
        "the hanging peer's one identity check", [&] { return whois_runs(kHanging) == 1; },
        [&] { return std::to_string(whois_runs(kHanging)) + " checks"; }));

    auto served = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    // The other peer's connections still wait for its one check.
    for (auto& connection : waiting)
        EXPECT_TRUE(connection->open_now());
    EXPECT_EQ(whois_runs(kHanging), 1u);
}

TEST_F(RemoteServerTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
    constexpr const char* kBusy = "127.0.0.5";
    constexpr const char* kSecond = "127.0.0.6";
    set_whois({{kServer, whois_answer(kOwnUser)},
               {kOwnDevice, whois_answer(kOwnUser)},
               {kBusy, whois_answer(kOwnUser)},
               {kSecond, whois_answer(kOwnUser)}});
    remote_->server_options.max_connections = 5;
    remote_->server_options.max_connections_per_peer = 3;
    start();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(client(kBusy));
    EXPECT_TRUE(client(kBusy)->closed_without_a_byte());  // past its peer's cap
    for (int i = 0; i < 2; ++i)
        held.push_back(client(kSecond));
    EXPECT_TRUE(client(kSecond)->closed_without_a_byte());  // past the cap in all
    EXPECT_TRUE(client(kOwnDevice)->closed_without_a_byte());
    // The held ones are served.
    held.front()->send(request("GET", "/"));
    auto answer = held.front()->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    // Once one closes, there is room again.
    held.pop_back();
    std::optional<RawAnswer> page;
    ASSERT_TRUE(
        test_support::wait_until("a new device served after another connection closed", [&] {
            page = ask(kOwnDevice, request("GET", "/"));
            return page.has_value();
        }));
    EXPECT_EQ(page->status, 200);
}

TEST_F(RemoteServerTest, TricklingAndIdleConnectionsLeaveANewDeviceServed) {
    constexpr const char* kTrickling = "127.0.0.5";
    constexpr const char* kIdle = "127.0.0.6";
    constexpr std::size_t kTricklingCount = 300;
    constexpr std::size_t kIdleCount = 1000;
    raise_descriptor_limit(4 * (kTricklingCount + kIdleCount));
    set_whois({{kServer, whois_answer(kOwnUser)},
               {kOwnDevice, whois_answer(kOwnUser)},
               {kTrickling, whois_answer(kOwnUser)},
               {kIdle, whois_answer(kOwnUser)}});
    // No deadline ends a held connection while the test looks at it.
    remote_->server_options.head_deadline = 300s;
    remote_->server_options.idle_keep_alive = 300s;
    const std::size_t per_peer = remote_->server_options.max_connections_per_peer;
    start();
    const std::size_t threads_before = thread_count();

    std::vector<std::unique_ptr<RawClient>> trickling;
    for (std::size_t i = 0; i < kTricklingCount; ++i) {
        trickling.push_back(client(kTrickling));
        trickling.back()->send("G");
    }
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < kIdleCount; ++i)
        idle.push_back(client(kIdle));
    // Past each peer's cap, closed at once.
    for (std::size_t i = per_peer; i < kTricklingCount; ++i)
        ASSERT_TRUE(trickling[i]->closed_without_a_byte()) << "trickling connection " << i;
    for (std::size_t i = per_peer; i < kIdleCount; ++i)
        ASSERT_TRUE(idle[i]->closed_without_a_byte()) << "idle connection " << i;
    for (std::size_t i = 0; i < per_peer; ++i)
        trickling[i]->send("E");

    auto served = ask(kOwnDevice, request("GET", "/"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    for (std::size_t i = 0; i < per_peer; ++i) {
        EXPECT_TRUE(trickling[i]->open_now()) << "trickling connection " << i;
        EXPECT_TRUE(idle[i]->open_now()) << "idle connection " << i;
    }
    std::size_t threads = thread_count();
    EXPECT_LT(threads, threads_before + remote_->server_options.max_connections)
        << "threads before: " << threads_before;
}

TEST_F(RemoteServerTest, ASlowHeadAndAnIdleConnectionEndButAStreamGoesOn) {
    remote_->server_options.head_deadline = 500ms;
    remote_->server_options.idle_keep_alive = 500ms;
    start();
    // A head sent a byte at a time, each well within a read's time-out, never completes.
    auto slow = client(kOwnDevice);
    std::string head = request("GET", "/", "X-Padding: " + std::string(100, 'p') + "\r\n");
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        slow->send(head.substr(i, 1));
        closed = slow->closed_within(100ms);
    }
    EXPECT_TRUE(closed) << "the whole head went in, a byte every 100 ms";

    auto idle = client(kOwnDevice);
    EXPECT_TRUE(idle->closed_without_a_byte(30s));
    auto kept = client(kOwnDevice);
    kept->send(request("GET", "/"));
    auto page = kept->read_answer();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(kept->closed_within(30s));

    // An event stream outlives both deadlines: its keep-alive comments come every 300 ms.
    auto stream = client(kOwnDevice);
    stream->send(request("GET", "/api/events"));
    RawAnswer answer;
    ASSERT_TRUE(stream->read_head(answer));
    EXPECT_EQ(answer.status, 200);
    for (int i = 0; i < 5; ++i) {
        auto chunk = stream->read_chunk();
        ASSERT_TRUE(chunk) << "keep-alive " << i;
        EXPECT_EQ(*chunk, ":\n\n");
    }
}

}  // namespace
}  // namespace praxle::desktop
