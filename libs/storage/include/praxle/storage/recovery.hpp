#pragma once
// Start-up recovery: work that was running when the program last stopped reads as interrupted.

#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

// Every message still streaming becomes interrupted; its text is kept.
Result<void> interrupt_streaming_messages(Connection& conn);

// Runs once at start-up, after open_database and before the connection is shared: streaming
// messages, then unfinished tool actions, running tasks and running team jobs, in that order.
// The first failure ends it; what was done before stays, and a second run finds nothing left.
Result<void> recover_interrupted_work(Connection& conn);

}  // namespace praxle::storage
