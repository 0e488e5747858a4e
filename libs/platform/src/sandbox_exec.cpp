// The sandbox helper that bwrap starts after its mounts: the Landlock write rule, the scope of
// abstract unix sockets and signals, then the program. Also built on its own into the helper-only
// program, so it needs nothing beyond the C++ runtime.

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "landlock.hpp"
#include "praxle/platform/sandbox.hpp"

extern char** environ;

namespace praxle::platform {
namespace {

// ---- Landlock, from the kernel's documented ABI ----

constexpr long kSysLandlockCreateRuleset = 444;  // the same number on every architecture
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr std::uint32_t kLandlockCreateRulesetVersion = 1u << 0;
constexpr int kLandlockRulePathBeneath = 1;

// Filesystem access rights, by bit.
constexpr std::uint64_t kAccessWriteFile = 1ull << 1;
constexpr std::uint64_t kAccessRemoveDir = 1ull << 4;
constexpr std::uint64_t kAccessRemoveFile = 1ull << 5;
constexpr std::uint64_t kAccessMakeChar = 1ull << 6;
constexpr std::uint64_t kAccessMakeDir = 1ull << 7;
constexpr std::uint64_t kAccessMakeReg = 1ull << 8;
constexpr std::uint64_t kAccessMakeSock = 1ull << 9;
constexpr std::uint64_t kAccessMakeFifo = 1ull << 10;
constexpr std::uint64_t kAccessMakeBlock = 1ull << 11;
constexpr std::uint64_t kAccessMakeSym = 1ull << 12;
constexpr std::uint64_t kAccessRefer = 1ull << 13;     // ABI 2: links and renames across folders
constexpr std::uint64_t kAccessTruncate = 1ull << 14;  // ABI 3; older system headers lack it

// Scopes (ABI 6): no connecting to an abstract unix socket, and no signal, to a process outside
// the ruleset's domain.
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;

// The ruleset as ABI 6 knows it; an older kernel is given only the members it knows.
struct LandlockRulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4; left empty: the network stays open
    std::uint64_t scoped;              // ABI 6
};
constexpr std::size_t kRulesetSizeBeforeNet = sizeof(std::uint64_t);
constexpr std::size_t kRulesetSizeBeforeScope = 2 * sizeof(std::uint64_t);

struct __attribute__((packed)) LandlockPathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

// Every right that changes the file system, as far as the kernel knows them. Devices may not be
// made anywhere, not even in the workspace: a node left there would open the disk to a later run
// outside the sandbox.
std::uint64_t write_rights(int abi) {
    std::uint64_t rights = kAccessWriteFile | kAccessRemoveDir | kAccessRemoveFile |
                           kAccessMakeChar | kAccessMakeDir | kAccessMakeReg | kAccessMakeSock |
                           kAccessMakeFifo | kAccessMakeBlock | kAccessMakeSym;
    if (abi >= 2)
        rights |= kAccessRefer;
    if (abi >= 3)
        rights |= kAccessTruncate;
    return rights;
}

constexpr std::uint64_t kDeviceRights = kAccessMakeChar | kAccessMakeBlock;

// The rights a rule on a file (not a folder) may carry.
std::uint64_t file_rights(std::uint64_t handled) {
    return handled & (kAccessWriteFile | kAccessTruncate);
}

// Devices every program may write.
constexpr const char* kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty",
                                            "/dev/pts"};

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

int fail(const char* what, const std::string& detail, int code) {
    std::fprintf(stderr, "praxle sandbox: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    return code;
}

// Allows writes only below `writable` and keeps sockets and signals in; the error text, or empty
// on success.
std::string restrict_writes(const std::vector<const char*>& writable) {
    int abi = landlock_abi();
    if (abi < 1)
        return "Landlock is not available";
    LandlockRulesetAttr attr{write_rights(abi), 0, 0};
    std::size_t size = kRulesetSizeBeforeNet;
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    } else if (abi >= 4) {
        size = kRulesetSizeBeforeScope;
    }
    int ruleset =
        static_cast<int>(::syscall(kSysLandlockCreateRuleset, &attr, size, std::uint32_t{0}));
    if (ruleset < 0)
        return "cannot create the Landlock ruleset: " + error_text(errno);
    auto add = [&](const char* path, std::uint64_t folder_rights) -> std::string {
        int fd = ::open(path, O_PATH | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? std::string() : std::string(path) + ": " + error_text(errno);
        struct stat st {};
        ::fstat(fd, &st);
        LandlockPathBeneathAttr rule{
            S_ISDIR(st.st_mode) ? folder_rights : file_rights(attr.handled_access_fs), fd};
        long added = ::syscall(kSysLandlockAddRule, ruleset, kLandlockRulePathBeneath, &rule, 0);
        int error = errno;
        ::close(fd);
        return added == 0 ? std::string() : std::string(path) + ": " + error_text(error);
    };
    std::string error;
    for (const char* path : writable) {
        if (error.empty())
            error = add(path, attr.handled_access_fs & ~kDeviceRights);
    }
    for (const char* path : kWritableDevices) {
        if (error.empty())
            error = add(path, attr.handled_access_fs & ~kDeviceRights);
    }
    if (error.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        error = "cannot set no_new_privs: " + error_text(errno);
    if (error.empty() && ::syscall(kSysLandlockRestrictSelf, ruleset, 0) != 0)
        error = "cannot apply the Landlock ruleset: " + error_text(errno);
    ::close(ruleset);
    return error;
}

}  // namespace

int landlock_abi() {
    long abi = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kLandlockCreateRulesetVersion);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The NUL-separated paths of a file (the writable places, given as a file so that no host path
// stands on the command line that /proc/1/cmdline shows).
bool read_path_list(const char* file, std::vector<std::string>& paths) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0)
                return false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            paths.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

int sandbox_exec_main(int argc, char** argv) {
    bool landlock = false;
    bool probe = false;
    std::vector<const char*> writable;
    std::vector<std::string> listed;
    int i = 2;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--landlock") {
            landlock = true;
        } else if (arg == "--probe") {
            probe = true;
        } else if (arg == "--write" && i + 1 < argc) {
            writable.push_back(argv[++i]);
        } else if (arg == "--writes" && i + 1 < argc) {
            if (!read_path_list(argv[++i], listed))
                return fail("cannot read the writable places", argv[i], 126);
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            return fail("unknown argument", std::string(arg), 126);
        }
    }
    if (!probe && i >= argc)
        return fail("no program to run", "", 126);
    for (const std::string& path : listed)
        writable.push_back(path.c_str());
    if (landlock) {
        std::string error = restrict_writes(writable);
        if (!error.empty())
            return fail("cannot confine writes", error, 126);
    }
    if (probe)
        return 0;
    ::execve(argv[i], argv + i, environ);
    int error = errno;
    return fail("cannot start", std::string(argv[i]) + ": " + error_text(error),
                error == ENOENT ? 127 : 126);
}

}  // namespace praxle::platform
