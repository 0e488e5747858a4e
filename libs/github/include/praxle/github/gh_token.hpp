#pragma once
// The GitHub command-line program as a token source: `gh auth token --hostname github.com`, run
// with the program's environment, standard input and standard error on /dev/null, ended with its
// group after 5 seconds. The token it gives is kept in memory for the process (never on disk)
// until forget_gh_token.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::github {

// Tried in order: a bare name is looked up in the absolute entries of PATH, a path used as it is.
std::vector<std::string> default_gh_candidates();

// A token from the cache, or else from the first candidate that exists. Failures have the code
// credentials: "the GitHub CLI (gh) is not installed", "the GitHub CLI is not signed in; run
// `gh auth login` first", "the GitHub CLI did not answer", or the system's text of a failed start.
Expected<std::string, CommandError> read_gh_token(const std::vector<std::string>& candidates);

// Empties the cache, so that the next read runs gh again.
void forget_gh_token();

}  // namespace praxle::github
