#include "dispatch/commands.hpp"

#include <algorithm>
#include <exception>

#include "core/app.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/thrown.hpp"

namespace praxle::desktop {
namespace {

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// A handler that throws is a fault of ours; the caller still gets one answer.
CommandResult run_guarded(const CommandTable::Entry& entry, App& app, std::string_view name,
                          std::string_view args_json) {
    return catch_thrown([&] { return entry.handler(app, args_json); },
                        [&](std::optional<std::string_view> thrown) -> CommandResult {
                            std::string text =
                                "command " + std::string(name) + " failed unexpectedly";
                            if (thrown) {
                                text += ": ";
                                text += *thrown;
                            }
                            return unexpected(CommandFailure{json_string(text)});
                        });
}

void answer(Responder& responder, CommandResult result) {
    if (result) {
        responder.answer(std::move(*result));
    } else {
        responder.fail(std::move(result.error()));
    }
}

// Runs the waiting ordered calls one by one until none is left.
void run_ordered(CommandTable::OrderedCalls& calls) {
    for (;;) {
        std::move_only_function<void()> next;
        {
            std::lock_guard lock(calls.mutex);
            if (calls.waiting.empty()) {
                calls.running = false;
                return;
            }
            next = std::move(calls.waiting.front());
            calls.waiting.pop_front();
        }
        next();
    }
}

// Queues an ordered call; the first one while none runs starts the job that runs them. When the
// executor cannot take that job, the waiting calls are dropped, and with them their responders.
void queue_ordered(const CommandTable& table, App& app, std::move_only_function<void()> run) {
    std::shared_ptr<CommandTable::OrderedCalls> calls = table.ordered_calls();
    {
        std::lock_guard lock(calls->mutex);
        calls->waiting.push_back(std::move(run));
        if (calls->running)
            return;
        calls->running = true;
    }
    if (app.executor().spawn([calls] { run_ordered(*calls); }))
        return;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(calls->mutex);
        dropped.swap(calls->waiting);
        calls->running = false;
    }
}

}  // namespace

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (deliver_)
            deliver_(Dropped{});
        deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (deliver_)
        deliver_(Dropped{});
}

void Responder::finish(CommandOutcome outcome) {
    PRAXLE_ASSERT(deliver_, "a command call was answered twice");
    Deliver deliver = std::exchange(deliver_, nullptr);
    deliver(std::move(outcome));
}

void CommandTable::add(std::string name, Runs runs, CommandHandler handler) {
    bool added = entries_.try_emplace(std::move(name), Entry{runs, std::move(handler)}).second;
    PRAXLE_ASSERT(added, "a command name was registered twice");
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> found;
    found.reserve(entries_.size());
    for (const auto& entry : entries_)
        found.push_back(entry.first);
    std::sort(found.begin(), found.end());
    return found;
}

CommandFailure command_not_found(std::string_view name) {
    return CommandFailure{json_string("Command " + std::string(name) + " not found")};
}

bool dispatch_command(const CommandTable& table, App& app, CommandCall& call) {
    const CommandTable::Entry* entry = table.find(call.name);
    if (entry == nullptr)
        return false;
    if (entry->runs == Runs::sync) {
        answer(call.responder, run_guarded(*entry, app, call.name, call.args_json));
        return true;
    }
    // The entry lives as long as the table, which lives as long as the app. A job the executor
    // cannot take is dropped, and with it the responder: the caller learns there is no answer.
    auto run = [entry, &app, call = std::move(call)]() mutable {
        answer(call.responder, run_guarded(*entry, app, call.name, call.args_json));
    };
    if (entry->runs == Runs::ordered)
        queue_ordered(table, app, std::move(run));
    else
        (void)app.executor().spawn(std::move(run));
    return true;
}

}  // namespace praxle::desktop
