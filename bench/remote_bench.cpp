// Remote access over loopback: 16, 64 and 256 event-stream clients each receiving 10,000 events
// (events/s and the 99th-percentile delay from emit to read) while app_info round trips run on
// kept-alive connections (commands/s), with this process's resident memory before, during and
// after the clients. Calls go through dispatch_command on a stand-in UI thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/events.hpp"
#include "dispatch/commands.hpp"
#include "figures.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "remote/remote.hpp"
#include "remote/tests/remote_client.hpp"
#include "windowless_shell.hpp"

namespace {

using namespace praxle;
using namespace praxle::desktop;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kEvents = 10000;
constexpr int kCommandClients = 4;
constexpr const char* kServer = "127.0.0.2";

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The window's command path without a window: calls are handed to one stand-in UI thread, which
// runs them through dispatch_command.
class BenchShell final : public desktop::bench::WindowlessShell {
  public:
    explicit BenchShell() : ui_([this] { run(); }) {}
    ~BenchShell() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        ui_.join();
    }
    App* app = nullptr;

    bool has_main_window() override { return true; }
    Expected<void, std::string> invoke_as_page(CommandCall call) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        wake_.notify_one();
        return {};
    }

  private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
            if (calls_.empty())
                return;
            CommandCall call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            if (!dispatch_command(app->commands(), *app, call))
                call.responder.fail(command_not_found(call.name));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CommandCall> calls_;
    bool stopping_ = false;
    std::thread ui_;
};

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

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

void BM_RemoteEventStreams(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    test_support::write_file(
        dir / "status.json",
        R"({"BackendState":"Running","Self":{"DNSName":"bench.tail1.ts.net.","TailscaleIPs":["127.0.0.2"],"UserID":42},"CurrentTailnet":{"MagicDNSEnabled":true}})");
    test_support::write_file(dir / "whois.txt",
                             R"(127.0.0.1 {"Node":{"ID":1},"UserProfile":{"ID":42}})"
                             "\n");
    env.set("FAKE_TAILSCALE_STATUS", (dir / "status.json").string());
    env.set("FAKE_TAILSCALE_WHOIS", (dir / "whois.txt").string());
    env.unset("FAKE_TAILSCALE_LOG");

    BenchShell shell;
    Executor executor;
    App app(shell, shell, executor);
    shell.app = &app;
    app.commands().add("app_info", Runs::sync, [](App&, std::string_view) -> CommandResult {
        return std::string(R"({"version":"0.0.0","data_dir":"/bench","schema_version":1})");
    });
    auto remote = std::make_shared<Remote>();
    remote->server_options.tailscale.candidates = {PRAXLE_FAKE_TAILSCALE};
    remote->server_options.extra_admitted = [](const platform::IpAddress& address) {
        return !address.v6 && address.bytes[0] == 127;
    };
    // Every client here is one peer (this host), and the fan-out measured goes beyond what the
    // server lets one peer, or all of them, hold open: both caps are lifted to fit it.
    const std::size_t open_at_once = static_cast<std::size_t>(clients + kCommandClients) + 8;
    remote->server_options.max_connections =
        std::max(remote->server_options.max_connections, open_at_once);
    remote->server_options.max_connections_per_peer = remote->server_options.max_connections;
    manage_remote(app, remote);
    const std::uint16_t port = free_port();
    const std::string host = fmt::format("{}:{}", kServer, port);

    for (auto _ : state) {
        apply_remote_access(app, port, true);
        Deadline listening = deadline_after(10s);
        while (!remote->status().url && Steady::now() < listening)
            std::this_thread::sleep_for(5ms);
        desktop::bench::check(remote->status().url.has_value(), "the remote server's start");
        const double before_mib = resident_mib();

        std::vector<std::unique_ptr<testing::RawClient>> streams;
        for (int i = 0; i < clients; ++i) {
            auto client = std::make_unique<testing::RawClient>("127.0.0.1", kServer, port);
            desktop::bench::check(client->connected(), "an event-stream connection");
            client->send(fmt::format("GET /api/events HTTP/1.1\r\nHost: {}\r\n\r\n", host));
            testing::RawAnswer head;
            desktop::bench::check(client->read_head(head) && head.status == 200,
                                  "an event stream's answer");
            streams.push_back(std::move(client));
        }
        Deadline subscribed = deadline_after(10s);
        while (remote->events->subscriber_count() < static_cast<std::size_t>(clients) &&
               Steady::now() < subscribed)
            std::this_thread::sleep_for(5ms);

        std::atomic<bool> streaming{true};
        std::atomic<std::int64_t> commands{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCommandClients; ++i) {
            callers.emplace_back([&] {
                testing::RawClient client("127.0.0.1", kServer, port);
                std::string call = fmt::format(
                    "POST /api/invoke/app_info HTTP/1.1\r\nHost: {}\r\nx-praxle: 1\r\n"
                    "Content-Length: 0\r\n\r\n",
                    host);
                while (streaming) {
                    client.send(call);
                    auto answer = client.read_answer();
                    if (!answer || answer->status != 200)
                        return;
                    commands.fetch_add(1);
                }
            });
        }

        std::vector<std::vector<double>> delays(static_cast<std::size_t>(clients));
        std::atomic<int> resyncs{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < clients; ++i) {
            readers.emplace_back([&, i] {
                auto& mine = delays[static_cast<std::size_t>(i)];
                mine.reserve(kEvents);
                while (static_cast<int>(mine.size()) < kEvents) {
                    auto chunk = streams[static_cast<std::size_t>(i)]->read_chunk(10s);
                    if (!chunk || chunk->empty())
                        return;
                    if (chunk->starts_with("event: resync")) {
                        resyncs.fetch_add(1);
                        continue;
                    }
                    std::size_t at = chunk->find("\"content\":\"");
                    if (at == std::string::npos)
                        continue;
                    std::int64_t sent = std::stoll(chunk->substr(at + 11));
                    mine.push_back(static_cast<double>(now_ns() - sent) / 1e6);
                }
            });
        }

        double during_mib = 0;
        const auto start = Steady::now();
        for (int n = 0; n < kEvents; ++n) {
            emit_app_event(app, ChatDelta{"s", "m", std::to_string(now_ns()), "", 0, 0});
            // Paced in small bursts, as a reply streams, so the queue holds what the readers lag.
            if (n % 50 == 49)
                std::this_thread::sleep_for(1ms);
            if (n == kEvents / 2)
                during_mib = resident_mib();
        }
        for (std::thread& reader : readers)
            reader.join();
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        streaming = false;
        for (std::thread& caller : callers)
            caller.join();
        streams.clear();
        apply_remote_access(app, port, false);
        executor.shutdown();
        std::this_thread::sleep_for(200ms);
        const double after_mib = resident_mib();

        std::vector<double> all;
        std::size_t received = 0;
        for (const auto& mine : delays) {
            received += mine.size();
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        const double p99 = all.empty() ? NAN : all[all.size() * 99 / 100];
        const std::string what = fmt::format("remote event streams x{}", clients);
        praxle::bench::figure(
            {.what = what + ": events delivered",
             .value = static_cast<double>(received) / seconds,
             .unit = "events/s",
             .note = fmt::format("{} events to each client, {} resyncs", kEvents, resyncs.load())});
        praxle::bench::figure({.what = what + ": delay from emit to read, p99",
                               .value = p99,
                               .unit = "ms",
                               .note = "every event of every client"});
        praxle::bench::figure({.what = what + ": app_info round trips meanwhile",
                               .value = static_cast<double>(commands.load()) / seconds,
                               .unit = "commands/s",
                               .note = fmt::format("{} kept-alive connections", kCommandClients)});
        praxle::bench::figure(
            {.what = what + ": resident memory before / during / after",
             .value = during_mib,
             .unit = "MiB",
             .note = fmt::format("before {:.1f}, after {:.1f}", before_mib, after_mib)});
    }
    state.SetLabel(praxle::bench::kFiguresLabel);
}
BENCHMARK(BM_RemoteEventStreams)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
