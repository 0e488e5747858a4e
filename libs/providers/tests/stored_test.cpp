#include "praxle/providers/stored.hpp"

#include <gtest/gtest.h>

#include "praxle/providers/think.hpp"
#include "praxle/storage/database.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::providers {
namespace {

// A migrated database in a private folder.
class StoredProviders : public ::testing::Test {
  protected:
    StoredProviders() {
        auto opened = storage::open_database(dir_ / "praxle.sqlite");
        EXPECT_TRUE(opened);
        if (opened)
            db_ = std::move(*opened);
    }
    ~StoredProviders() override { db_ = storage::Database{}; }

    storage::Connection& conn() { return db_.connection; }

    void add_provider(std::string_view id, std::string_view kind, std::string_view base_url,
                      std::string_view name = "P") {
        auto done = conn().execute(
            "INSERT INTO providers (id, name, kind, base_url, scope, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'private', '2025-01-01T00:00:00.000Z', "
            "'2025-01-01T00:00:00.000Z')",
            {id, name, kind, base_url});
        ASSERT_TRUE(done) << done.error().display();
    }

    std::vector<std::pair<std::string, std::string>> starts(std::string_view id) {
        return *storage::load_think_starts(conn(), id);
    }

    std::string learned_at(std::string_view id, std::string_view model) {
        auto stmt = conn().prepare(
            "SELECT learned_at FROM model_think_start WHERE provider_id = ?1 AND model_id = ?2");
        EXPECT_TRUE(stmt->bind({id, model}));
        if (!*stmt->step())
            return "";
        return *storage::row_get_text(stmt->row(), 0);
    }

    test_support::TempDir dir_;
    storage::Database db_;
};

ProviderEndpoint endpoint(ProviderKind kind, std::string_view url) {
    return *build_provider_endpoint(kind, url, std::nullopt);
}

TEST_F(StoredProviders, SameServerIsTheOriginAndTheKind) {
    add_provider("p", "ollama", "http://10.0.0.5:11434/v1");
    struct Case {
        ProviderKind kind;
        std::string_view url;
        bool same;
    };
    const Case cases[] = {
        {ProviderKind::Ollama, "http://10.0.0.5:11434", true},
        {ProviderKind::Ollama, "http://10.0.0.5:11434/other/path", true},
        {ProviderKind::Ollama, "https://10.0.0.5:11434/v1", false},
        {ProviderKind::Ollama, "http://10.0.0.5:11435/v1", false},
        {ProviderKind::Ollama, "http://10.0.0.6:11434/v1", false},
        {ProviderKind::OpenAiCompatible, "http://10.0.0.5:11434/v1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(*provider_on_same_server(conn(), "p", endpoint(c.kind, c.url)), c.same) << c.url;
    }
    EXPECT_FALSE(*provider_on_same_server(conn(), "gone",
                                          endpoint(ProviderKind::Ollama, "http://10.0.0.5:11434")));
    add_provider("broken", "ollama", "not a url");
    EXPECT_FALSE(*provider_on_same_server(conn(), "broken",
                                          endpoint(ProviderKind::Ollama, "http://10.0.0.5:11434")));
}

TEST_F(StoredProviders, LearnedStartsAreWrittenOnceWhileTheProviderStays) {
    add_provider("p", "open_ai_compatible", "http://box:8080/v1");
    ProviderClient client;
    auto box = endpoint(ProviderKind::OpenAiCompatible, "http://box:8080/v1/");
    const std::string key = think_key("http://box:8080/v1", "qwen");
    // What the app does after a request: take the learned start, then write it.
    auto save_learned_think_start = [&] {
        if (auto start = take_learned_think_start(client, box, "qwen"))
            store_learned_think_start(conn(), "p", box, "qwen", *start);
    };

    client.think_starts().learn(key, ThinkStart::Open);
    save_learned_think_start();
    EXPECT_EQ(starts("p"), (std::vector<std::pair<std::string, std::string>>{{"qwen", "open"}}));
    std::string first = learned_at("p", "qwen");

    // The same value again is no change: nothing is written.
    client.think_starts().learn(key, ThinkStart::Open);
    ASSERT_TRUE(conn().execute("UPDATE model_think_start SET learned_at = 'kept'"));
    save_learned_think_start();
    EXPECT_EQ(learned_at("p", "qwen"), "kept");

    client.think_starts().learn(key, ThinkStart::Plain);
    save_learned_think_start();
    EXPECT_EQ(starts("p").at(0).second, "plain");
    EXPECT_NE(learned_at("p", "qwen"), "kept");

    // A provider that moved to another server gets no row; the change is not kept for later.
    ASSERT_TRUE(conn().execute("UPDATE providers SET base_url = 'http://elsewhere:8080/v1'"));
    client.think_starts().learn(key, ThinkStart::Open);
    save_learned_think_start();
    EXPECT_EQ(starts("p").at(0).second, "plain");
    EXPECT_EQ(client.think_starts().take_changed(key), std::nullopt);
}

TEST_F(StoredProviders, PreloadTakesStoredRowsFirstProviderFirst) {
    add_provider("a", "open_ai_compatible", "http://box:8080/v1", "Alpha");
    add_provider("b", "open_ai_compatible", "http://box:8080/v1/", "beta");
    add_provider("c", "ollama", "localhost:11434", "Gamma");
    auto put = [&](std::string_view id, std::string_view model, std::string_view start) {
        ASSERT_TRUE(
            conn().execute("INSERT INTO model_think_start (provider_id, model_id, start, "
                           "learned_at) VALUES (?1, ?2, ?3, 'x')",
                           {id, model, start}));
    };
    put("a", "m1", "open");
    put("b", "m1", "plain");
    put("b", "m3", "plain");
    put("c", "m4", "open");
    ProviderClient client;
    client.think_starts().learn(think_key("http://box:8080/v1", "m3"), ThinkStart::Open);
    preload_stored_think_starts(conn(), client);
    ThinkStarts& cache = client.think_starts();
    EXPECT_EQ(cache.get(think_key("http://box:8080/v1", "m1")), ThinkStart::Open);
    EXPECT_EQ(cache.get(think_key("http://box:8080/v1", "m3")), ThinkStart::Open);
    EXPECT_EQ(cache.take_changed(think_key("http://box:8080/v1", "m1")), std::nullopt);
    EXPECT_EQ(cache.get(think_key("http://localhost:11434", "m4")), std::nullopt);
}

}  // namespace
}  // namespace praxle::providers
