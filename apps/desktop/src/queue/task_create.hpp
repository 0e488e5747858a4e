#pragma once
// Creating a task: the input record the front end (and the GitHub issue command) sends, and
// submit_task, which checks it, stores the task with its creation event and announces it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/command_error.hpp"
#include "praxle/base/expected.hpp"
#include "praxle/base/json_read.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/task.hpp"

namespace praxle::desktop {

class App;
struct AppState;

// Read strictly: an object (unknown members ignored, repeated ones refused) or an array of all
// eleven values in this order. `access` and `approval` are words, or an object holding the word
// as its only key with null as its value.
struct TaskInput {
    std::string workspace_id;
    std::string title;
    std::string prompt;
    std::string provider_id;
    std::string model_id;
    Access access = Access::Ask;
    Approval approval = Approval::Manual;
    std::uint8_t priority = 0;
    std::vector<std::string> depends_on;
    bool draft = false;
    std::optional<std::string> branch;
};
void read_json(json::Reader& reader, TaskInput& input);

inline constexpr std::size_t kTaskTitleChars = 60;

// The title a task is stored with: the given one when it holds anything but white space,
// otherwise the prompt's first non-blank line, trimmed and clipped to 60 characters with "…".
std::string task_title(std::string_view title, std::string_view prompt);

// Checks the input (prompt, access, workspace, model server after the leader's substitution,
// dependencies) and stores it in one database hold; then task_updated and a scheduler wake-up.
// Nothing is stored or sent on failure.
Expected<storage::Task, CommandError> submit_task(App& app, AppState& state,
                                                  const TaskInput& input);

}  // namespace praxle::desktop
