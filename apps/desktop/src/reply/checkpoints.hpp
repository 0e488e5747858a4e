#pragma once
// Checkpoints of streaming replies. While a reply streams, its text lives in the live copy
// (core/live_replies.hpp) and reaches its message row only when the step ends; a crash or a kill
// in between would lose it. A writer thread copies the text of every reply that grew into its row
// every two seconds, off the stream's path: the stream callback only marks its copy as grown, the
// writer copies the texts under the live-reply lock, releases it, and then writes each row under
// the database lock alone, so no piece ever waits for a write.
//
// A checkpoint writes only a row that is still streaming (the final save always wins), and only
// its content and reasoning. Start-up recovery later marks such a row interrupted and keeps its
// text.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/state.hpp"

namespace praxle::desktop {

inline constexpr std::chrono::milliseconds kCheckpointPeriod{2000};
inline constexpr std::string_view kCheckpointThreadName = "praxle-ckpoint";

// Writes the text of every reply that grew since its last checkpoint into its message row.
// Returns how many rows were written. A row that could not be written is tried again next time.
std::size_t write_reply_checkpoints(AppState& state);

// The writer thread: it sleeps while no reply streams, writes checkpoints every `period` while
// some do, and writes once more when it is stopped.
class ReplyCheckpoints {
  public:
    explicit ReplyCheckpoints(std::shared_ptr<AppState> state,
                              std::chrono::milliseconds period = kCheckpointPeriod);
    ~ReplyCheckpoints();
    ReplyCheckpoints(const ReplyCheckpoints&) = delete;
    ReplyCheckpoints& operator=(const ReplyCheckpoints&) = delete;

    // False when the thread could not be started (replies then stream without checkpoints).
    bool running() const { return thread_.joinable(); }

  private:
    void run(std::stop_token stop);

    std::shared_ptr<AppState> state_;
    std::chrono::milliseconds period_;
    std::stop_source stop_;
    std::thread thread_;
};

}  // namespace praxle::desktop
