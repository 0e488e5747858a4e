#include "praxle/workspace/patch.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "patch_hooks.hpp"
#include "praxle/base/debug_quote.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/diff.hpp"
#include "praxle/workspace/files.hpp"
#include "praxle/workspace/listing.hpp"
#include "praxle/workspace/paths.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

std::function<void(std::size_t)>& before_commit_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

constexpr std::size_t kTempNameChars = 6;
constexpr int kTempNameAttempts = 100;
constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr json::Field kFileChangeFields[] = {{"path"},
                                             {"expected_hash", json::kOptional},
                                             {"new_content"},
                                             {"byte_order_mark", json::kDefaulted}};
constexpr json::Record kFileChangeRecord{"struct FileChange", kFileChangeFields};

bool is_read_only(const fs::path& path) {
    const auto info = stat_path(path.c_str());
    return info && (info->st_mode & 0222) == 0;
}

WorkspaceError read_only_error(std::string_view requested) {
    return WorkspaceError::protected_path(std::string(requested) +
                                          ": the file is read-only; make it writable to change it");
}

// Where a change may be written: with `create_folders` missing folders are acceptable.
Expected<void, WorkspaceError> check_write_target(const fs::path& root, std::string_view path,
                                                  bool create_folders) {
    if (create_folders) {
        TRY(ensure_parent_folders(root, path, false));
    } else {
        TRY(resolve_write_target(root, path));
    }
    return {};
}

std::string temp_name() {
    unsigned char random[kTempNameChars];
    if (RAND_bytes(random, sizeof random) != 1)
        fatal("the random generator works");
    std::string name = ".tmp";
    for (unsigned char byte : random)
        name.push_back(kTempAlphabet[byte % kTempAlphabet.size()]);
    return name;
}

// One change written to its temporary file and waiting to be moved into place. Until it is
// moved it owns the temporary file: dropping it deletes the file.
struct StagedWrite {
    UniqueFd folder;  // the target's folder: every step of the write works relative to it
    fs::path folder_path;
    std::string temp;  // the temporary file's name inside the folder
    UniqueFd file;
    fs::path target;
    std::string requested;
    std::optional<std::string> expected_hash;
    bool bom = false;  // the current file's mark as seen while staging
    std::string hash;
    bool moved = false;

    StagedWrite() = default;
    StagedWrite(StagedWrite&&) noexcept = default;
    StagedWrite& operator=(StagedWrite&&) = delete;
    ~StagedWrite() {
        if (!moved && folder && !temp.empty())
            ::unlinkat(folder.get(), temp.c_str(), 0);
    }
};

// The bytes written for a change: the byte-order-mark choice applied.
std::string bytes_to_write(const FileChange& change, bool current_has_bom) {
    const std::string_view content = change.new_content;
    const bool has_mark = starts_with_bom(content);
    if (change.byte_order_mark == false)
        return std::string(strip_bom(content));
    const bool add = change.byte_order_mark == true ? !has_mark : current_has_bom && !has_mark;
    return add ? std::string(kUtf8Bom) + std::string(content) : std::string(content);
}

WorkspaceError temp_error(const fs::path& folder, const OsError& error) {
    return WorkspaceError::cannot_resolve(
        folder, OsError::raised(error.code, fmt::format("{} at path {}", error.text,
                                                        debug_quote(folder.native()))));
}

Expected<StagedWrite, WorkspaceError> stage(const fs::path& root, const FileChange& change) {
    const fs::path target = TRY(resolve_write_target(root, change.path));
    const bool bom = TRY(recheck_current_file(target, change.path, change.expected_hash));
    if (is_read_only(target))
        return unexpected(read_only_error(change.path));

    StagedWrite staged;
    staged.folder_path = target.parent_path();
    staged.target = target;
    staged.requested = change.path;
    staged.expected_hash = change.expected_hash;
    staged.bom = bom;
    staged.folder =
        UniqueFd(::open(staged.folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged.folder.get() < 0) {
        return unexpected(temp_error(staged.folder_path, OsError::from_errno(errno)));
    }
    for (int attempt = 0;; ++attempt) {
        if (attempt == kTempNameAttempts) {
            return unexpected(temp_error(
                staged.folder_path, OsError::raised(EEXIST, "too many temporary files exist")));
        }
        std::string name = temp_name();
        const int fd = ::openat(staged.folder.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            staged.file = UniqueFd(fd);
            staged.temp = std::move(name);
            break;
        }
        if (errno != EEXIST) {
            return unexpected(temp_error(staged.folder_path, OsError::from_errno(errno)));
        }
    }
    const fs::path temp_path = staged.folder_path / staged.temp;
    auto io_error = [&](int error) {
        return unexpected(WorkspaceError::cannot_resolve(temp_path, OsError::from_errno(error)));
    };

    // A replaced file keeps its permission bits (scripts stay executable); a new one has
    // 0666 less the umask from its creation.
    if (change.expected_hash) {
        if (const auto info = stat_path(target.c_str())) {
            if (::fchmod(staged.file.get(), info->st_mode & 0777) != 0)
                return io_error(errno);
        }
    }
    const std::string bytes = bytes_to_write(change, bom);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::write(staged.file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_error(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(staged.file.get()) != 0)
        return io_error(errno);
    staged.hash = content_hash(bytes);
    return staged;
}

// Moves a staged file into place: over the target when the change replaces a file, never over
// one when it creates a file.
Expected<void, WorkspaceError> commit(const fs::path& root, StagedWrite& staged) {
    const fs::path target = TRY(resolve_write_target(root, staged.requested));
    const bool bom = TRY(recheck_current_file(target, staged.requested, staged.expected_hash));
    if (bom != staged.bom || target != staged.target) {
        return unexpected(
            WorkspaceError::conflict(staged.requested + " changed on disk since it was opened"));
    }
    const std::string name = staged.target.filename().native();
    const int dir = staged.folder.get();
    int result;
    if (staged.expected_hash) {
        result = ::renameat(dir, staged.temp.c_str(), dir, name.c_str());
    } else {
        result = ::renameat2(dir, staged.temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // File systems without RENAME_NOREPLACE: a hard link refuses an existing name too.
            result = ::linkat(dir, staged.temp.c_str(), dir, name.c_str(), 0);
            if (result == 0)
                ::unlinkat(dir, staged.temp.c_str(), 0);
        }
    }
    if (result != 0) {
        const int error = errno;
        if (error == EEXIST) {
            return unexpected(WorkspaceError::conflict(staged.requested + " already exists"));
        }
        return unexpected(
            WorkspaceError::cannot_resolve(staged.target, OsError::from_errno(error)));
    }
    staged.moved = true;
    ::fsync(dir);
    staged.file.reset();
    return {};
}

void remove_created_folders(const std::vector<fs::path>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        ::rmdir(it->c_str());
}

}  // namespace

void detail::set_before_commit_hook(std::function<void(std::size_t)> hook) {
    before_commit_hook() = std::move(hook);
}

void read_json(json::Reader& reader, FileChange& change) {
    reader.read_fields(kFileChangeRecord, change.path, change.expected_hash, change.new_content,
                       change.byte_order_mark);
}

FileDiff build_unified_diff(std::string_view path, std::optional<std::string_view> old_text,
                            std::string_view new_text, Deadline deadline) {
    UnifiedDiff diff = unified_diff(path, old_text, new_text, deadline);
    return FileDiff{.path = std::string(path),
                    .is_new = !old_text.has_value(),
                    .diff = std::move(diff.text),
                    .additions = diff.additions,
                    .deletions = diff.deletions,
                    .read_only = false};
}

std::string clean_patch_path(std::string_view path, bool nfc_form) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    return nfc_form ? nfc(out) : out;
}

std::string patch_path_key(const fs::path& root, std::string_view path) {
    fs::path probe = root / clean_patch_path(path, false);
    std::deque<std::string> peeled;
    for (;;) {
        if (auto canonical = canonicalize(probe)) {
            std::string key = canonical->native();
            for (const std::string& name : peeled)
                key.append("/").append(name);
            return nfc(to_utf8_lossy(key));
        }
        const fs::path parent = probe.parent_path();
        const auto below_root = relative_to_root(parent, root);
        if (!probe.has_filename() || parent == probe || !below_root || below_root->empty())
            break;
        peeled.push_front(probe.filename().native());
        probe = parent;
    }
    return clean_patch_path(path, true);
}

Expected<void, WorkspaceError> validate_changes(const fs::path& root,
                                                const std::vector<FileChange>& changes) {
    if (changes.empty())
        return unexpected(WorkspaceError::invalid_path("the patch changes nothing"));
    if (changes.size() > kMaxPatchFiles) {
        return unexpected(WorkspaceError::invalid_path(
            fmt::format("a patch may change at most {} files", kMaxPatchFiles)));
    }
    std::vector<std::string> keys;
    keys.reserve(changes.size());
    for (const FileChange& change : changes) {
        std::string key = patch_path_key(root, change.path);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            return unexpected(
                WorkspaceError::invalid_path(change.path + " appears more than once in the patch"));
        }
        keys.push_back(std::move(key));
    }
    // Keys are worked out afresh: the disk may have changed since the first pass.
    for (std::size_t i = 0; i < changes.size(); ++i)
        keys[i] = patch_path_key(root, changes[i].path);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string& key = keys[i];
        for (std::size_t j = 0; j < changes.size(); ++j) {
            const std::string& other = keys[j];
            if (i != j && other.size() > key.size() && other.starts_with(key) &&
                (other[key.size()] == '/' || other[key.size()] == '\\')) {
                return unexpected(WorkspaceError::invalid_path(
                    changes[i].path + " is both a file and a folder in the patch"));
            }
        }
    }
    return {};
}

Expected<std::vector<FileDiff>, WorkspaceError> preview_changes(
    const fs::path& root, const std::vector<FileChange>& changes, bool create_folders) {
    TRY(validate_changes(root, changes));
    const Deadline deadline = deadline_after(kPreviewDiffBudget);
    std::vector<FileDiff> diffs;
    diffs.reserve(changes.size());
    for (const FileChange& change : changes) {
        TRY(check_write_target(root, change.path, create_folders));
        auto resolved = resolve_workspace_path(root, change.path);
        if (!resolved) {
            if (resolved.error().kind() != WorkspaceErrorKind::DoesNotExist) {
                return unexpected(std::move(resolved).error());
            }
            diffs.push_back(
                build_unified_diff(change.path, std::nullopt, change.new_content, deadline));
            continue;
        }
        TRY(check_resolved_target(root, *resolved, change.path));
        const bool read_only = is_read_only(*resolved);
        const std::string bytes = TRY(read_existing_file(*resolved, change.path));
        if (!is_valid_utf8(bytes)) {
            return unexpected(WorkspaceError::invalid_path(change.path + ": not a text file"));
        }
        std::string_view old_text = bytes;
        std::string_view new_text = change.new_content;
        if (starts_with_bom(old_text)) {
            old_text = strip_bom(old_text);
            new_text = strip_bom(new_text);
        }
        FileDiff diff = build_unified_diff(change.path, old_text, new_text, deadline);
        diff.read_only = read_only;
        diffs.push_back(std::move(diff));
    }
    return diffs;
}

Expected<bool, WorkspaceError> recheck_current_file(
    const fs::path& target, std::string_view requested,
    const std::optional<std::string>& expected_hash) {
    const auto info = stat_path(target.c_str());
    if (!info) {
        if (info.error() == ENOENT || info.error() == ENOTDIR) {
            if (expected_hash) {
                return unexpected(
                    WorkspaceError::conflict(std::string(requested) + " no longer exists"));
            }
            return false;
        }
        return unexpected(
            WorkspaceError::cannot_resolve(target, OsError::from_errno(info.error())));
    }
    if (!expected_hash) {
        return unexpected(WorkspaceError::conflict(std::string(requested) + " already exists"));
    }
    const std::string bytes = TRY(read_existing_file(target, requested));
    if (content_hash(bytes) != *expected_hash) {
        return unexpected(WorkspaceError::conflict(std::string(requested) +
                                                   " changed on disk since it was opened"));
    }
    return starts_with_bom(bytes);
}

Expected<std::vector<std::string>, WorkspaceError> apply_changes(
    const fs::path& root, const std::vector<FileChange>& changes, bool create_folders) {
    TRY(validate_changes(root, changes));

    // Checks; nothing is written.
    for (const FileChange& change : changes) {
        TRY(check_write_target(root, change.path, create_folders));
        const std::optional<std::string> current = TRY(current_file_hash(root, change.path));
        if (!current) {
            if (change.expected_hash) {
                return unexpected(WorkspaceError::conflict(change.path + " no longer exists"));
            }
            continue;
        }
        const fs::path resolved = TRY(resolve_workspace_path(root, change.path));
        if (is_read_only(resolved))
            return unexpected(read_only_error(change.path));
        if (!change.expected_hash) {
            return unexpected(WorkspaceError::conflict(change.path + " already exists"));
        }
        if (*change.expected_hash != *current) {
            return unexpected(WorkspaceError::conflict(
                change.path + " changed on disk since the patch was made"));
        }
    }

    std::vector<fs::path> created;
    std::vector<StagedWrite> staged;
    auto fail = [&](WorkspaceError error) {
        staged.clear();  // deletes every temporary file not moved into place
        remove_created_folders(created);
        return unexpected(std::move(error));
    };

    if (create_folders) {
        for (const FileChange& change : changes) {
            auto folders = ensure_parent_folders(root, change.path, true);
            if (!folders)
                return fail(std::move(folders).error());
            created.insert(created.end(), folders->begin(), folders->end());
        }
    }

    staged.reserve(changes.size());
    for (const FileChange& change : changes) {
        auto write = stage(root, change);
        if (!write)
            return fail(std::move(write).error());
        staged.push_back(std::move(*write));
    }

    std::vector<std::string> hashes;
    hashes.reserve(changes.size());
    for (std::size_t k = 0; k < staged.size(); ++k) {
        if (before_commit_hook())
            before_commit_hook()(k);
        auto moved = commit(root, staged[k]);
        if (!moved) {
            if (k == 0)
                return fail(std::move(moved).error());
            std::string written;
            for (std::size_t i = 0; i < k; ++i) {
                if (i > 0)
                    written.append(", ");
                written.append(changes[i].path);
            }
            return fail(WorkspaceError::partly_applied(
                fmt::format("{}; already written: {}", moved.error().display(), written)));
        }
        hashes.push_back(staged[k].hash);
    }
    return hashes;
}

}  // namespace praxle::workspace
