#pragma once
// An AppState for tests: a lock file in a fresh folder, a fake clock, and a database that is
// either left unopened (for the in-memory tables) or opened and migrated in that folder.

#include <memory>

#include "core/state.hpp"
#include "praxle/base/time.hpp"
#include "praxle/platform/lock_file.hpp"
#include "praxle/test_support/fake_clock.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop::testing {

inline RunInput provider_run(std::string provider_id) {
    RunInput input;
    input.provider_id = std::move(provider_id);
    return input;
}

struct StateFixture {
    explicit StateFixture(bool open_database = false) {
        auto lock = platform::LockFile::acquire(dir / "praxle.lock");
        storage::Database database;
        if (open_database) {
            auto opened = storage::open_database(dir / "praxle.sqlite");
            if (opened)
                database = std::move(*opened);
        }
        state =
            std::make_shared<AppState>(std::move(*lock), std::move(database), dir.path(), clock);
        // No test reaches GitHub or the machine's gh: a test that forgets its fake API meets a
        // closed loopback port.
        state->github_api_base = "http://127.0.0.1:9";
        state->gh_candidates = {};
    }

    test_support::TempDir dir;
    test_support::FakeClock clock;
    std::shared_ptr<AppState> state;
};

}  // namespace praxle::desktop::testing
