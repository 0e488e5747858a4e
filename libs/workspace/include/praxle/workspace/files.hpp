#pragma once
// Reading workspace files: the content hash every writer compares against, the bounded read of a
// file for the editor and the model, and the byte-order-mark and binary facts of a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "praxle/base/expected.hpp"
#include "praxle/workspace/error.hpp"

namespace praxle::workspace {

// Files above this are neither read as text nor hashed; messages call it 2 MB.
inline constexpr std::size_t kMaxReadBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxReadMegabytes = 2;
// How much of a file's start is looked at for a zero byte.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with_bom(std::string_view bytes);
// The bytes without one leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes, one leading byte-order mark left out.
std::string content_hash(std::string_view bytes);
// Whether a zero byte occurs among the first kBinaryProbeBytes bytes.
bool has_zero_in_probe(std::string_view bytes);

// An open regular file of the workspace, found through the path rules.
class ReadableFile {
  public:
    ReadableFile(std::filesystem::path canonical, std::string display, std::uint64_t size, int fd);
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    // The resolved absolute path.
    const std::filesystem::path& canonical_path() const { return canonical_; }
    // The path relative to the root with "/" separators, or the requested path when the
    // resolved path is not under the root.
    const std::string& display_path() const { return display_; }
    // The size in bytes the file system reported when the file was opened.
    std::uint64_t size() const { return size_; }
    // The open descriptor (read-only, close-on-exec); owned by this object.
    int fd() const { return fd_; }

  private:
    std::filesystem::path canonical_;
    std::string display_;
    std::uint64_t size_ = 0;
    int fd_ = -1;
};

// Resolves `requested` for reading. Missing: FileNotFound; a folder: "{}: is a folder"; a link
// or other entry that is not a regular file: "{}: not a regular file".
Expected<ReadableFile, WorkspaceError> open_readable_file(const std::filesystem::path& root,
                                                          std::string_view requested);

// The whole content of an existing regular file of at most kMaxReadBytes bytes, for hashing
// and comparing. `absolute` is a resolved path; messages name `requested`.
Expected<std::string, WorkspaceError> read_existing_file(const std::filesystem::path& absolute,
                                                         std::string_view requested);

// What reading a workspace file gives the editor and the model.
struct FileRead {
    std::string path{};                 // the display path
    std::optional<std::string> text{};  // without a leading BOM; none when too large, protected or
                                        // binary
    bool binary = false;
    bool too_large = false;
    bool is_protected = false;
    std::uint64_t size = 0;
    std::string hash{};  // "" when the file was not read (too large or protected)
    bool bom = false;

    bool operator==(const FileRead&) const = default;
};

// {"path","text","binary","too_large","protected","size","hash","bom"}
void write_json(const FileRead& read, std::string& out);

// Reads a workspace file. Protected and too-large files come back with their flag set and
// without text or hash; they are never read.
Expected<FileRead, WorkspaceError> read_workspace_file(const std::filesystem::path& root,
                                                       std::string_view requested);

// The lines a line-by-line reader collected, and whether its byte budget ran out inside a line.
struct OutputLines {
    std::vector<std::string> lines;
    bool cut = false;
};

// Adds the buffered line (its bytes without "\n") to the list and empties the buffer: one
// trailing CR is dropped; a cut line is dropped unless it is the first, which loses an
// incomplete character at its end; invalid sequences become U+FFFD.
void push_output_line(OutputLines& lines, std::string& buffer);

}  // namespace praxle::workspace
