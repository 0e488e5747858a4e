#include "praxle/github/gh_token.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "praxle/base/checked_mutex.hpp"
#include "praxle/base/text.hpp"
#include "praxle/github/client.hpp"
#include "praxle/platform/process.hpp"

namespace praxle::github {
namespace {

constexpr LockClass kGhTokenCacheLock{"gh_token_cache"};
constexpr std::chrono::seconds kGhTimeLimit{5};
constexpr std::chrono::milliseconds kGhPoll{20};
constexpr std::size_t kGhOutputLimit = 64 * 1024;

struct GhTokenCache {
    CheckedMutex mutex{kGhTokenCacheLock};
    std::optional<std::string> token;
};

GhTokenCache& cache() {
    static GhTokenCache instance;
    return instance;
}

CommandError credentials(std::string message) {
    return CommandError{ErrorCode::Credentials, std::move(message)};
}

std::optional<std::filesystem::path> resolve(const std::string& candidate) {
    const char* path = std::getenv("PATH");
    return platform::find_program(candidate, path ? path : "");
}

}  // namespace

std::vector<std::string> default_gh_candidates() {
    return {"gh", "/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"};
}

Expected<std::string, CommandError> read_gh_token(const std::vector<std::string>& candidates) {
    {
        std::lock_guard hold(cache().mutex);
        if (cache().token)
            return *cache().token;
    }
    for (const std::string& candidate : candidates) {
        std::optional<std::filesystem::path> program = resolve(candidate);
        if (!program)
            continue;
        platform::ProcessSpec spec;
        spec.program = *program;
        spec.args = {"auth", "token", "--hostname", std::string(kGithubHost)};
        spec.env = platform::current_environment();
        spec.out = platform::OutputCapture::head(kGhOutputLimit);
        spec.err = platform::OutputCapture::discard();
        spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kGhTimeLimit);
        spec.poll_interval = kGhPoll;
        spec.grace_after_end = std::chrono::milliseconds(200);
        auto run = platform::run_process(spec);
        if (!run) {
            if (run.error().error_number == ENOENT)
                continue;
            return unexpected(credentials(run.error().text()));
        }
        if (run->ending != platform::ProcessResult::Ending::exited)
            return unexpected(credentials("the GitHub CLI did not answer"));
        std::string out = is_valid_utf8(run->out.bytes) ? run->out.bytes : std::string();
        std::string token(trim_white_space(out));
        if (run->exit_code != 0 || token.empty())
            return unexpected(
                credentials("the GitHub CLI is not signed in; run `gh auth login` first"));
        std::lock_guard hold(cache().mutex);
        cache().token = token;
        return token;
    }
    return unexpected(credentials("the GitHub CLI (gh) is not installed"));
}

void forget_gh_token() {
    std::lock_guard hold(cache().mutex);
    cache().token.reset();
}

}  // namespace praxle::github
