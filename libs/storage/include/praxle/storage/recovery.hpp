#pragma once
// Start-up recovery: work that was running when the program last stopped reads as interrupted.

#include <cstddef>

#include "praxle/storage/sqlite.hpp"

namespace praxle::storage {

// Every message still streaming becomes interrupted; its text is kept.
Result<void> interrupt_streaming_messages(Connection& conn);

// Ends the process group that each interrupted action's command still names, when its leader is
// the very process that was stamped (a pid since given to another process is left alone), then
// forgets them all. Returns how many groups it ended.
Result<std::size_t> end_interrupted_commands(Connection& conn);

// Runs once at start-up, after open_database and before the connection is shared: streaming
// messages, then unfinished tool actions and the commands they left running, team jobs whose
// final row was lost, running tasks and running team jobs, in that order.
// The first failure ends it; what was done before stays, and a second run finds nothing left.
Result<void> recover_interrupted_work(Connection& conn);

}  // namespace praxle::storage
