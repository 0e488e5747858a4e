#include "praxle/workspace/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "display.hpp"
#include "fs_util.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/paths.hpp"
#include "praxle/workspace/protected_places.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::workspace {
namespace fs = std::filesystem;
namespace {

WorkspaceError too_large_error(std::string_view requested) {
    return WorkspaceError::invalid_path(
        fmt::format("{}: too large, over {} MB", requested, kMaxReadMegabytes));
}

WorkspaceError not_regular_error(std::string_view requested) {
    return WorkspaceError::invalid_path(with_path(requested, "not a regular file"));
}

}  // namespace

bool starts_with_bom(std::string_view bytes) {
    return bytes.starts_with(kUtf8Bom);
}

std::string_view strip_bom(std::string_view bytes) {
    return starts_with_bom(bytes) ? bytes.substr(kUtf8Bom.size()) : bytes;
}

std::string content_hash(std::string_view bytes) {
    const std::string_view content = strip_bom(bytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        fatal("SHA-256 is available");
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool has_zero_in_probe(std::string_view bytes) {
    const std::size_t probe = std::min(bytes.size(), kBinaryProbeBytes);
    return std::memchr(bytes.data(), 0, probe) != nullptr;
}

ReadableFile::ReadableFile(fs::path canonical, std::string display, std::uint64_t size, int fd)
    : canonical_(std::move(canonical)), display_(std::move(display)), size_(size), fd_(fd) {}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : canonical_(std::move(other.canonical_)),
      display_(std::move(other.display_)),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        canonical_ = std::move(other.canonical_);
        display_ = std::move(other.display_);
        size_ = other.size_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

Expected<ReadableFile, WorkspaceError> open_readable_file(const fs::path& root,
                                                          std::string_view requested) {
    auto resolved = resolve_workspace_path(root, requested);
    if (!resolved) {
        if (resolved.error().kind() == WorkspaceErrorKind::DoesNotExist) {
            return unexpected(WorkspaceError::file_not_found(std::string(requested)));
        }
        return unexpected(std::move(resolved).error());
    }
    if (auto info = stat_path(resolved->c_str()); info && S_ISDIR(info->st_mode)) {
        return unexpected(WorkspaceError::invalid_path(with_path(requested, "is a folder")));
    }
    std::string display = relative_to_root(*resolved, root).value_or(std::string(requested));

    // Opened without blocking and checked before anything is read: a FIFO must not hang us.
    const int fd =
        ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return unexpected(not_regular_error(requested));
        return unexpected(WorkspaceError::cannot_resolve(*resolved, OsError::from_errno(error)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return unexpected(WorkspaceError::cannot_resolve(*resolved, OsError::from_errno(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return unexpected(not_regular_error(requested));
    }
    return ReadableFile(std::move(*resolved), std::move(display),
                        static_cast<std::uint64_t>(info.st_size), fd);
}

Expected<std::string, WorkspaceError> read_existing_file(const fs::path& absolute,
                                                         std::string_view requested) {
    const auto info = lstat_path(absolute.c_str());
    if (!info) {
        return unexpected(
            WorkspaceError::cannot_resolve(absolute, OsError::from_errno(info.error())));
    }
    if (!S_ISREG(info->st_mode))
        return unexpected(not_regular_error(requested));
    if (static_cast<std::uint64_t>(info->st_size) > kMaxReadBytes) {
        return unexpected(too_large_error(requested));
    }
    auto content = read_regular_file(absolute.c_str(), kMaxReadBytes, FollowLinks::No);
    if (!content) {
        if (content.error() == EINVAL)
            return unexpected(not_regular_error(requested));
        return unexpected(
            WorkspaceError::cannot_resolve(absolute, OsError::from_errno(content.error())));
    }
    // The file may have grown since it was examined.
    if (content->bytes.size() > kMaxReadBytes)
        return unexpected(too_large_error(requested));
    return std::move(content->bytes);
}

namespace {

// A file with more than one link may be a protected file under another name.
bool is_linked_secret(const fs::path& root, const ReadableFile& file) {
    struct stat info {};
    return ::fstat(file.fd(), &info) == 0 && info.st_nlink > 1 &&
           ProtectedLinks(root).names_protected_file(info.st_dev, info.st_ino);
}

}  // namespace

Expected<FileRead, WorkspaceError> read_workspace_file(const fs::path& root,
                                                       std::string_view requested) {
    ReadableFile file = TRY(open_readable_file(root, requested));
    FileRead read;
    read.path = file.display_path();
    read.size = file.size();
    read.too_large = file.size() > kMaxReadBytes;
    read.is_protected = protection_reason(read.path).has_value() || is_linked_secret(root, file);
    if (read.too_large || read.is_protected)
        return read;

    auto bytes = read_up_to(file.fd(), kMaxReadBytes, file.size());
    if (!bytes) {
        return unexpected(WorkspaceError::cannot_resolve(file.canonical_path(),
                                                         OsError::from_errno(bytes.error())));
    }
    if (bytes->size() > kMaxReadBytes) {
        // It grew past the limit while being read: treated like a file that was too large.
        read.too_large = true;
        read.size = std::max<std::uint64_t>(read.size, bytes->size());
        return read;
    }
    read.hash = content_hash(*bytes);
    read.bom = starts_with_bom(*bytes);
    if (has_zero_in_probe(*bytes) || !is_valid_utf8(*bytes)) {
        read.binary = true;
        return read;
    }
    read.text = std::string(strip_bom(*bytes));
    return read;
}

void write_json(const FileRead& read, std::string& out) {
    json::ObjectWriter object(out);
    json::write_str_field(object, "path", read.path);
    json::write_opt_str_field(
        object, "text", read.text ? std::optional<std::string_view>(*read.text) : std::nullopt);
    json::write_bool_field(object, "binary", read.binary);
    json::write_bool_field(object, "too_large", read.too_large);
    json::write_bool_field(object, "protected", read.is_protected);
    json::write_u64_field(object, "size", read.size);
    json::write_str_field(object, "hash", read.hash);
    json::write_bool_field(object, "bom", read.bom);
    object.close();
}

void push_output_line(OutputLines& lines, std::string& buffer) {
    if (!buffer.empty() && buffer.back() == '\r')
        buffer.pop_back();
    if (lines.cut) {
        if (!lines.lines.empty()) {
            buffer.clear();
            return;
        }
        // Drop a character the budget cut in two.
        std::size_t lead = buffer.size();
        while (lead > 0 && is_utf8_continuation(buffer[lead - 1]))
            --lead;
        if (lead > 0) {
            --lead;
            const auto byte = static_cast<unsigned char>(buffer[lead]);
            const std::size_t have = buffer.size() - lead;
            std::size_t need = 1;
            if ((byte & 0xE0) == 0xC0) {
                need = 2;
            } else if ((byte & 0xF0) == 0xE0) {
                need = 3;
            } else if ((byte & 0xF8) == 0xF0) {
                need = 4;
            }
            if (have <= 3 && have < need)
                buffer.resize(lead);
        }
    }
    lines.lines.push_back(to_utf8_lossy(buffer));
    buffer.clear();
}

}  // namespace praxle::workspace
