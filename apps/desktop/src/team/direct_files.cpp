#include "team/direct_files.hpp"

#include "praxle/agent/edits.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/paths.hpp"

namespace praxle::desktop {

namespace {

agent::ToolError failed(const workspace::WorkspaceError& error) {
    return agent::ToolError{agent::ToolErrorKind::Failed, error.display()};
}

}  // namespace

Expected<DirectSetup, agent::ToolError> prepare_direct_files(
    const agent::ToolContext& context, const std::vector<std::string>& owned_files,
    const std::vector<agent::JobFile>& input_files) {
    for (const std::string& path : owned_files) {
        if (auto checked = workspace::normalize_relative_path(context.root, path); !checked)
            return unexpected(failed(checked.error()));
    }
    // The record keys the owned files itself; a later spelling of one key replaces an earlier.
    auto record = std::make_shared<agent::WorkerFileRecord>(owned_files);
    for (const std::string& path : owned_files) {
        const std::string key = agent::lock_key(path);
        std::optional<std::string> seed;
        for (const agent::JobFile& input : input_files) {
            if (agent::lock_key(input.path) == key) {
                seed = input.file_hash;
                break;
            }
        }
        record->set_read_hash(key, std::move(seed));
    }

    std::vector<FileSnapshot> snapshots;
    for (const std::string& path : owned_files) {
        auto hash = workspace::current_file_hash(context.root, path);
        if (!hash)
            return unexpected(failed(hash.error()));
        if (!*hash) {
            snapshots.push_back(FileSnapshot{path, std::nullopt});
            continue;
        }
        std::string text = TRY(agent::read_text_for_tool(context.root, path));
        snapshots.push_back(FileSnapshot{path, std::move(text)});
    }

    auto job_context = std::make_shared<agent::ToolContext>(context);
    job_context->worker_job = record;
    return DirectSetup{std::move(job_context), std::move(record), std::move(snapshots)};
}

}  // namespace praxle::desktop
