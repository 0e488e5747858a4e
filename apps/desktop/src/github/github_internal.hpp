#pragma once
// What the GitHub command files share: error conversions and the steps' fault wrapper.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "dispatch/command_args.hpp"
#include "dispatch/commands.hpp"
#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/git/error.hpp"
#include "praxle/github/client.hpp"
#include "praxle/storage/error.hpp"

namespace praxle::desktop {

// The command groups add_github_commands registers.
void add_github_link_commands(CommandTable& table);
void add_github_issue_commands(CommandTable& table);
void add_github_pull_commands(CommandTable& table);

}  // namespace praxle::desktop

namespace praxle::desktop::github_detail {

inline CommandError storage_failure(const storage::StorageError& error) {
    return CommandError{ErrorCode::Storage, error.display()};
}

inline CommandError invalid_input(std::string message) {
    return CommandError{ErrorCode::InvalidInput, std::move(message)};
}

template <typename T>
Expected<T, CommandFailure> or_failure(Expected<T, CommandError> result) {
    return map_error(std::move(result), command_failure);
}

template <typename T>
Expected<T, CommandError> from_github(Expected<T, github::GitHubError> result) {
    return map_error(std::move(result), github::convert_github_error);
}

// A blocking step: a fault of ours that escapes it becomes internal with its text.
template <typename Step>
auto guarded(Step&& step) -> std::invoke_result_t<Step> {
    using Result = std::invoke_result_t<Step>;
    return catch_thrown([&]() -> Result { return step(); },
                        [](std::optional<std::string_view> thrown) -> Result {
                            return unexpected(thrown_internal_error(thrown));
                        });
}

// A Git step whose GitError becomes its command error.
template <typename Step>
auto git_guarded(Step&& step)
    -> Expected<typename std::invoke_result_t<Step>::value_type, CommandError> {
    using Value = typename std::invoke_result_t<Step>::value_type;
    return guarded([&]() -> Expected<Value, CommandError> {
        return map_error(step(), git::convert_git_error);
    });
}

}  // namespace praxle::desktop::github_detail
