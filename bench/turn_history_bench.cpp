// Preparing one model turn of a long chat, as every step of every reply does: the turn's history
// query and tool rows, the system prompt, the token-rate check and the history build. The chat
// has 5,000 messages and 2,000 tool actions with about 20 MB of results; once without and once
// with a compaction in use.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "context/chat_context.hpp"
#include "context/history.hpp"
#include "context/system_prompt.hpp"
#include "core/app.hpp"
#include "core/shell_services.hpp"
#include "core/startup.hpp"
#include "core/state.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/storage/chat.hpp"
#include "praxle/storage/tool_action.hpp"
#include "praxle/test_support/temp_dir.hpp"
#include "windowless_shell.hpp"

namespace praxle::desktop {
namespace {

constexpr int kMessages = 5000;
constexpr int kToolActions = 2000;
constexpr std::size_t kResultBytes = 10 * 1024;
constexpr std::uint32_t kWindow = 32768;

using bench::check;
using NullShell = bench::WindowlessShell;

// One database with two copies of the long chat, the second compacted.
struct LongChats {
    LongChats() {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        check(lock.has_value(), "lock file");
        auto database = storage::open_database(dir / "praxle.sqlite");
        check(database.has_value(), "database");
        state = std::make_unique<AppState>(std::move(*lock), std::move(*database), dir.path());
        DatabaseLock held = state->db.lock();
        storage::Connection& conn = held.connection();
        check(conn.execute("INSERT INTO providers (id, name, kind, base_url, scope, created_at, "
                           "updated_at) VALUES ('p', 'Local', 'open_ai_compatible', "
                           "'http://127.0.0.1:9', 'loopback', '2025-01-01T00:00:00.000Z', "
                           "'2025-01-01T00:00:00.000Z')")
                  .has_value(),
              "provider");
        plain = fill(conn, false);
        compacted = fill(conn, true);
    }

    struct Chat {
        storage::ChatSession session;
        std::string current_id;
    };

    Chat fill(storage::Connection& conn, bool compact) {
        auto session = storage::insert_session(conn, std::nullopt, "p", "model", "Long chat",
                                               SessionMode::Chat, Access::Agent, {});
        check(session.has_value(), "chat");
        auto tx = storage::Transaction::begin(conn);
        check(tx.has_value(), "transaction");
        std::string kept_id;
        int actions = 0;
        for (int i = 0; i < kMessages; ++i) {
            bool user = i % 2 == 0;
            std::string text(user ? 300 + i % 700 : 800 + i % 1500, user ? 'u' : 'a');
            auto message = storage::insert_message(
                conn, session->id, user ? ChatRole::User : ChatRole::Assistant, text, false);
            check(message.has_value(), "message");
            if (i == kMessages * 4 / 5)
                kept_id = message->id;
            if (!user && actions < kToolActions && i % 10 != 9) {
                storage::NewToolAction action;
                action.session_id = session->id;
                action.message_id = message->id;
                action.call_id = "call" + std::to_string(actions);
                action.tool = actions % 50 == 0 ? "skill_load" : "workspace_read";
                action.summary = "read";
                action.arguments = "{\"path\":\"src/file" + std::to_string(actions) + ".rs\"}";
                action.provider_id = "p";
                action.model_id = "model";
                auto stored = storage::insert_tool_action(conn, action);
                check(stored.has_value(), "tool action");
                storage::ToolActionFinish finish;
                finish.model_result = std::string(kResultBytes, 'r');
                check(storage::finish_tool_action(conn, stored->id, finish).has_value(), "finish");
                ++actions;
            }
            if (!user && i > kMessages - 20) {
                check(conn.execute("UPDATE chat_messages SET prompt_tokens = ?2 WHERE id = ?1",
                                   {message->id, 9000 + i})
                          .has_value(),
                      "prompt tokens");
            }
        }
        auto current = storage::insert_message(conn, session->id, ChatRole::Assistant, "", true);
        check(current.has_value(), "current message");
        if (compact) {
            check(storage::insert_compaction(conn, session->id, kept_id, "Notes so far.", false)
                      .has_value(),
                  "compaction");
        }
        check(tx->commit().has_value(), "commit");
        return {*session, current->id};
    }

    test_support::TempDir dir{"praxle-bench"};
    std::unique_ptr<AppState> state;  // goes before its folder
    Chat plain;
    Chat compacted;
};

LongChats& chats() {
    static LongChats long_chats;
    return long_chats;
}

void prepare_turn(benchmark::State& bench, bool compacted) {
    LongChats& data = chats();
    AppState& state = *data.state;
    const LongChats::Chat& chat = compacted ? data.compacted : data.plain;
    NullShell shell;
    Executor executor;
    App app(shell, shell, executor);
    register_services(app);
    ChatContext context = build_chat_context(state, chat.session, "p", CancellationToken());
    std::uint64_t sent_bytes = 0;
    for (auto _ : bench) {
        std::vector<storage::ChatMessageRecord> messages;
        std::vector<storage::ToolReplay> rows;
        {
            DatabaseLock lock = state.db.lock();
            storage::Connection& conn = lock.connection();
            auto last = storage::load_last_compaction(conn, chat.session.id);
            std::optional<std::string> first_kept;
            if (last && *last)
                first_kept = (**last).first_kept_message_id;
            messages = *storage::load_turn_messages(conn, chat.session.id, first_kept);
            rows =
                *storage::load_tool_history(conn, chat.session.id, first_kept,
                                            std::span<const std::string_view>(
                                                kKeptToolResults.data(), kKeptToolResults.size()));
        }
        auto prompt = build_system_prompt(app, state, context, kWindow, std::nullopt, std::nullopt);
        HistoryInputs inputs;
        inputs.session_id = chat.session.id;
        inputs.model_id = chat.session.model_id;
        inputs.messages = messages;
        inputs.tool_rows = rows;
        inputs.current_message_id = chat.current_id;
        inputs.prompt = &*prompt;
        inputs.window = kWindow;
        learn_token_rate(state, inputs);
        auto history = build_history(state, inputs);
        sent_bytes = history->prompt_bytes;
        benchmark::DoNotOptimize(history);
    }
    bench.counters["request_bytes"] = static_cast<double>(sent_bytes);
}

void BM_PrepareTurn(benchmark::State& bench) {
    prepare_turn(bench, false);
}
void BM_PrepareTurnAfterCompaction(benchmark::State& bench) {
    prepare_turn(bench, true);
}
BENCHMARK(BM_PrepareTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareTurnAfterCompaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace praxle::desktop
