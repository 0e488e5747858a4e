#include "core/startup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/fake_shell.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/providers/client.hpp"
#include "praxle/providers/endpoint.hpp"
#include "praxle/providers/think.hpp"
#include "praxle/storage/sqlite.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(StartupDialogs, EachFailureHasItsTitleTextIconAndExitCode) {
    StartupDialog running =
        startup_dialog({StartupError::Kind::AlreadyRunning, "/d/com.praxle.desktop", ""});
    EXPECT_EQ(running.title, "Praxle");
    EXPECT_EQ(
        running.text,
        "Praxle is already running. Another copy is using its data folder, /d/com.praxle.desktop.");
    EXPECT_EQ(running.kind, MessageKind::info);
    EXPECT_EQ(running.exit_code, 0);

    StartupDialog folder =
        startup_dialog({StartupError::Kind::DataFolder, "(not found)", "no HOME"});
    EXPECT_EQ(folder.title, "Praxle could not start");
    EXPECT_EQ(folder.text, "Could not use the data folder (not found): no HOME");
    EXPECT_EQ(folder.kind, MessageKind::error);
    EXPECT_EQ(folder.exit_code, 1);

    StartupDialog database =
        startup_dialog({StartupError::Kind::DatabaseOpen, "/d/praxle.sqlite", "bad"});
    EXPECT_EQ(database.text, "Could not open the database /d/praxle.sqlite: bad");
    EXPECT_EQ(database.exit_code, 1);
}

TEST(StartupSteps, TheDataFolderIsCreatedPrivateWithItsParents) {
    test_support::TempDir dir;
    auto created = prepare_data_folder(dir / "share/com.praxle.desktop");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(mode_of(dir / "share"), 0700u);
    EXPECT_EQ(mode_of(dir / "share/com.praxle.desktop"), 0700u);
    EXPECT_TRUE(prepare_data_folder(dir / "share/com.praxle.desktop").has_value())
        << "an existing folder is fine";

    EXPECT_EQ(prepare_data_folder(std::nullopt).error().path, "(not found)");
    test_support::write_file(dir / "file", "x");
    StartupError blocked = prepare_data_folder(dir / "file/sub").error();
    EXPECT_EQ(blocked.kind, StartupError::Kind::DataFolder);
    EXPECT_EQ(blocked.path, (dir / "file/sub").string());
    EXPECT_EQ(blocked.error, "Not a directory (os error 20)");
}

TEST(StartupSteps, TheLockTellsAnotherCopyFromAFolderInTheWay) {
    test_support::TempDir dir;
    auto first = lock_data_folder(dir.path());
    ASSERT_TRUE(first.has_value());
    StartupError second = lock_data_folder(dir.path()).error();
    EXPECT_EQ(second.kind, StartupError::Kind::AlreadyRunning);
    EXPECT_EQ(second.path, dir.path().string());

    test_support::TempDir other;
    fs::create_directory(other / "praxle.lock");
    StartupError folder = lock_data_folder(other.path()).error();
    EXPECT_EQ(folder.kind, StartupError::Kind::DataFolder);
    EXPECT_EQ(folder.path, other.path().string()) << "the data folder, not the lock file";
    EXPECT_EQ(folder.error, "Is a directory (os error 21)");
}

TEST(StartupSteps, ADatabaseFromALaterBuildIsRefusedUntouched) {
    test_support::TempDir dir;
    {
        auto conn = storage::Connection::open((dir / "praxle.sqlite").string());
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE keep (x); PRAGMA user_version = 33;"));
    }
    StartupError error = open_app_database(dir.path()).error();
    EXPECT_EQ(error.kind, StartupError::Kind::DatabaseOpen);
    EXPECT_EQ(error.path, (dir / "praxle.sqlite").string());
    EXPECT_EQ(error.error, "database schema version 33 is newer than this build supports (32)");

    test_support::TempDir fresh;
    auto database = open_app_database(fresh.path());
    ASSERT_TRUE(database.has_value());
    EXPECT_EQ(database->schema_version, 32u);
}

TEST(StartupFailure, HidesTheWindowShowsTheDialogAndExitsWithItsCode) {
    testing::FakeShell shell;
    Executor executor;
    App app(shell, shell, executor);
    show_startup_failure(app, {StartupError::Kind::AlreadyRunning, "/d", ""});
    EXPECT_THAT(
        shell.requests(),
        ElementsAre(
            "hide", "navigate about:blank",
            "message Praxle: Praxle is already running. Another copy is using its data folder, /d.",
            "exit 0"));
}

TEST(StartupSteps, StoredThinkStartsArePreloadedInProviderOrder) {
    test_support::TempDir dir;
    auto database = open_app_database(dir.path());
    ASSERT_TRUE(database.has_value());
    ASSERT_TRUE(database->connection.execute_batch(
        "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) VALUES "
        "('p1', 'alpha', 'ollama', 'http://127.0.0.1:11434/', 'loopback', 't', 't'),"
        "('p2', 'Beta', 'ollama', 'http://127.0.0.1:11434', 'loopback', 't', 't'),"
        "('p3', 'gamma', 'ollama', 'ftp://127.0.0.1', 'loopback', 't', 't');"
        "INSERT INTO model_think_start VALUES ('p1', 'qwen', 'open', 't'), ('p2', 'qwen', 'plain', "
        "'t'),"
        "('p2', 'deep', 'plain', 't'), ('p3', 'm', 'open', 't');"));
    providers::ProviderClient client;
    preload_stored_think_starts(*database, client);

    auto endpoint = providers::build_provider_endpoint(ProviderKind::Ollama,
                                                       "http://127.0.0.1:11434", std::nullopt);
    ASSERT_TRUE(endpoint.has_value());
    auto key = [&](std::string_view model) {
        return providers::think_key(endpoint->base_url.text(), model);
    };
    // One server under two providers: the first by name supplies the marker.
    EXPECT_EQ(client.think_starts().get(key("qwen")), providers::ThinkStart::Open);
    EXPECT_EQ(client.think_starts().get(key("deep")), providers::ThinkStart::Plain);
    EXPECT_FALSE(client.think_starts().get(key("m")).has_value());
}

}  // namespace
}  // namespace praxle::desktop
