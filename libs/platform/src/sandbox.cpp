#include "praxle/platform/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "praxle/platform/os_error.hpp"
#include "praxle/platform/process.hpp"
#include "sandbox_run.hpp"

extern char** environ;

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The ruleset's first member is all an older or newer kernel needs from us.
struct LandlockRulesetAttr {
    std::uint64_t handled_access_fs;
};

struct __attribute__((packed)) LandlockPathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

int landlock_abi() {
    long abi = ::syscall(kSysLandlockCreateRuleset, nullptr, 0, kLandlockCreateRulesetVersion);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// Every right that changes the file system, as far as the kernel knows them.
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

// The rights a rule on a file (not a folder) may carry.
std::uint64_t file_rights(std::uint64_t handled) {
    return handled & (kAccessWriteFile | kAccessTruncate);
}

// Devices every program may write.
constexpr const char* kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty",
                                            "/dev/pts"};

int fail(const char* what, const std::string& detail, int code) {
    std::fprintf(stderr, "praxle sandbox: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    return code;
}

// Allows writes only below `writable`; the error text, or empty on success.
std::string restrict_writes(const std::vector<const char*>& writable) {
    int abi = landlock_abi();
    if (abi < 1)
        return "Landlock is not available";
    LandlockRulesetAttr attr{write_rights(abi)};
    int ruleset = static_cast<int>(
        ::syscall(kSysLandlockCreateRuleset, &attr, sizeof attr, std::uint32_t{0}));
    if (ruleset < 0)
        return "cannot create the Landlock ruleset: " + os_error_text(errno);
    auto add = [&](const char* path) -> std::string {
        int fd = ::open(path, O_PATH | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? std::string()
                                   : std::string(path) + ": " + os_error_text(errno);
        struct stat st {};
        ::fstat(fd, &st);
        LandlockPathBeneathAttr rule{
            S_ISDIR(st.st_mode) ? attr.handled_access_fs : file_rights(attr.handled_access_fs), fd};
        long added = ::syscall(kSysLandlockAddRule, ruleset, kLandlockRulePathBeneath, &rule, 0);
        int error = errno;
        ::close(fd);
        return added == 0 ? std::string() : std::string(path) + ": " + os_error_text(error);
    };
    std::string error;
    for (const char* path : writable) {
        if (error.empty())
            error = add(path);
    }
    for (const char* path : kWritableDevices) {
        if (error.empty())
            error = add(path);
    }
    if (error.empty() && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        error = "cannot set no_new_privs: " + os_error_text(errno);
    if (error.empty() && ::syscall(kSysLandlockRestrictSelf, ruleset, 0) != 0)
        error = "cannot apply the Landlock ruleset: " + os_error_text(errno);
    ::close(ruleset);
    return error;
}

// ---- Places ----

// The real path of an existing entry; none when it does not exist or cannot be resolved.
std::optional<fs::path> existing(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return real;
}

void remove_tree(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error)
        return;
    // A folder the program made unwritable keeps its entries: open them up, then again.
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(folder.c_str(), 0700);
    fs::remove_all(folder, error);
}

ProcessError unavailable(std::string why) {
    ProcessError error;
    error.sandbox_unavailable = std::move(why);
    return error;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

// ---- Tables ----

const std::vector<HomePlace>& home_secret_places() {
    static const std::vector<HomePlace> places = {
        {".ssh", "SSH keys, agent configuration and known hosts"},
        {".gnupg", "GPG private keys and the agent's socket"},
        {".aws", "AWS access keys and session tokens"},
        {".azure", "Azure CLI tokens"},
        {".config/gcloud", "Google Cloud credentials and access tokens"},
        {".kube", "Kubernetes cluster credentials"},
        {".minikube", "client keys of local Kubernetes clusters"},
        {".docker", "registry logins in config.json"},
        {".config/containers/auth.json", "Podman and Buildah registry logins"},
        {".netrc", "passwords for FTP, HTTP and Git hosts"},
        {".npmrc", "npm registry tokens"},
        {".pypirc", "PyPI upload tokens"},
        {".gem/credentials", "RubyGems API key"},
        {".cargo/credentials", "crates.io token (older cargo)"},
        {".cargo/credentials.toml", "crates.io token"},
        {".git-credentials", "Git's stored plain-text passwords"},
        {".config/git/credentials", "the same store at its XDG place"},
        {".cache/git/credential", "the socket of Git's credential-cache daemon"},
        {".config/gh", "GitHub CLI token"},
        {".config/hub", "hub's GitHub token"},
        {".config/op", "1Password CLI sessions"},
        {".config/rclone", "cloud storage tokens in rclone.conf"},
        {".terraform.d", "Terraform Cloud tokens"},
        {".vault-token", "HashiCorp Vault token"},
        {".pgpass", "PostgreSQL passwords"},
        {".my.cnf", "MySQL passwords"},
        {".local/share/keyrings", "the desktop keyring's files"},
        {".password-store", "pass's encrypted passwords and its Git history"},
        {".pki", "the NSS database of client certificates"},
        {".mozilla", "Firefox profiles: cookies, saved logins"},
        {".thunderbird", "mail profiles and saved passwords"},
        {".config/chromium", "Chromium profiles: cookies, saved logins"},
        {".config/google-chrome", "Chrome profiles"},
        {".config/BraveSoftware", "Brave profiles"},
        {".config/microsoft-edge", "Edge profiles"},
        {".bash_history", "commands typed with tokens in them"},
        {".zsh_history", "the same for zsh"},
    };
    return places;
}

const std::vector<HomePlace>& home_writable_caches() {
    static const std::vector<HomePlace> caches = {
        {".cargo/registry", "cargo's crate index, downloads and unpacked sources"},
        {".cargo/git", "cargo's checkouts of Git dependencies"},
        {"go/pkg/mod", "Go's module cache"},
        {".cache/go-build", "Go's build cache; go refuses to build without it"},
        {".npm/_cacache", "npm's content-addressed download cache"},
        {".npm/_logs", "npm's run logs; never run"},
    };
    return caches;
}

std::vector<fs::path> sandbox_hidden_paths(const SandboxSpec& spec) {
    std::vector<fs::path> paths;
    if (spec.home) {
        for (const HomePlace& place : home_secret_places())
            paths.push_back(*spec.home / place.path);
    }
    if (spec.data_dir)
        paths.push_back(*spec.data_dir);
    paths.insert(paths.end(), spec.hidden.begin(), spec.hidden.end());
    return paths;
}

// ---- Support ----

SandboxSupport probe_sandbox(const fs::path& bwrap, const fs::path& helper) {
    SandboxSupport support;
    support.bwrap = bwrap;
    support.helper = helper;
    support.landlock_abi = landlock_abi();
    if (bwrap.empty() || ::access(bwrap.c_str(), X_OK) != 0) {
        support.unavailable = "bubblewrap (bwrap) is not installed";
        return support;
    }
    ProcessSpec spec;
    spec.program = bwrap;
    spec.args = {"--ro-bind",
                 "/",
                 "/",
                 "--tmpfs",
                 "/tmp",
                 "--unshare-pid",
                 "--die-with-parent",
                 "--new-session",
                 "--proc",
                 "/proc",
                 "--dev",
                 "/dev",
                 "--",
                 helper.string(),
                 "--sandbox-exec"};
    if (support.landlock_abi >= 1)
        spec.args.push_back("--landlock");
    spec.args.push_back("--probe");
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.err = OutputCapture::head(4096);
    spec.time_limit = 10s;
    auto result = run_process(spec);
    if (!result) {
        support.unavailable = "bubblewrap could not be started: " + result.error().text();
    } else if (result->exit_code != 0) {
        std::string why = trimmed(result->err.bytes);
        support.unavailable =
            "bubblewrap could not set up a sandbox" + (why.empty() ? std::string() : ": " + why);
    }
    return support;
}

const SandboxSupport& sandbox_support() {
    static const SandboxSupport support = [] {
        std::error_code error;
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        // Only the system's own folders: a bwrap planted on PATH would be the sandbox itself.
        std::optional<fs::path> bwrap = find_program("bwrap", "/usr/bin:/bin");
        return probe_sandbox(bwrap.value_or(fs::path()), error ? fs::path() : self);
    }();
    return support;
}

// ---- One run ----

SandboxRun::~SandboxRun() {
    remove_tree(folder_);
}

Expected<std::unique_ptr<SandboxRun>, ProcessError> enter_sandbox(const SandboxSpec& sandbox,
                                                                  ProcessSpec& spec) {
    const SandboxSupport& support = sandbox.support ? *sandbox.support : sandbox_support();
    if (!support.available())
        return unexpected(unavailable(support.unavailable));
    if (!sandbox.workspace_root.is_absolute())
        return unexpected(ProcessError{EINVAL});
    std::optional<fs::path> root = existing(sandbox.workspace_root);
    if (!root)
        return unexpected(ProcessError{ENOENT});

    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error || !base.is_absolute())
        base = "/tmp";
    std::string pattern = (base / "praxle-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return unexpected(ProcessError{errno});
    fs::path folder = existing(pattern).value_or(fs::path(pattern));
    auto run = std::make_unique<SandboxRun>(folder);
    fs::path temp = folder / "tmp";
    fs::path empty = folder / "empty";
    if (::mkdir(temp.c_str(), 0700) != 0)
        return unexpected(ProcessError{errno});
    int fd = ::open(empty.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
    if (fd < 0)
        return unexpected(ProcessError{errno});
    ::close(fd);

    std::vector<fs::path> writable = {*root, temp};
    auto add_writable = [&](const fs::path& path) {
        std::optional<fs::path> real = existing(path);
        if (real && fs::is_directory(*real, error))
            writable.push_back(*real);
    };
    if (sandbox.home) {
        for (const HomePlace& cache : home_writable_caches())
            add_writable(*sandbox.home / cache.path);
    }
    for (const fs::path& path : sandbox.writable)
        add_writable(path);

    // Hidden places that exist now, a folder covering what lies below it.
    std::vector<fs::path> hidden_files, hidden_folders;
    for (const fs::path& path : sandbox_hidden_paths(sandbox)) {
        std::optional<fs::path> real = existing(path);
        if (!real)
            continue;
        if (is_under(*root, *real) || is_under(temp, *real))
            return unexpected(
                unavailable("the workspace lies inside a hidden place: " + real->string()));
        (fs::is_directory(*real, error) ? hidden_folders : hidden_files).push_back(*real);
    }
    auto covered = [&](const fs::path& path) {
        return std::any_of(hidden_folders.begin(), hidden_folders.end(),
                           [&](const fs::path& f) { return f != path && is_under(path, f); });
    };
    std::sort(hidden_folders.begin(), hidden_folders.end());
    hidden_folders.erase(std::unique(hidden_folders.begin(), hidden_folders.end()),
                         hidden_folders.end());
    std::erase_if(hidden_folders, covered);
    std::sort(hidden_files.begin(), hidden_files.end());
    hidden_files.erase(std::unique(hidden_files.begin(), hidden_files.end()), hidden_files.end());
    std::erase_if(hidden_files, covered);

    // Later mounts cover earlier ones: the read-only root, a fresh /tmp, the writable places
    // (a workspace under /tmp needs its bind after the tmpfs), what stays read-only inside them,
    // then the hidden places.
    std::vector<std::string> args = {"--ro-bind", "/", "/", "--tmpfs", "/tmp"};
    for (const fs::path& path : writable)
        args.insert(args.end(), {"--bind", path.string(), path.string()});
    for (const fs::path& path : sandbox.read_only) {
        std::optional<fs::path> real = existing(path);
        if (real && !covered(*real))
            args.insert(args.end(), {"--ro-bind", real->string(), real->string()});
    }
    for (const fs::path& path : hidden_files)
        args.insert(args.end(), {"--ro-bind", empty.string(), path.string()});
    for (const fs::path& path : hidden_folders)
        args.insert(args.end(), {"--tmpfs", path.string(), "--remount-ro", path.string()});
    args.insert(args.end(), {"--unshare-pid", "--die-with-parent", "--new-session", "--proc",
                             "/proc", "--dev", "/dev"});
    fs::path cwd = spec.cwd.empty() ? *root : spec.cwd;
    args.insert(args.end(),
                {"--chdir", cwd.string(), "--", support.helper.string(), "--sandbox-exec"});
    if (support.landlock_abi >= 1) {
        args.push_back("--landlock");
        for (const fs::path& path : writable)
            args.insert(args.end(), {"--write", path.string()});
    }
    args.push_back("--");
    args.push_back(spec.program.string());
    args.insert(args.end(), spec.args.begin(), spec.args.end());

    std::erase_if(spec.env, [](const std::string& entry) {
        return entry.starts_with("TMPDIR=") || entry.starts_with("TMP=") ||
               entry.starts_with("TEMP=");
    });
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="})
        spec.env.push_back(name + temp.string());
    spec.program = support.bwrap;
    spec.args = std::move(args);
    return run;
}

// ---- The helper ----

int sandbox_exec_main(int argc, char** argv) {
    bool landlock = false;
    bool probe = false;
    std::vector<const char*> writable;
    int i = 2;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--landlock") {
            landlock = true;
        } else if (arg == "--probe") {
            probe = true;
        } else if (arg == "--write" && i + 1 < argc) {
            writable.push_back(argv[++i]);
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            return fail("unknown argument", std::string(arg), 126);
        }
    }
    if (!probe && i >= argc)
        return fail("no program to run", "", 126);
    if (landlock) {
        std::string error = restrict_writes(writable);
        if (!error.empty())
            return fail("cannot confine writes", error, 126);
    }
    if (probe)
        return 0;
    ::execve(argv[i], argv + i, environ);
    int error = errno;
    return fail("cannot start", std::string(argv[i]) + ": " + os_error_text(error),
                error == ENOENT ? 127 : 126);
}

}  // namespace praxle::platform
