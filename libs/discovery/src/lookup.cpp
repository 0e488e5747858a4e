#include "praxle/discovery/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "praxle/base/thread_name.hpp"

namespace praxle::discovery {

struct PendingLookup::State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::vector<IpAddress>> addresses;
};

std::optional<std::vector<IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), "80", &hints, &list) != 0)
        return std::nullopt;
    std::vector<IpAddress> addresses;
    for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
        IpAddress address;
        if (it->ai_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, it->ai_addr, sizeof in);
            std::memcpy(address.bytes.data(), &in.sin_addr, 4);
        } else if (it->ai_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, it->ai_addr, sizeof in6);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    freeaddrinfo(list);
    if (addresses.empty())
        return std::nullopt;
    return addresses;
}

PendingLookup::PendingLookup(Resolver resolver, std::string host)
    : state_(std::make_shared<State>()) {
    auto finish = [](State& state, std::optional<std::vector<IpAddress>> addresses) {
        std::lock_guard lock(state.mutex);
        state.addresses = std::move(addresses);
        state.done = true;
        state.done_cv.notify_all();
    };
    try {
        std::thread([state = state_, resolver = std::move(resolver), host = std::move(host),
                     finish]() mutable {
            set_current_thread_name("praxle-lookup");
            std::optional<std::vector<IpAddress>> addresses;
            try {
                addresses = resolver ? resolver(host) : std::nullopt;
            } catch (...) {
                addresses.reset();
            }
            finish(*state, std::move(addresses));
        }).detach();
    } catch (...) {
        finish(*state_, std::nullopt);
    }
}

PendingLookup::Result PendingLookup::wait_until(
    std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; }))
        return {Status::timed_out, std::nullopt};
    return {Status::done, state_->addresses};
}

}  // namespace praxle::discovery
