// Opening and migrating: resuming from any version, the data steps, refusals and failures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_db.hpp"

namespace praxle::storage {
namespace {

using test_support::TempDir;
using testing::ok;
using testing::open_at_version;

std::vector<std::string> texts(Connection& conn, const std::string& sql) {
    return ok(query_all(conn, sql, {}, [](const Row& row) { return row_get_text(row, 0); }));
}

std::vector<std::string> rows(Connection& conn, const std::string& sql) {
    return texts(conn, "SELECT " + sql);
}

class MigrationTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path file = dir / "praxle.sqlite";
};

TEST_F(MigrationTest, CurrentFileOpensWithoutRunningAnything) {
    { Database first = ok(open_database(file)); }
    Database db = ok(open_database(file));
    EXPECT_EQ(db.schema_version, 32u);
    auto before = testing::dump(db.connection);
    EXPECT_EQ(ok(run_migrations(db.connection)), 32u);
    EXPECT_EQ(testing::dump(db.connection), before);
}

TEST_F(MigrationTest, NewerFileIsRefusedUnchanged) {
    {
        Connection conn = open_at_version(file, 32);
        ok(conn.execute("INSERT INTO settings VALUES ('k', 'v', 't')"));
        ok(conn.execute("PRAGMA user_version=33"));
    }
    std::vector<std::string> before;
    {
        Connection conn = ok(Connection::open(file.string()));
        before = testing::dump(conn);
    }
    auto opened = open_database(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StorageError::Kind::SchemaTooNew);
    EXPECT_EQ(opened.error().display(),
              "database schema version 33 is newer than this build supports (32)");
    Connection conn = ok(Connection::open(file.string()));
    EXPECT_EQ(testing::dump(conn), before);
}

TEST_F(MigrationTest, NegativeUserVersionFails) {
    {
        Connection conn = ok(Connection::open(file.string()));
        ok(conn.execute("PRAGMA user_version=-1"));
    }
    auto opened = open_database(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StorageError::Kind::Sqlite);
    EXPECT_NE(opened.error().display().find("out of range"), std::string::npos)
        << opened.error().display();
}

TEST_F(MigrationTest, FailedMigrationRollsBackAndTheNextOpenResumes) {
    {
        Connection conn = open_at_version(file, 14);
        ok(conn.execute_batch(R"sql(
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('w', 'w', '/w', 't', 't');
            INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, priority, position, status, created_at, updated_at)
                VALUES ('a', 'w', 't', 'p', 'm', 'ask', 80, 7, 'queued', 't', 't');
            CREATE TRIGGER block_updates BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'injected failure'); END;
        )sql"));
    }
    auto opened = open_database(file);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "injected failure");
    {
        Connection conn = ok(Connection::open(file.string()));
        EXPECT_EQ(ok(read_schema_version(conn)), 14u);
        // The column that migration 15 added before its data step failed is gone with it.
        EXPECT_TRUE(texts(conn, "SELECT name FROM pragma_table_info('tasks') WHERE name = 'pinned'")
                        .empty());
        ok(conn.execute("DROP TRIGGER block_updates"));
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(db.schema_version, 32u);
    EXPECT_EQ(rows(db.connection, "position || ',' || priority || ',' || pinned FROM tasks"),
              std::vector<std::string>{"1,50,0"});
}

TEST_F(MigrationTest, SingleLeaderComesFromTheWorkspaceOpenedLast) {
    {
        Connection conn = open_at_version(file, 12);
        ok(conn.execute_batch(R"sql(
            INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES
                ('p1', 'a', 'ollama', 'u', 'loopback', 't', 't'), ('p2', 'b', 'ollama', 'u', 'loopback', 't', 't');
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at, leader_provider_id, leader_model_id) VALUES
                ('w1', 'a', '/a', 't', '2025-01-01T00:00:00.000Z', 'p1', 'old'),
                ('w2', 'b', '/b', 't', '2025-03-01T00:00:00.000Z', 'p2', 'newest'),
                ('w3', 'c', '/c', 't', '2025-06-01T00:00:00.000Z', 'p1', NULL),
                ('w4', 'd', '/d', 't', '2025-02-01T00:00:00.000Z', NULL, NULL);
        )sql"));
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(rows(db.connection, "id || ',' || provider_id || ',' || model_id FROM team_leader"),
              std::vector<std::string>{"1,p2,newest"});
    // The workspace columns stay as they were.
    EXPECT_EQ(rows(db.connection,
                   "CAST(COUNT(*) AS TEXT) FROM workspaces WHERE leader_provider_id IS NOT NULL"),
              std::vector<std::string>{"3"});
}

TEST_F(MigrationTest, NoWorkspaceLeaderLeavesTheLeaderTableEmpty) {
    {
        Connection conn = open_at_version(file, 12);
        ok(
            conn.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) "
                         "VALUES ('w', 'w', '/w', 't', 't')"));
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(rows(db.connection, "CAST(COUNT(*) AS TEXT) FROM team_leader"),
              std::vector<std::string>{"0"});
}

TEST_F(MigrationTest, PositionsBecomeOneQueueOrderAcrossWorkspaces) {
    {
        Connection conn = open_at_version(file, 14);
        ok(conn.execute_batch(R"sql(
            INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES
                ('w1', 'a', '/a', 't', 't'), ('w2', 'b', '/b', 't', 't');
            INSERT INTO tasks (id, workspace_id, title, prompt, model_id, access, priority, position, status, created_at, updated_at) VALUES
                ('a', 'w1', 't', 'p', 'm', 'ask', 50, 1, 'queued', 't', 't'),
                ('b', 'w1', 't', 'p', 'm', 'ask', 80, 5, 'queued', 't', 't'),
                ('c', 'w2', 't', 'p', 'm', 'ask', 50, 2, 'queued', 't', 't'),
                ('d', 'w2', 't', 'p', 'm', 'ask', 80, 3, 'queued', 't', 't');
        )sql"));
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(rows(db.connection,
                   "id || ',' || position || ',' || priority FROM tasks ORDER BY position"),
              (std::vector<std::string>{"d,1,50", "b,2,50", "a,3,50", "c,4,50"}));
}

TEST_F(MigrationTest, StrikesBecomeShareAndUntrustedReturnsToProbation) {
    {
        Connection conn = open_at_version(file, 15);
        ok(conn.execute_batch(R"sql(
            INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES ('p', 'a', 'ollama', 'u', 'loopback', 't', 't');
            INSERT INTO trust_records (provider_id, model_id, job_type, level, strikes, streak, untrusted_at) VALUES
                ('p', 'm0', 'code_task', 'trusted', 0, 2, NULL),
                ('p', 'm1', 'code_task', 'untrusted', 1, 3, '2025-01-01T00:00:00.000Z'),
                ('p', 'm2', 'code_task', 'probation', 2, 1, NULL),
                ('p', 'm3', 'code_task', 'trusted', 3, 4, NULL),
                ('p', 'm7', 'code_task', 'autonomous', 7, 0, NULL);
        )sql"));
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(
        rows(
            db.connection,
            "model_id || ',' || level || ',' || share || ',' || strikes || ',' || streak || ',' || "
            "COALESCE(untrusted_at, 'NULL') FROM trust_records ORDER BY model_id"),
        (std::vector<std::string>{"m0,trusted,100,0,2,NULL", "m1,probation,25,0,0,NULL",
                                  "m2,probation,25,0,1,NULL", "m3,trusted,12,0,4,NULL",
                                  "m7,autonomous,10,0,0,NULL"}));
}

TEST_F(MigrationTest, OldNoticesAreMarked) {
    const std::string limit = "Stopped after 12 steps, the limit set in Settings.";
    const std::string cut =
        "The reply was cut off before it finished, most likely because the model ran out of "
        "context. Any tool call "
        "in it was not run. Send a message to carry on.";
    {
        Connection conn = open_at_version(file, 23);
        ok(conn.execute_batch(R"sql(
            INSERT INTO chat_sessions (id, model_id, title, created_at, updated_at) VALUES ('s', 'm', 't', 't', 't');
        )sql"));
        struct Seed {
            const char* id;
            const char* role;
            const char* status;
            std::string content;
        } seeds[] = {
            {"1-limit", "assistant", "complete", limit},
            {"2-cut", "assistant", "complete", cut},
            {"3-user", "user", "complete", limit},
            {"4-streaming", "assistant", "streaming", limit},
            {"5-error", "assistant", "error", limit},
            {"6-longer", "assistant", "complete", limit + " Then more."},
            {"7-no-digit", "assistant", "complete",
             "Stopped after x steps, the limit set in Settings."},
            {"8-reply", "assistant", "complete", "Done."},
        };
        for (const auto& s : seeds) {
            ok(
                conn.execute("INSERT INTO chat_messages (id, session_id, role, content, status, "
                             "created_at) VALUES (?1, 's', ?2, ?3, ?4, 't')",
                             {s.id, s.role, s.content, s.status}));
        }
    }
    Database db = ok(open_database(file));
    EXPECT_EQ(rows(db.connection, "id FROM chat_messages WHERE notice = 1 ORDER BY id"),
              (std::vector<std::string>{"1-limit", "2-cut"}));
}

TEST_F(MigrationTest, IndexMigrationToleratesAnExistingIndex) {
    {
        Connection conn = open_at_version(file, 26);
        ok(conn.execute("CREATE INDEX tasks_session ON tasks (session_id)"));
    }
    EXPECT_EQ(ok(open_database(file)).schema_version, 32u);
}

TEST_F(MigrationTest, DatabaseFilesArePrivate) {
    Database db = ok(open_database(file));
    ok(db.connection.execute("INSERT INTO settings VALUES ('k', 'v', 't')"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

TEST_F(MigrationTest, BadPathsAreRefusedBeforeSqliteIsCalled) {
    const std::string nul = (dir.path() / "a").string() + std::string(1, '\0') + "b.sqlite";
    const std::string latin1 = (dir.path() / "caf\xe9.sqlite").string();
    for (const std::string& path : {nul, latin1}) {
        auto opened = open_database(std::filesystem::path(path));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, StorageError::Kind::Sqlite);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(MigrationTest, RelativePathIsOpenedAsAbsolute) {
    // A relative name starting "file:" would otherwise be read as a URI.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto opened = open_database("file:x.sqlite");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir / "file:x.sqlite"));
}

}  // namespace
}  // namespace praxle::storage
