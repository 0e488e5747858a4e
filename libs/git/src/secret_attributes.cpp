#include "praxle/git/secret_attributes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal.hpp"
#include "praxle/base/ids.hpp"
#include "praxle/base/once_cell.hpp"
#include "praxle/base/text.hpp"
#include "praxle/platform/regular_file.hpp"

namespace praxle::git {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUserAttributesLimitBytes = 16 * 1024 * 1024;
constexpr int kTemporaryNameAttempts = 16;

SetOnce<fs::path>& files_folder() {
    static SetOnce<fs::path>* cell = new SetOnce<fs::path>();
    return *cell;
}

struct Written {
    std::mutex mutex;
    std::set<std::string> paths;
};

Written& written() {
    static Written* instance = new Written();
    return *instance;
}

// A folder of our own under the shared temporary folder, made once per process with an
// unpredictable name (a predictable one could be planted by another user).
std::optional<fs::path> fallback_folder() {
    static std::mutex mutex;
    static std::optional<fs::path> folder;
    std::lock_guard lock(mutex);
    if (folder)
        return folder;
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error)
        return std::nullopt;
    std::string templ = (temp / fmt::format("praxle-git-{}-XXXXXX", ::getpid())).string();
    if (!::mkdtemp(templ.data()))
        return std::nullopt;
    struct stat st {};
    if (::lstat(templ.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    folder = fs::path(templ);
    return folder;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes under a temporary name and renames into place, so a concurrent run never reads a
// half-written file (and prints a secret in a diff).
bool replace_file(const fs::path& path, std::string_view text) {
    fs::path folder = path.parent_path();
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        fs::path temporary =
            folder / fmt::format(".{}.{}.tmp", path.filename().string(), new_uuid_v4());
        int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        bool ok = write_all(fd, text) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
            int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            return true;
        }
        ::unlink(temporary.c_str());
        return false;
    }
    return false;
}

}  // namespace

std::string case_blind(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() * 4);
    for (char c : pattern) {
        bool lower = c >= 'a' && c <= 'z';
        bool upper = c >= 'A' && c <= 'Z';
        if (!lower && !upper) {
            out += c;
            continue;
        }
        char l = lower ? c : static_cast<char>(c - 'A' + 'a');
        out += '[';
        out += l;
        out += static_cast<char>(l - 'a' + 'A');
        out += ']';
    }
    return out;
}

std::string secret_attributes_text(const std::optional<std::string>& user_text) {
    std::string text;
    if (user_text) {
        text = *user_text;
        if (!text.empty() && text.back() != '\n')
            text += '\n';
    }
    text += kSecretAttributesHeader;
    for (std::string_view pattern : secret_file_patterns)
        text += case_blind(pattern) + " -diff\n";
    for (std::string_view pattern : secret_template_patterns)
        text += case_blind(pattern) + " !diff\n";
    // A pattern names files, never what lies in a folder of that name: `config/.env/db.yml`
    // would print. These last lines mark everything below such a folder, templates included
    // (`.ssh/id_ed25519.sample` stays a secret: the folder's own lines come again here).
    for (std::string_view pattern : secret_file_patterns) {
        std::string folder = pattern.ends_with("/**")     ? std::string(pattern)
                             : pattern.starts_with("**/") ? std::string(pattern) + "/**"
                                                          : "**/" + std::string(pattern) + "/**";
        text += case_blind(folder) + " -diff\n";
    }
    return text;
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t text_hash(std::string_view text) {
    // Keys of zero leave the initial constants as they are.
    std::string bytes(text);
    bytes += '\xff';
    SipState state;
    std::size_t full = bytes.size() / 8 * 8;
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]));
    };
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k)
            m |= byte(i + static_cast<std::size_t>(k)) << (8 * k);
        state.block(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = full; i < bytes.size(); ++i)
        last |= byte(i) << (8 * (i - full));
    state.block(last);
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::string secret_attributes_name(std::string_view text) {
    return fmt::format("attributes-{:016x}", text_hash(text));
}

std::optional<fs::path> write_secret_attributes(
    const std::optional<fs::path>& user_attributes_file) {
    std::optional<std::string> user_text;
    if (user_attributes_file) {
        auto bytes = platform::read_regular_file(*user_attributes_file, kUserAttributesLimitBytes);
        if (bytes && is_valid_utf8(*bytes))
            user_text = std::move(bytes);
    }
    std::string text = secret_attributes_text(user_text);

    std::optional<fs::path> folder;
    if (const fs::path* set = files_folder().get())
        folder = *set;
    else
        folder = fallback_folder();
    if (!folder)
        return std::nullopt;
    fs::path path = *folder / secret_attributes_name(text);
    {
        std::lock_guard lock(written().mutex);
        if (written().paths.contains(path.string()))
            return path;
    }
    auto existing = platform::read_regular_file(path, text.size() + 1);
    if (!existing || *existing != text) {
        std::error_code error;
        fs::create_directories(*folder, error);
        if (error || !replace_file(path, text))
            return std::nullopt;
    }
    std::lock_guard lock(written().mutex);
    written().paths.insert(path.string());
    return path;
}

void set_git_files_folder(const fs::path& folder) {
    files_folder().set(folder);
}

}  // namespace praxle::git
