// The front end's file commands: listing, reading and searching a workspace, previewing and
// applying patches, and showing a workspace path in the file manager. Each resolves the
// workspace first; the async ones do their file work on the executor thread they run on.
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/storage/json_fields.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/patch.hpp"
#include "praxle/workspace/paths.hpp"
#include "praxle/workspace/search.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using workspace::FileChange;
using workspace::WorkspaceError;

CommandFailure workspace_failure(const WorkspaceError& error) {
    return command_failure(workspace::to_command_error(error));
}

Expected<fs::path, CommandFailure> workspace_root(App& app, CommandArgs& args,
                                                  const std::string& workspace_id) {
    AppState& state = TRY(args.app_state(app));
    auto root = resolve_workspace(state, workspace_id);
    if (!root)
        return unexpected(command_failure(root.error()));
    return std::move(*root);
}

CommandResult list_dir(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto path = TRY(args.required<std::string>("path"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto entries = workspace::list_workspace_dir(root, path);
    if (!entries)
        return unexpected(workspace_failure(entries.error()));
    std::string out;
    workspace::write_json(*entries, out);
    return out;
}

CommandResult read_file(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto path = TRY(args.required<std::string>("path"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto read = workspace::read_workspace_file(root, path);
    if (!read)
        return unexpected(workspace_failure(read.error()));
    std::string out;
    workspace::write_json(*read, out);
    return out;
}

CommandResult search_files(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto query = TRY(args.required<std::string>("query"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto result = workspace::search_workspace(root, workspace::SearchQuery{.query = query});
    if (!result)
        return unexpected(workspace_failure(result.error()));
    std::string out;
    workspace::write_json(*result, out);
    return out;
}

CommandResult preview_patch(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto changes = TRY(args.required<std::vector<FileChange>>("changes"));
    const bool create_folders = TRY(args.optional<bool>("createFolders")).value_or(false);
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    auto files = workspace::preview_changes(root, changes, create_folders);
    if (!files)
        return unexpected(workspace_failure(files.error()));
    std::string out;
    json::ObjectWriter object(out);
    storage::write_file_diffs(object, *files);
    object.close();
    return out;
}

CommandResult apply_patch(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto changes = TRY(args.required<std::vector<FileChange>>("changes"));
    const bool create_folders = TRY(args.optional<bool>("createFolders")).value_or(false);
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const FileChange& change : changes)
        paths.push_back(change.path);

    CommandResult result = [&]() -> CommandResult {
        const fs::path root = TRY(workspace_root(app, args, workspace_id));
        auto hashes = workspace::apply_changes(root, changes, create_folders);
        if (!hashes)
            return unexpected(workspace_failure(hashes.error()));
        std::string out;
        json::ObjectWriter object(out);
        json::write_str_list_field(object, "hashes", *hashes);
        object.close();
        return out;
    }();
    // Whatever happened, the editor and the explorer look at these files again.
    emit_app_event(app, FilesChanged{std::move(workspace_id), std::move(paths)});
    return result;
}

CommandResult reveal_path(App& app, CommandArgs& args) {
    auto workspace_id = TRY(args.required<std::string>("workspaceId"));
    auto path = TRY(args.required<std::string>("path"));
    const fs::path root = TRY(workspace_root(app, args, workspace_id));
    Expected<void, std::string> shown;
    if (path.empty()) {
        shown = app.shell().open_path(root);
    } else {
        auto resolved = workspace::resolve_workspace_path(root, path);
        if (!resolved)
            return unexpected(workspace_failure(resolved.error()));
        shown = app.shell().reveal_in_folder(*resolved);
    }
    if (!shown)
        return error_result(ErrorCode::Internal, shown.error());
    return std::string("null");
}

}  // namespace

void add_file_commands(CommandTable& table) {
    add_command(table, "list_dir", Runs::async, list_dir);
    add_command(table, "read_file", Runs::async, read_file);
    add_command(table, "search_files", Runs::async, search_files);
    add_command(table, "preview_patch", Runs::async, preview_patch);
    add_command(table, "apply_patch", Runs::async, apply_patch);
    add_command(table, "reveal_path", Runs::sync, reveal_path);
}

}  // namespace praxle::desktop
