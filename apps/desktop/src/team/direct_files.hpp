#pragma once
// What a direct job's run prepares before its worker's first turn: the record of the job's files
// as the worker knows them, the job's tool context carrying it, and a snapshot of every file the
// job may write, against which its changes are measured afterwards.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "praxle/agent/planner.hpp"
#include "praxle/agent/team_files.hpp"
#include "praxle/base/expected.hpp"

namespace praxle::desktop {

struct FileSnapshot {
    std::string path;                   // the owned path as the job lists it
    std::optional<std::string> before;  // the whole text then; none when there was no file
    bool operator==(const FileSnapshot&) const = default;
};

struct DirectSetup {
    std::shared_ptr<const agent::ToolContext> tool_context;  // carries the record
    std::shared_ptr<agent::WorkerFileRecord> read_record;
    std::vector<FileSnapshot> snapshots;  // in the order of the owned files
};

// Blocking; takes no lock of the application. Each owned file's record entry is seeded with the
// hash of the input file of the same lock key as it was read at delegation (none without one).
// An owned path outside the path rules, a file whose state cannot be read, or a file the read
// refuses ends it with that error and nothing else.
Expected<DirectSetup, agent::ToolError> prepare_direct_files(
    const agent::ToolContext& context, const std::vector<std::string>& owned_files,
    const std::vector<agent::JobFile>& input_files);

}  // namespace praxle::desktop
