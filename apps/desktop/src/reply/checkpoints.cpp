#include "reply/checkpoints.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "praxle/base/executor.hpp"
#include "praxle/storage/chat.hpp"

namespace praxle::desktop {

std::size_t write_reply_checkpoints(AppState& state) {
    const std::vector<LiveCheckpoint> grown = state.live_replies.take_grown();
    std::size_t written = 0;
    for (const LiveCheckpoint& reply : grown) {
        storage::Result<bool> saved = state.db.with([&](DatabaseLock& lock) {
            return storage::checkpoint_message(lock.connection(), reply.message_id, reply.content,
                                               reply.reasoning);
        });
        if (!saved) {
            std::fprintf(stderr, "could not save the text of a streaming reply: %s\n",
                         saved.error().display().c_str());
            state.live_replies.mark_grown(reply.message_id);
        } else if (*saved) {
            ++written;
        }
    }
    return written;
}

ReplyCheckpoints::ReplyCheckpoints(std::shared_ptr<AppState> state,
                                   std::chrono::milliseconds period)
    : state_(std::move(state)), period_(period) {
    auto thread = start_named_thread(std::string(kCheckpointThreadName),
                                     [this, stop = stop_.get_token()] { run(stop); });
    if (thread)
        thread_ = std::move(*thread);
    else
        std::fprintf(stderr, "replies stream without checkpoints: %s\n", thread.error().c_str());
}

ReplyCheckpoints::~ReplyCheckpoints() {
    stop_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void ReplyCheckpoints::run(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        state_->live_replies.wait_for_replies(stop);
        {
            std::unique_lock lock(mutex);
            pause.wait_for(lock, stop, period_, [] { return false; });
        }
        write_reply_checkpoints(*state_);
    }
}

}  // namespace praxle::desktop
