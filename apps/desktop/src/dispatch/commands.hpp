#pragma once
// The command seam between the window's bridge (and remote access) and the back end's commands.
//
// A call carries a name, the raw JSON text of its argument value, and a Responder. The back end
// fills one CommandTable at start-up; `dispatch_command` finds the entry, runs it on the calling
// thread (sync), on the executor (async), or on the executor one at a time in the order the
// calls came (ordered), and answers the call exactly once.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/base/text_hash.hpp"

namespace praxle::desktop {

class App;

// A failed call's value: JSON text, either a CommandError object or a plain JSON string.
struct CommandFailure {
    std::string json;
};

// A command's outcome: its result as JSON text, or its failure value.
using CommandResult = Expected<std::string, CommandFailure>;

// What a call ended with; `Dropped` means the call was released without an answer.
struct Dropped {};
using CommandOutcome = std::variant<std::string, CommandFailure, Dropped>;

// Answers one call exactly once, from any thread. Move-only; a Responder destroyed unanswered
// delivers Dropped. `deliver` must be safe to call from any thread.
class Responder {
  public:
    using Deliver = std::function<void(CommandOutcome)>;

    Responder() = default;
    explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
    Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(std::string result_json) { finish(std::move(result_json)); }
    void fail(CommandFailure failure) { finish(std::move(failure)); }
    void finish(CommandOutcome outcome);
    bool answered() const { return !deliver_; }

  private:
    Deliver deliver_;
};

struct CommandCall {
    std::string name;
    std::string args_json;  // the argument value as sent, normally an object ("{}" when none)
    Responder responder;
};

// `ordered` is for the commands that read or write the database: they run off the calling
// thread, yet one after the other in the order they were called, as they would on it, so a change
// and the reads and changes sent after it never overtake each other. Their events are sent
// before their answer, as a sync command's are.
enum class Runs { sync, async, ordered };

// Decodes `args_json` itself (missing and ill-typed arguments are its failures) and returns the
// result or failure. Sync handlers run on the UI thread for window calls and must stay short.
using CommandHandler = std::function<CommandResult(App& app, std::string_view args_json)>;

class CommandTable {
  public:
    // Names are unique; adding one twice is a programming error.
    void add(std::string name, Runs runs, CommandHandler handler);

    struct Entry {
        Runs runs;
        CommandHandler handler;
    };
    const Entry* find(std::string_view name) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

    // The calls of ordered commands that wait for their turn; one executor job at a time runs
    // them in order. Shared with that job, which still looks at the queue after its last call
    // has answered, when the table may already be gone.
    struct OrderedCalls {
        std::mutex mutex;
        std::deque<std::move_only_function<void()>> waiting;
        bool running = false;
    };
    std::shared_ptr<OrderedCalls> ordered_calls() const { return ordered_; }

  private:
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    std::shared_ptr<OrderedCalls> ordered_ = std::make_shared<OrderedCalls>();
};

// The failure value for a name no command has: the JSON string "Command {name} not found".
CommandFailure command_not_found(std::string_view name);

// Runs the call if the table knows its name and returns true (a sync command has answered by
// then; an async or ordered one has been handed to the executor). Returns false for an unknown name
// and leaves `call` untouched, so the caller answers it.
bool dispatch_command(const CommandTable& table, App& app, CommandCall& call);

}  // namespace praxle::desktop
