#include "queue/task_create.hpp"

#include <array>
#include <span>

#include "core/app.hpp"
#include "core/state.hpp"
#include "praxle/base/text.hpp"
#include "praxle/storage/provider.hpp"
#include "praxle/storage/team.hpp"
#include "praxle/storage/workspace.hpp"
#include "queue/task_common.hpp"

namespace praxle::desktop {
namespace {

// clang-format off
constexpr json::Field kTaskInputFields[] = {
    {"workspace_id"}, {"title"}, {"prompt"}, {"provider_id"}, {"model_id"}, {"access"},
    {"approval"}, {"priority"}, {"depends_on"}, {"draft"}, {"branch", json::kOptional},
};
// clang-format on
constexpr json::Record kTaskInput{"struct TaskInput", kTaskInputFields};

// A word, or an object whose only member is the word with null as its value.
template <HasWords E>
struct WordValue {
    E* out;
};

template <HasWords E>
void read_json(json::Reader& reader, WordValue<E>& word) {
    if (reader.peek() != json::Kind::object) {
        reader.read(*word.out);
        return;
    }
    const std::span<const std::string_view> words = words_of<E>();
    std::size_t members = 0;
    reader.read_object(
        [&](std::string_view key) {
            ++members;
            if (members > 1) {
                reader.fail("invalid type: map, expected string or map with a single key");
                return;
            }
            bool known = false;
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (words[i] == key) {
                    *word.out = static_cast<E>(i);
                    known = true;
                }
            }
            if (!known) {
                reader.fail("unknown variant `" + std::string(key) + "`, expected " +
                            json::expected_words(words));
                return;
            }
            if (!reader.skip_null())
                reader.fail_invalid_type("unit");
        },
        "string or map with a single key");
    if (reader.ok() && members == 0)
        reader.fail("invalid type: map, expected string or map with a single key");
}

CommandError invalid_input(std::string_view message) {
    return CommandError{ErrorCode::InvalidInput, std::string(message)};
}

}  // namespace

void read_json(json::Reader& reader, TaskInput& input) {
    WordValue<Access> access{&input.access};
    WordValue<Approval> approval{&input.approval};
    reader.read_fields(kTaskInput, input.workspace_id, input.title, input.prompt, input.provider_id,
                       input.model_id, access, approval, input.priority, input.depends_on,
                       input.draft, input.branch);
}

std::string task_title(std::string_view title, std::string_view prompt) {
    if (!is_blank(title))
        return std::string(title);
    std::size_t start = 0;
    while (start <= prompt.size()) {
        std::size_t end = prompt.find('\n', start);
        if (end == std::string_view::npos)
            end = prompt.size();
        std::string_view line = prompt.substr(start, end - start);
        if (!is_blank(line))
            return clip_chars(trim_white_space(line), kTaskTitleChars);
        start = end + 1;
    }
    return {};
}

Expected<storage::Task, CommandError> submit_task(App& app, AppState& state,
                                                  const TaskInput& input) {
    if (is_blank(input.prompt))
        return unexpected(invalid_input("describe what the task should do"));
    if (input.access == Access::None)
        return unexpected(invalid_input("a task needs Ask, Edit or Agent access"));

    storage::NewTask task;
    task.workspace_id = input.workspace_id;
    task.title = task_title(input.title, input.prompt);
    task.prompt = input.prompt;
    task.provider_id = input.provider_id;
    task.model_id = input.model_id;
    task.depends_on = input.depends_on;
    task.branch = input.branch;
    task.draft = input.draft;
    task.access = input.access;
    task.approval = input.approval;
    task.priority = input.priority;

    auto stored = [&]() -> Expected<storage::Task, CommandError> {
        DatabaseLock lock = state.db.lock();
        auto workspace = storage::load_workspace(lock, task.workspace_id);
        if (!workspace)
            return unexpected(convert_storage_error(workspace.error()));
        if (!*workspace)
            return unexpected(CommandError{ErrorCode::NotFound, "workspace not found"});
        auto leader = storage::load_team_leader(lock);
        if (!leader)
            return unexpected(convert_storage_error(leader.error()));
        if (*leader) {
            task.provider_id = (*leader)->provider_id;
            task.model_id = (*leader)->model_id;
        }
        auto provider = storage::load_provider(lock, task.provider_id);
        if (!provider)
            return unexpected(convert_storage_error(provider.error()));
        if (!*provider)
            return unexpected(CommandError{ErrorCode::NotFound, "provider not found"});
        for (const std::string& dependency : task.depends_on) {
            auto found = storage::load_task(lock, dependency);
            if (!found)
                return unexpected(convert_storage_error(found.error()));
            if (!*found)
                return unexpected(invalid_input("a task it depends on no longer exists"));
        }
        auto inserted = storage::insert_task(lock, task);
        if (!inserted)
            return unexpected(convert_storage_error(inserted.error()));
        return std::move(*inserted);
    }();
    if (!stored)
        return stored;
    notify_task_changed(app, state, *stored);
    return stored;
}

}  // namespace praxle::desktop
