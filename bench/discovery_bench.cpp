// Discovery: the batch probe over a /24-sized batch of loopback addresses with three live model
// servers, beside a TCP connect scan of nmap over the same addresses and ports; a discovery run
// with nothing listening.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "figures.hpp"
#include "praxle/discovery/run.hpp"
#include "praxle/test_support/fake_model_server.hpp"
#include "praxle/test_support/net_namespace.hpp"
#include "praxle/test_support/programs.hpp"

namespace {

using namespace praxle;
using namespace praxle::discovery;
using test_support::BindAddress;
using test_support::FakeHttpServer;
using test_support::FakeModelServer;
using test_support::ServerFlavor;

// A port of 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    FakeHttpServer server;
    auto port = static_cast<std::uint16_t>(server.port());
    server.stop();
    return port;
}

// The sockets this process holds open.
std::size_t open_sockets() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 7 && std::string_view(target, 7) == "socket:")
            ++count;
    }
    closedir(dir);
    return count;
}

struct Batch {
    std::vector<ProbeTarget> targets;
    std::vector<std::uint16_t> ports;
};

Batch loopback_batch(std::uint16_t live_port) {
    Batch batch;
    batch.ports = {live_port, closed_port(), closed_port(), closed_port(), closed_port()};
    for (int host = 1; host <= 254; ++host) {
        std::string address = "127.0.0." + std::to_string(host);
        for (std::uint16_t port : batch.ports) {
            batch.targets.push_back({address,
                                     address,
                                     {*platform::parse_ip_address(address)},
                                     port,
                                     DiscoverySource::Lan});
        }
    }
    return batch;
}

void BM_ProbeLoopbackBatch(benchmark::State& state) {
    FakeModelServer first(ServerFlavor::Vllm, {}, BindAddress{"127.0.0.10", 0});
    FakeModelServer second(ServerFlavor::LlamaCpp, {}, BindAddress{"127.0.0.20", first.port()});
    FakeModelServer third(ServerFlavor::LmStudio, {}, BindAddress{"127.0.0.30", first.port()});
    Batch batch = loopback_batch(static_cast<std::uint16_t>(first.port()));
    providers::ProviderClient client;
    std::vector<double> first_request_ms, total_ms, peaks;
    std::size_t baseline = open_sockets();
    for (auto _ : state) {
        std::size_t asked =
            first.count("/v1/models") + second.count("/v1/models") + third.count("/v1/models");
        std::atomic<bool> done{false};
        std::atomic<std::size_t> peak{0};
        std::atomic<double> first_ms{NAN};
        auto start = std::chrono::steady_clock::now();
        std::thread watcher([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), open_sockets());
                if (std::isnan(first_ms.load()) && first.count("/v1/models") +
                                                           second.count("/v1/models") +
                                                           third.count("/v1/models") >
                                                       asked) {
                    first_ms = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ProbeOutput out = probe_endpoint(batch.targets, client);
        total_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        done = true;
        watcher.join();
        first_request_ms.push_back(first_ms.load());
        peaks.push_back(double(peak.load()) - double(baseline));
        if (out.endpoints.size() != 3)
            state.SkipWithError("the batch did not find the three servers");
    }
    double probe_ms = bench::median(total_ms);
    bench::figure({.what = "probe of 254 loopback addresses x 5 ports: first listing request",
                   .value = bench::median(first_request_ms),
                   .unit = "ms",
                   .note = "median of the runs"});
    bench::figure({.what = "probe of 254 loopback addresses x 5 ports: sockets open at most",
                   .value = bench::median(peaks),
                   .unit = "sockets",
                   .note = "the probe's and the three fakes', sampled every 0.2 ms"});

    std::string nmap = test_support::run_command("command -v nmap").out;
    if (nmap.empty()) {
        std::fprintf(stderr, "discovery bench: nmap is not installed; the comparison is skipped\n");
        bench::figure({.what = "probe of 254 loopback addresses x 5 ports: whole batch",
                       .value = probe_ms,
                       .unit = "ms",
                       .note = "nmap not installed: no reference"});
    } else {
        std::string ports;
        for (std::uint16_t port : batch.ports)
            ports += (ports.empty() ? "" : ",") + std::to_string(port);
        std::vector<double> nmap_ms;
        for (int i = 0; i < 3; ++i) {
            nmap_ms.push_back(bench::ms_of([&] {
                test_support::run_command("nmap -sT -n -Pn -p " + ports +
                                          " 127.0.0.1-254 >/dev/null 2>&1");
            }));
        }
        bench::figure({.what = "probe of 254 loopback addresses x 5 ports: whole batch",
                       .value = probe_ms,
                       .unit = "ms",
                       .reference = "nmap -sT -n -Pn over the same addresses and ports",
                       .reference_value = bench::median(nmap_ms),
                       .note = "the probe also asks every open port over HTTP"});
    }
    state.SetLabel(bench::kFiguresLabel);
}
BENCHMARK(BM_ProbeLoopbackBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DiscoverNothingListening(benchmark::State& state) {
    DiscoverySettings settings;
    settings.ports.clear();
    for (int i = 0; i < 5; ++i)
        settings.ports.push_back(closed_port());
    providers::ProviderClient client;
    DiscoveryEnv env;
    env.adapters = [] { return std::optional(std::vector<platform::AdapterEntry>{}); };
    for (auto _ : state) {
        DiscoveryReport report = discover_endpoints(settings, client, env);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_DiscoverNothingListening)->UseRealTime()->Unit(benchmark::kMillisecond);

// A private /24 where nothing answers, not even ARP: every target takes its whole 500 ms budget,
// so the batch's time shows how full the window of 48 stays. It runs in two network namespaces
// made here (the scanner's and an empty peer's), so no packet reaches the machine's networks.
void BM_ProbeSilentSubnet(benchmark::State& state) {
    test_support::NetNamespace scanner;
    test_support::NetNamespace peer;
    if (!scanner.ready() || !peer.ready() ||
        !scanner.run("ip link add sc1 type veth peer name pe1") ||
        !scanner.run("ip link set pe1 netns " + std::to_string(peer.pid())) ||
        !scanner.run("ip addr add 10.251.0.1/24 dev sc1") || !scanner.run("ip link set sc1 up") ||
        !peer.run("ip link set pe1 up")) {
        std::fprintf(stderr,
                     "discovery bench: network namespaces cannot be made here; the silent "
                     "subnet is skipped\n");
        state.SkipWithError("network namespaces cannot be made here");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<ProbeTarget> targets;
    for (int host = 2; host <= 254; ++host) {
        std::string address = "10.251.0." + std::to_string(host);
        targets.push_back(
            {address, address, {*platform::parse_ip_address(address)}, 8000, DiscoverySource::Lan});
    }
    providers::ProviderClient client;
    std::vector<double> total_ms, peaks;
    for (auto _ : state) {
        scanner.on_thread([&] {
            std::size_t baseline = open_sockets();
            std::atomic<bool> done{false};
            std::atomic<std::size_t> peak{0};
            std::thread watcher([&] {
                while (!done.load()) {
                    peak = std::max(peak.load(), open_sockets());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            total_ms.push_back(bench::ms_of([&] { (void)probe_endpoint(targets, client); }));
            done = true;
            watcher.join();
            peaks.push_back(double(peak.load()) - double(baseline));
        });
    }
    double ms = bench::median(total_ms);
    bench::figure({.what = "probe of a silent private /24 (253 hosts, 1 port): whole batch",
                   .value = ms,
                   .unit = "ms",
                   .reference = "6 rounds of 48 x 500 ms budgets (253 targets)",
                   .reference_value = 6 * 500.0,
                   .target = "~1.0"});
    bench::figure({.what = "probe of a silent private /24: probes in flight on average",
                   .value = 253.0 * 500.0 / ms,
                   .unit = "probes",
                   .note = "253 x 500 ms over the batch's time"});
    bench::figure({.what = "probe of a silent private /24: sockets open at most",
                   .value = bench::median(peaks),
                   .unit = "sockets",
                   .note = "sampled every 1 ms"});
    state.SetLabel(bench::kFiguresLabel);
}
BENCHMARK(BM_ProbeSilentSubnet)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
