// The thirty-one migrations, in order. A database at version n receives migrations n + 1 to 31;
// each runs as one batch inside its own transaction (database.cpp). Published migrations never
// change.

#include <array>

#include "praxle/storage/database.hpp"

namespace praxle::storage {
namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE workspaces (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE,
    trust_level TEXT NOT NULL DEFAULT 'untrusted' CHECK (trust_level IN ('untrusted', 'trusted')),
    is_git_repo INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    last_opened_at TEXT NOT NULL
);
CREATE INDEX workspaces_last_opened_at ON workspaces (last_opened_at DESC);
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE providers (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('open_ai_compatible', 'ollama')),
    base_url TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('loopback', 'private', 'tailscale', 'public')),
    credential_ref TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE chat_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT REFERENCES workspaces (id) ON DELETE CASCADE,
    provider_id TEXT REFERENCES providers (id) ON DELETE SET NULL,
    model_id TEXT NOT NULL,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX chat_sessions_workspace ON chat_sessions (workspace_id, updated_at DESC);
CREATE TABLE chat_messages (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES chat_sessions (id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')),
    content TEXT NOT NULL DEFAULT '',
    reasoning TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN ('complete', 'streaming', 'cancelled', 'error', 'interrupted')),
    error TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX chat_messages_session ON chat_messages (session_id);
)sql";

constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN mode TEXT NOT NULL DEFAULT 'chat' CHECK (mode IN ('chat', 'brainstorm'));
ALTER TABLE chat_sessions ADD COLUMN skills TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE model_checks (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    tools_passed INTEGER NOT NULL,
    detail TEXT NOT NULL,
    tested_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, model_id)
);
)sql";

constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN access TEXT NOT NULL DEFAULT 'none' CHECK (access IN ('none', 'ask', 'edit', 'agent'));
CREATE TABLE tool_actions (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES chat_sessions (id) ON DELETE CASCADE,
    message_id TEXT NOT NULL REFERENCES chat_messages (id) ON DELETE CASCADE,
    call_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    category TEXT NOT NULL CHECK (category IN ('read', 'write', 'execute', 'vcs')),
    summary TEXT NOT NULL,
    arguments TEXT NOT NULL,
    preview TEXT,
    status TEXT NOT NULL CHECK (status IN ('running', 'awaiting_approval', 'done', 'failed', 'denied', 'cancelled', 'interrupted')),
    decision TEXT,
    result TEXT,
    model_result TEXT,
    error TEXT,
    created_at TEXT NOT NULL,
    finished_at TEXT
);
CREATE INDEX tool_actions_session ON tool_actions (session_id);
)sql";

constexpr std::string_view kMigration6 = R"sql(
CREATE TABLE tasks (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    session_id TEXT REFERENCES chat_sessions (id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    prompt TEXT NOT NULL,
    provider_id TEXT REFERENCES providers (id) ON DELETE SET NULL,
    model_id TEXT NOT NULL,
    access TEXT NOT NULL CHECK (access IN ('ask', 'edit', 'agent')),
    priority INTEGER NOT NULL DEFAULT 50 CHECK (priority BETWEEN 0 AND 100),
    position INTEGER NOT NULL,
    depends_on TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL CHECK (status IN ('draft', 'queued', 'running', 'waiting_for_approval', 'paused', 'completed', 'failed', 'cancelled', 'interrupted')),
    attempt INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT
);
CREATE INDEX tasks_status ON tasks (status);
CREATE TABLE task_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
    from_status TEXT,
    to_status TEXT NOT NULL,
    note TEXT,
    at TEXT NOT NULL
);
CREATE INDEX task_events_task ON task_events (task_id);
)sql";

constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE workspaces ADD COLUMN github_repo TEXT;
)sql";

constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN approval TEXT NOT NULL DEFAULT 'manual' CHECK (approval IN ('manual', 'accept_edits', 'auto', 'plan', 'bypass'));
)sql";

constexpr std::string_view kMigration9 = R"sql(
ALTER TABLE workspaces ADD COLUMN leader_provider_id TEXT REFERENCES providers (id) ON DELETE SET NULL;
ALTER TABLE workspaces ADD COLUMN leader_model_id TEXT;
CREATE TABLE team_workers (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    added_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, model_id)
);
CREATE TABLE trust_records (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    job_type TEXT NOT NULL,
    level TEXT NOT NULL DEFAULT 'probation' CHECK (level IN ('untrusted', 'probation', 'trusted', 'autonomous')),
    runs INTEGER NOT NULL DEFAULT 0,
    accepted_by_leader INTEGER NOT NULL DEFAULT 0,
    rejected_by_leader INTEGER NOT NULL DEFAULT 0,
    rejected_by_user INTEGER NOT NULL DEFAULT 0,
    declined INTEGER NOT NULL DEFAULT 0,
    invalid INTEGER NOT NULL DEFAULT 0,
    total_latency_ms INTEGER NOT NULL DEFAULT 0,
    timed_runs INTEGER NOT NULL DEFAULT 0,
    last_run_at TEXT,
    pinned_by_user INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (provider_id, model_id, job_type)
);
CREATE TABLE team_jobs (
    id TEXT PRIMARY KEY NOT NULL REFERENCES tool_actions (id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES chat_sessions (id) ON DELETE CASCADE,
    task_id TEXT REFERENCES tasks (id) ON DELETE SET NULL,
    job_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('running', 'done', 'declined', 'invalid', 'failed', 'cancelled', 'interrupted')),
    result TEXT,
    error TEXT,
    latency_ms INTEGER,
    used INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    finished_at TEXT
);
CREATE INDEX team_jobs_session ON team_jobs (session_id);
ALTER TABLE tool_actions ADD COLUMN provider_id TEXT;
ALTER TABLE tool_actions ADD COLUMN model_id TEXT;
ALTER TABLE tool_actions ADD COLUMN provenance TEXT;
ALTER TABLE tasks ADD COLUMN parent_session_id TEXT REFERENCES chat_sessions (id) ON DELETE SET NULL;
ALTER TABLE tasks ADD COLUMN job_type TEXT;
)sql";

constexpr std::string_view kMigration10 = R"sql(
ALTER TABLE workspaces ADD COLUMN git_enabled INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE trust_records ADD COLUMN streak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE trust_records ADD COLUMN failed_tests INTEGER NOT NULL DEFAULT 0;
ALTER TABLE trust_records ADD COLUMN untrusted_at TEXT;
ALTER TABLE team_jobs ADD COLUMN tries INTEGER NOT NULL DEFAULT 1;
ALTER TABLE team_jobs ADD COLUMN decision TEXT;
ALTER TABLE team_jobs ADD COLUMN owned_files TEXT NOT NULL DEFAULT '[]';
ALTER TABLE team_jobs ADD COLUMN feedback TEXT;
ALTER TABLE team_jobs ADD COLUMN failed_tests INTEGER NOT NULL DEFAULT 0;
ALTER TABLE team_jobs ADD COLUMN user_rejected INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration12 = R"sql(
CREATE TABLE model_profiles (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    nickname TEXT,
    assigned_jobs TEXT,
    PRIMARY KEY (provider_id, model_id)
);
)sql";

// One leader for the whole program: the one of the workspace opened last among those with one.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE team_leader (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL
);
INSERT INTO team_leader (id, provider_id, model_id)
    SELECT 1, leader_provider_id, leader_model_id FROM workspaces
    WHERE leader_provider_id IS NOT NULL AND leader_model_id IS NOT NULL
    ORDER BY last_opened_at DESC LIMIT 1;
)sql";

constexpr std::string_view kMigration14 = R"sql(
ALTER TABLE trust_records ADD COLUMN strikes INTEGER NOT NULL DEFAULT 0;
)sql";

// Positions become one queue order across all workspaces; priorities are reset.
constexpr std::string_view kMigration15 = R"sql(
ALTER TABLE tasks ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
UPDATE tasks SET position = ranked.n
    FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY priority DESC, position ASC) AS n FROM tasks) AS ranked
    WHERE tasks.id = ranked.id;
UPDATE tasks SET priority = 50;
)sql";

// Strikes become a reduced share; untrusted records return to probation.
constexpr std::string_view kMigration16 = R"sql(
ALTER TABLE trust_records ADD COLUMN share INTEGER NOT NULL DEFAULT 100;
UPDATE trust_records SET share = MAX(10, 100 >> MIN(strikes, 4)), strikes = 0;
UPDATE trust_records SET level = 'probation', streak = 0, share = 25, untrusted_at = NULL
    WHERE level = 'untrusted';
)sql";

constexpr std::string_view kMigration17 = R"sql(
ALTER TABLE tasks ADD COLUMN approval TEXT NOT NULL DEFAULT 'manual' CHECK (approval IN ('manual', 'accept_edits', 'auto', 'plan', 'bypass'));
)sql";

constexpr std::string_view kMigration18 = R"sql(
ALTER TABLE model_profiles ADD COLUMN direct_edits INTEGER NOT NULL DEFAULT 0;
ALTER TABLE team_jobs ADD COLUMN direct INTEGER NOT NULL DEFAULT 0;
ALTER TABLE team_jobs ADD COLUMN direct_note TEXT;
ALTER TABLE team_jobs ADD COLUMN changed_files TEXT NOT NULL DEFAULT '[]';
ALTER TABLE team_jobs ADD COLUMN reported INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration19 = R"sql(
ALTER TABLE chat_messages ADD COLUMN prompt_tokens INTEGER;
ALTER TABLE chat_messages ADD COLUMN completion_tokens INTEGER;
CREATE TABLE chat_compactions (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL REFERENCES chat_sessions (id) ON DELETE CASCADE,
    first_kept_message_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('completed', 'cut')),
    created_at TEXT NOT NULL
);
CREATE INDEX chat_compactions_session ON chat_compactions (session_id);
)sql";

constexpr std::string_view kMigration20 = R"sql(
CREATE TABLE model_reasoning_seen (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    seen_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, model_id)
);
)sql";

constexpr std::string_view kMigration21 = R"sql(
ALTER TABLE tasks ADD COLUMN branch TEXT;
)sql";

constexpr std::string_view kMigration22 = R"sql(
ALTER TABLE team_jobs ADD COLUMN collected INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration23 = R"sql(
CREATE INDEX tool_actions_message ON tool_actions (message_id);
CREATE INDEX chat_messages_streaming ON chat_messages (status) WHERE status = 'streaming';
CREATE INDEX tool_actions_unfinished ON tool_actions (status) WHERE status IN ('running', 'awaiting_approval');
)sql";

// Notices the program wrote before the flag existed are marked.
constexpr std::string_view kMigration24 = R"sql(
ALTER TABLE chat_messages ADD COLUMN notice INTEGER NOT NULL DEFAULT 0;
UPDATE chat_messages SET notice = 1
    WHERE role = 'assistant' AND status = 'complete'
    AND (content = 'The reply was cut off before it finished, most likely because the model ran out of context. Any tool call in it was not run. Send a message to carry on.'
         OR content GLOB 'Stopped after [0-9]* steps, the limit set in Settings.');
)sql";

constexpr std::string_view kMigration25 = R"sql(
ALTER TABLE team_jobs ADD COLUMN overran INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kMigration26 = R"sql(
CREATE TABLE model_compat_reports (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    report TEXT NOT NULL,
    tested_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, model_id)
);
)sql";

constexpr std::string_view kMigration27 = R"sql(
CREATE INDEX IF NOT EXISTS tasks_unfinished ON tasks (pinned DESC, position)
    WHERE status NOT IN ('completed', 'failed', 'cancelled', 'interrupted');
CREATE INDEX IF NOT EXISTS tasks_workspace ON tasks (workspace_id, finished_at, position);
CREATE INDEX IF NOT EXISTS tasks_session ON tasks (session_id);
CREATE INDEX IF NOT EXISTS tasks_parent_session ON tasks (parent_session_id);
CREATE INDEX IF NOT EXISTS team_jobs_task ON team_jobs (task_id);
)sql";

constexpr std::string_view kMigration28 = R"sql(
CREATE TABLE model_think_start (
    provider_id TEXT NOT NULL REFERENCES providers (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    start TEXT NOT NULL CHECK (start IN ('open', 'plain')),
    learned_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, model_id)
);
)sql";

constexpr std::string_view kMigration29 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN token_rate REAL;
)sql";

constexpr std::string_view kMigration30 = R"sql(
ALTER TABLE chat_sessions ADD COLUMN thinking TEXT NOT NULL DEFAULT 'default' CHECK (thinking IN ('default', 'off', 'low', 'medium', 'high'));
)sql";

// The process group a running command leads, named so that start-up can end it after a crash:
// its leader's pid, start time (clock ticks after boot) and the boot's id.
constexpr std::string_view kMigration31 = R"sql(
ALTER TABLE tool_actions ADD COLUMN process_pid INTEGER;
ALTER TABLE tool_actions ADD COLUMN process_start_time INTEGER;
ALTER TABLE tool_actions ADD COLUMN process_boot_id TEXT;
)sql";

// The team jobs whose results a team tool's action handed the leader (job_ids).
constexpr std::string_view kMigration32 = R"sql(
ALTER TABLE tool_actions ADD COLUMN job_ids TEXT;
)sql";

constexpr std::array<std::string_view, kSupportedSchemaVersion> kMigrations = {
    kMigration1,  kMigration2,  kMigration3,  kMigration4,  kMigration5,  kMigration6,
    kMigration7,  kMigration8,  kMigration9,  kMigration10, kMigration11, kMigration12,
    kMigration13, kMigration14, kMigration15, kMigration16, kMigration17, kMigration18,
    kMigration19, kMigration20, kMigration21, kMigration22, kMigration23, kMigration24,
    kMigration25, kMigration26, kMigration27, kMigration28, kMigration29, kMigration30,
    kMigration31, kMigration32,
};

}  // namespace

std::span<const std::string_view> migration_scripts() {
    return kMigrations;
}

}  // namespace praxle::storage
