#include "praxle/platform/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "landlock.hpp"
#include "praxle/base/text_hash.hpp"
#include "praxle/platform/process.hpp"
#include "praxle/platform/regular_file.hpp"
#include "sandbox_run.hpp"

namespace praxle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Places ----

// The real path of an existing entry; none when it does not exist or cannot be resolved.
std::optional<fs::path> existing(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return real;
}

// The real paths of many places taken at one moment: each folder on the way is looked at once,
// however many places lie below it, where resolving each place alone reads every folder on its
// way again. A link, and a path with "." or "..", an empty part or a relative one, is resolved
// whole. The paths are taken apart as text: they are many, and each part is one look.
class RealPaths {
  public:
    std::optional<fs::path> of(const fs::path& path) {
        if (!is_plain_absolute(path.native()))
            return existing(path);
        std::optional<std::string> real = lookup(path.native());
        if (!real)
            return std::nullopt;
        return fs::path(std::move(*real));
    }

    // Whether the real path `real` (an answer of `of`) is a folder, from the look taken then
    // where there was one.
    bool is_folder(const fs::path& real) {
        if (auto known = modes_.find(real.native()); known != modes_.end())
            return S_ISDIR(known->second);
        std::error_code error;
        return fs::is_directory(real, error);
    }

  private:
    // "/" and then names, each ended by "/" but the last: no "." or "..", nothing empty.
    static bool is_plain_absolute(std::string_view path) {
        if (!path.starts_with('/'))
            return false;
        for (std::size_t at = 1; at < path.size();) {
            std::size_t end = std::min(path.find('/', at), path.size());
            const std::string_view part = path.substr(at, end - at);
            if (part.empty() || part == "." || part == "..")
                return false;
            at = end + 1;
            if (at == path.size())
                return false;  // a trailing "/"
        }
        return true;
    }

    // `path` is plain and absolute (see is_plain_absolute).
    std::optional<std::string> lookup(std::string_view path) {
        if (path.size() == 1)
            return std::string(path);
        if (auto known = known_.find(path); known != known_.end())
            return known->second;
        const std::size_t slash = path.rfind('/');
        std::optional<std::string> real;
        if (std::optional<std::string> above =
                lookup(slash == 0 ? path.substr(0, 1) : path.substr(0, slash))) {
            std::string candidate = std::move(*above);
            if (candidate.size() > 1)
                candidate += '/';
            candidate += path.substr(slash + 1);
            struct stat st {};
            if (::lstat(candidate.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    if (std::optional<fs::path> resolved = existing(candidate))
                        real = resolved->native();
                } else {
                    modes_.emplace(candidate, st.st_mode);
                    real = std::move(candidate);
                }
            }
        }
        known_.emplace(std::string(path), real);
        return real;
    }

    std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> known_;
    std::unordered_map<std::string, mode_t, TextHash, std::equal_to<>> modes_;
};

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

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

bool is_address_variable(std::string_view name) {
    const auto& variables = address_variables();
    return std::any_of(variables.begin(), variables.end(),
                       [&](const SandboxPlace& v) { return v.path == name; });
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// bwrap's options that every sandbox shares, the probe's included.
constexpr const char* kIsolation[] = {
    "--unshare-pid",      // no process outside can be seen, signalled or traced
    "--die-with-parent",  // ends with us
    "--new-session",      // no controlling terminal to type into
    "--cap-drop", "ALL",  // run as root, the program would keep its capabilities: remount /
                          // writable, make device nodes
    "--proc", "/proc",    // a /proc of the namespace
    "--dev", "/dev",      // a minimal /dev
};

// The read-only system part of every sandbox's root, the probe's included: each system place
// as it is here (a link made again as the same link, a folder bound), an empty /var/tmp, /var's
// links into /run, and the helper at its fixed path.
// A ".git" or "commondir" file is one short line.
constexpr std::size_t kGitFileLimitBytes = 4096;

std::vector<std::string> system_mounts(const fs::path& helper) {
    std::vector<std::string> args;
    for (const SandboxPlace& place : system_places()) {
        std::string path(place.path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code error;
            fs::path target = fs::read_symlink(path, error);
            if (!error)
                args.insert(args.end(), {"--symlink", target.string(), path});
        } else if (S_ISDIR(st.st_mode)) {
            args.insert(args.end(), {"--ro-bind", path, path});
        }
    }
    args.insert(args.end(), {"--dir", "/var/tmp", "--symlink", "../run", "/var/run", "--symlink",
                             "../run/lock", "/var/lock", "--tmpfs", "/tmp", "--ro-bind",
                             helper.string(), std::string(kSandboxHelperPath)});
    return args;
}

// The folder a ".git" file or a "commondir" file names, resolved from the folder that holds it.
std::optional<fs::path> named_folder(const fs::path& file, std::string_view prefix) {
    std::string text = trimmed(
        read_regular_file(file, kGitFileLimitBytes, OverLimit::cut).value_or(std::string()));
    if (!text.starts_with(prefix))
        return std::nullopt;
    fs::path named(text.substr(prefix.size()));
    if (named.is_relative())
        named = file.parent_path() / named;
    std::optional<fs::path> real = existing(named);
    if (!real || !fs::is_directory(*real))
        return std::nullopt;
    return real;
}

struct GitMounts {
    // Git folders the entry reaches elsewhere, writable like the workspace.
    std::vector<fs::path> writable;
    // Settings places that exist, read-only.
    std::vector<fs::path> read_only;
    // Settings folders that do not exist: covered by an empty read-only folder, so that no hook
    // or attribute file can be put there for a later git outside to use.
    std::vector<fs::path> missing;
};

void add_settings_places(const fs::path& git_dir, GitMounts& mounts, int depth, bool work_tree);

// The Git folders below `folder` (a submodule named "a/b" lives in modules/a/b), each with its
// settings places.
void add_nested_git_dirs(const fs::path& folder, GitMounts& mounts, int depth, bool work_trees) {
    if (depth > 16)
        return;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_symlink(error) || !entry.is_directory(error))
            continue;
        if (fs::exists(entry.path() / "HEAD", error))
            add_settings_places(entry.path(), mounts, depth + 1, work_trees);
        else if (!work_trees)
            add_nested_git_dirs(entry.path(), mounts, depth + 1, work_trees);
    }
}

// A linked work tree's folder takes its hooks and info/ from the repository's, so only a
// repository's own folder has missing ones covered.
void add_settings_places(const fs::path& git_dir, GitMounts& mounts, int depth, bool work_tree) {
    for (const char* name : {"config", "config.worktree", "hooks", "info", "commondir", "gitdir",
                             "objects/info/alternates", "objects/info/http-alternates"}) {
        fs::path place = git_dir / name;
        struct stat st {};
        if (::lstat(place.c_str(), &st) == 0)
            mounts.read_only.push_back(std::move(place));
        else if (!work_tree &&
                 (std::string_view(name) == "hooks" || std::string_view(name) == "info"))
            mounts.missing.push_back(std::move(place));
    }
    // Each submodule's own folder, nested ones included, and each linked work tree's.
    add_nested_git_dirs(git_dir / "modules", mounts, depth, false);
    add_nested_git_dirs(git_dir / "worktrees", mounts, depth, true);
}

// What a Git entry of the workspace needs: the Git folders it reaches that lie elsewhere (a
// linked work tree's own folder and the repository's common folder), writable like the
// workspace, and the settings places of all of them, read-only.

GitMounts git_mounts(const fs::path& entry) {
    GitMounts mounts;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
        return mounts;
    std::vector<fs::path> git_dirs;
    if (S_ISDIR(st.st_mode)) {
        git_dirs.push_back(entry);
    } else if (S_ISREG(st.st_mode)) {
        // A linked work tree or a submodule: the file names its folder, and that folder's
        // commondir the repository's.
        mounts.read_only.push_back(entry);
        if (std::optional<fs::path> dir = named_folder(entry, "gitdir: ")) {
            git_dirs.push_back(*dir);
            mounts.writable.push_back(*dir);
            if (std::optional<fs::path> common = named_folder(*dir / "commondir", "")) {
                git_dirs.push_back(*common);
                mounts.writable.push_back(*common);
            }
        }
    }
    for (std::size_t i = 0; i < git_dirs.size(); ++i)
        add_settings_places(git_dirs[i], mounts, 0,
                            S_ISREG(st.st_mode) && i == 0 && git_dirs.size() > 1);
    return mounts;
}

}  // namespace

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

std::vector<fs::path> git_settings_places(const fs::path& git_folder) {
    return git_mounts(git_folder).read_only;
}

// ---- Tables ----

const std::vector<SandboxPlace>& home_secret_places() {
    static const std::vector<SandboxPlace> places = {
        {".ssh", "SSH keys, agent configuration, known hosts and connection sockets"},
        {".gnupg", "GPG private keys and the agent's socket"},
        {".aws", "AWS access keys and session tokens"},
        {".azure", "Azure CLI tokens"},
        {".config/gcloud", "Google Cloud credentials and access tokens"},
        {".boto", "gsutil's cloud storage keys"},
        {".s3cfg", "s3cmd's access keys"},
        {".oci", "Oracle Cloud API keys"},
        {".config/doctl", "DigitalOcean token"},
        {".kube", "Kubernetes cluster credentials"},
        {".minikube", "client keys of local Kubernetes clusters"},
        {".docker", "registry logins in config.json, and Docker Desktop's socket"},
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
        {".config/sops", "SOPS's age keys"},
        {".terraform.d", "Terraform Cloud tokens"},
        {".vault-token", "HashiCorp Vault token"},
        {".pgpass", "PostgreSQL passwords"},
        {".my.cnf", "MySQL passwords"},
        {".local/share/keyrings", "the desktop keyring's files"},
        {".password-store", "pass's encrypted passwords and its Git history"},
        {".pki", "the NSS database of client certificates"},
        {".Xauthority", "the X display's cookies: a client can type into the user's terminals"},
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

const std::vector<SandboxPlace>& system_places() {
    static const std::vector<SandboxPlace> places = {
        {"/usr", "programs, libraries, headers and the system's toolchains"},
        {"/bin", "programs (a link into /usr on a merged system)"},
        {"/sbin", "system programs (the same)"},
        {"/lib", "libraries and the dynamic loader (the same)"},
        {"/lib32", "32-bit libraries"},
        {"/lib64", "the 64-bit dynamic loader"},
        {"/libx32", "x32 libraries"},
        {"/etc",
         "system settings programs read: users and groups, name resolution, certificates, "
         "the loader's cache, alternatives; its secrets are covered"},
        {"/opt", "toolchains installed outside the package manager"},
        {"/nix", "the Nix store: programs of Nix users"},
        {"/gnu", "the Guix store"},
        {"/snap", "programs of snaps"},
        {"/run",
         "the runtime folder: service sockets a test may use (databases, printing), name "
         "resolution behind /etc/resolv.conf; the user's runtime folders, daemons that "
         "start programs, mounted disks and credentials are covered"},
        {"/sys", "what the kernel tells of the machine (processors, memory) to build tools"},
    };
    return places;
}

const std::vector<SandboxPlace>& system_secret_places() {
    static const std::vector<SandboxPlace> places = {
        {"/etc/shadow", "password hashes"},
        {"/etc/shadow-", "their backup"},
        {"/etc/gshadow", "group password hashes"},
        {"/etc/gshadow-", "their backup"},
        {"/etc/security/opasswd", "old password hashes"},
        {"/etc/ssh/ssh_host_*", "the machine's SSH host keys"},
        {"/etc/ssl/private", "TLS private keys"},
        {"/etc/letsencrypt", "certificates' private keys"},
        {"/etc/krb5.keytab", "the machine's Kerberos keys"},
        {"/etc/ipsec.secrets", "VPN keys"},
        {"/etc/ppp/chap-secrets", "dial-up passwords"},
        {"/etc/ppp/pap-secrets", "dial-up passwords"},
        {"/etc/NetworkManager/system-connections", "Wi-Fi and VPN passwords"},
        {"/etc/wpa_supplicant", "Wi-Fi passwords"},
        {"/run/media", "mounted removable disks"},
        {"/run/secrets", "secrets handed to containers"},
        {"/run/credentials", "secrets systemd hands to services"},
        {"/run/keys", "keys handed to services"},
        {"/run/sudo", "sudo's timestamps"},
    };
    return places;
}

const std::vector<SandboxPlace>& home_tool_places() {
    static const std::vector<SandboxPlace> places = {
        {".rustup", "Rust toolchains"},
        {".cargo/bin", "cargo and the programs cargo installed"},
        {".cargo/config.toml", "cargo's settings (registries, build flags)"},
        {".cargo/config", "the same, older name"},
        {"go/bin", "programs go installed"},
        {".nvm", "Node.js versions of nvm"},
        {".volta", "Node.js versions of Volta"},
        {".npm-global", "npm's global packages"},
        {".pyenv", "Python versions of pyenv and their packages"},
        {".rbenv", "Ruby versions of rbenv"},
        {".asdf", "toolchain versions of asdf"},
        {".local/bin", "the user's programs (pip, pipx)"},
        {".local/lib", "the user's Python packages"},
        {"bin", "the user's programs"},
    };
    return places;
}

const std::vector<SandboxPlace>& home_writable_caches() {
    static const std::vector<SandboxPlace> caches = {
        {".cargo/registry", "cargo's crate index, downloads and unpacked sources"},
        {".cargo/git", "cargo's checkouts of Git dependencies"},
        {"go/pkg/mod", "Go's module cache"},
        {".cache/go-build", "Go's build cache; go refuses to build without it"},
        {".npm/_cacache", "npm's content-addressed download cache"},
        {".npm/_logs", "npm's run logs; never run"},
    };
    return caches;
}

const std::vector<SandboxPlace>& daemon_socket_places() {
    static const std::vector<SandboxPlace> places = {
        {"/run/user",
         "every user's runtime folder: the session bus (systemd-run --user starts programs "
         "outside; the keyring's Secret Service hands out passwords), gpg-agent, ssh-agent, the "
         "display and audio sockets"},
        {"/run/dbus", "the system bus: systemd's manager starts units for root, polkit's actions"},
        {"/run/systemd/private", "systemd's own manager socket (root)"},
        {"/run/docker.sock", "Docker: a container with / mounted runs as root outside"},
        {"/run/docker", "Docker's runtime folder with its containerd socket"},
        {"/run/containerd", "containerd and its shims: the same as Docker"},
        {"/run/podman", "Podman's API service (rootful)"},
        {"/run/crio", "CRI-O's socket"},
        {"/run/k3s", "k3s's containerd"},
        {"/run/buildkit", "BuildKit's daemon: builds run as root"},
        {"/run/libvirt", "libvirt: virtual machines with host folders"},
        {"/run/snapd.socket", "snapd: installs and runs snaps"},
        {"/run/snapd-snap.socket", "snapd's socket for snaps"},
        {"/var/lib/lxd/unix.socket", "LXD: privileged containers"},
        {"/var/snap/lxd/common/lxd/unix.socket", "LXD from its snap"},
        {"/var/lib/incus/unix.socket", "Incus: privileged containers"},
        {"/run/screen", "screen's sessions: screen -X stuff types into the user's shells"},
    };
    return places;
}

const std::vector<SandboxPlace>& address_variables() {
    static const std::vector<SandboxPlace> variables = {
        {"XDG_RUNTIME_DIR", "the user's runtime folder: session bus, agents, display, audio"},
        {"DBUS_SESSION_BUS_ADDRESS",
         "the session bus: systemd-run --user starts programs outside; the Secret Service"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "the system bus"},
        {"DBUS_STARTER_ADDRESS", "the bus that started a bus-activated program"},
        {"SSH_AUTH_SOCK", "ssh-agent: signs with the user's SSH keys"},
        {"SSH_AGENT_PID", "ssh-agent's process"},
        {"GPG_AGENT_INFO", "gpg-agent (older GnuPG): decrypts and signs with the user's keys"},
        {"GNOME_KEYRING_CONTROL", "the GNOME keyring's control folder"},
        {"DISPLAY", "the X display: a client can type into the user's terminals"},
        {"XAUTHORITY", "the X display's cookies"},
        {"WAYLAND_DISPLAY", "the Wayland display"},
        {"WAYLAND_SOCKET", "an inherited Wayland connection"},
        {"SWAYSOCK", "sway's IPC: exec runs any command outside"},
        {"I3SOCK", "i3's IPC: the same"},
        {"PULSE_SERVER", "PulseAudio's socket"},
        {"DOCKER_HOST", "the Docker daemon"},
        {"CONTAINER_HOST", "Podman's service"},
        {"TMUX", "the tmux server: send-keys types into the user's shells"},
        {"NVIM", "a Neovim server: remote commands run in the user's editor"},
        {"NVIM_LISTEN_ADDRESS", "the same, older name"},
        {"EMACS_SOCKET_NAME", "the Emacs server: emacsclient --eval runs Lisp outside"},
        {"KITTY_LISTEN_ON", "kitty's remote control: launch runs programs"},
        {"ALACRITTY_SOCKET", "alacritty msg create-window runs programs"},
        {"WEZTERM_UNIX_SOCKET", "WezTerm's multiplexer: spawn runs programs"},
        {"VSCODE_IPC_HOOK_CLI", "VS Code's command-line socket"},
        {"VSCODE_GIT_IPC_HANDLE", "VS Code's Git prompt socket: hands out Git credentials"},
        {"KRB5CCNAME", "the Kerberos ticket cache"},
    };
    return variables;
}

std::vector<fs::path> address_places(const std::vector<std::string>& env) {
    std::vector<fs::path> places;
    for (const std::string& entry : env) {
        std::string_view name = variable_name(entry);
        if (name.size() == entry.size() || !is_address_variable(name))
            continue;
        // Every absolute path in the value: "unix:path=/run/user/1000/bus,guid=…",
        // "unix:///run/docker.sock", "/run/user/1000/gnupg/S.gpg-agent:0:1", "FILE:/tmp/krb5cc".
        std::string_view value = std::string_view(entry).substr(name.size() + 1);
        std::size_t i = 0;
        while ((i = value.find('/', i)) != std::string_view::npos) {
            std::size_t end = value.find_first_of(",;: \t", i);
            if (end == std::string_view::npos)
                end = value.size();
            fs::path path = fs::path(std::string(value.substr(i, end - i))).lexically_normal();
            if (path.has_relative_path())
                places.push_back(std::move(path));
            i = end;
        }
    }
    return places;
}

std::vector<fs::path> sandbox_hidden_paths(const SandboxSpec& spec) {
    std::vector<fs::path> paths;
    if (spec.home) {
        for (const SandboxPlace& place : home_secret_places())
            paths.push_back(*spec.home / place.path);
    }
    if (spec.data_dir)
        paths.push_back(*spec.data_dir);
    paths.insert(paths.end(), spec.hidden.begin(), spec.hidden.end());
    for (const SandboxPlace& place : daemon_socket_places())
        paths.emplace_back(place.path);
    std::vector<fs::path> named = address_places(current_environment());
    paths.insert(paths.end(), named.begin(), named.end());
    return paths;
}

// ---- Support ----

fs::path sandbox_helper_for(const fs::path& self) {
    fs::path helper = self.parent_path() / kSandboxHelperName;
    return is_executable_file(helper) ? helper : self;
}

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
    spec.args = system_mounts(helper);
    spec.args.insert(spec.args.end(), std::begin(kIsolation), std::end(kIsolation));
    spec.args.insert(spec.args.end(), {"--", std::string(kSandboxHelperPath), "--sandbox-exec"});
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
        return probe_sandbox(bwrap.value_or(fs::path()),
                             error ? fs::path() : sandbox_helper_for(self));
    }();
    return support;
}

// ---- One run ----

namespace {

// The covers of every run, watched by one inotify instance for the whole program: closing an
// instance waits for the kernel to retire its watches (about 20 ms), while adding and removing
// a watch costs microseconds. Events are read by whichever run asks and kept by watch until its
// run asks for them.
class CoverWatches {
  public:
    static CoverWatches& instance() {
        static CoverWatches watches;
        return watches;
    }

    // The watch descriptors; none when inotify cannot watch here.
    std::vector<int> watch(const std::vector<fs::path>& covers) {
        std::lock_guard lock(mutex_);
        std::vector<int> watches;
        if (fd_ < 0)
            return watches;
        for (const fs::path& cover : covers) {
            int watch = ::inotify_add_watch(fd_, cover.c_str(), IN_OPEN);
            if (watch >= 0) {
                watches.push_back(watch);
                live_.insert(watch);
            }
        }
        return watches;
    }

    // Whether any of `watches` saw an open; they are no longer watched after.
    bool opened_then_forget(const std::vector<int>& watches) {
        std::lock_guard lock(mutex_);
        drain();
        bool opened = false;
        for (int watch : watches) {
            opened = opened_.erase(watch) > 0 || opened;
            live_.erase(watch);
            ::inotify_rm_watch(fd_, watch);
        }
        return opened;
    }

  private:
    CoverWatches() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    void drain() {
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A watch's last event says it is gone; whatever came before it is stale, but
                // for a run that has not asked yet: its covers may be removed before it asks.
                if (event->mask & IN_IGNORED) {
                    if (!live_.contains(event->wd))
                        opened_.erase(event->wd);
                } else if (event->mask & IN_OPEN)
                    opened_.insert(event->wd);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::mutex mutex_;
    int fd_;
    std::set<int> opened_;
    // The watches of runs that have not asked yet.
    std::set<int> live_;
};

}  // namespace

SandboxRun::SandboxRun(fs::path folder) : folder_(std::move(folder)) {}

SandboxRun::~SandboxRun() {
    if (!watches_.empty())
        CoverWatches::instance().opened_then_forget(watches_);
    if (!folder_.empty())
        remove_tree(folder_);
}

void SandboxRun::watch_covers(const fs::path& file, const fs::path& folder) {
    // Opening a cover from inside the sandbox reaches the same inode, so it is seen here; setting
    // up the mounts opens neither.
    watches_ = CoverWatches::instance().watch({file, folder});
}

bool SandboxRun::covers_opened() {
    bool opened = !watches_.empty() && CoverWatches::instance().opened_then_forget(watches_);
    watches_.clear();
    return opened;
}

bool SandboxRun::hit(const ProcessResult& result, const std::vector<std::string>& args) {
    return covers_opened() ||
           run_hit_sandbox(result.out.bytes + "\n" + result.err.bytes, args, facts);
}

namespace {

// The names in `folder` that start with `prefix`, as absolute paths.
std::vector<fs::path> names_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    }
    return found;
}

// Every system secret place as paths, the "*" entries spelled out.
std::vector<fs::path> system_secret_paths() {
    std::vector<fs::path> paths;
    for (const SandboxPlace& place : system_secret_places()) {
        if (place.path.ends_with('*')) {
            fs::path pattern(std::string(place.path.substr(0, place.path.size() - 1)));
            std::vector<fs::path> found =
                names_starting(pattern.parent_path(), pattern.filename().string());
            paths.insert(paths.end(), found.begin(), found.end());
        } else {
            paths.emplace_back(place.path);
        }
    }
    return paths;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& places) {
    return std::any_of(places.begin(), places.end(),
                       [&](const fs::path& place) { return is_under(path, place); });
}

// The home folders, existing ones only, each once: the run's own first. A home folder that is
// the root, or holds the workspace's whole system, cannot be emptied and is left out.
std::vector<fs::path> existing_homes(RealPaths& real_paths, const SandboxSpec& sandbox) {
    std::vector<fs::path> homes;
    if (sandbox.home) {
        if (std::optional<fs::path> home = real_paths.of(*sandbox.home))
            homes.push_back(*home);
    }
    for (const fs::path& other : sandbox.other_homes) {
        std::optional<fs::path> home = real_paths.of(other);
        if (home && std::find(homes.begin(), homes.end(), *home) == homes.end())
            homes.push_back(*home);
    }
    std::erase_if(homes, [](const fs::path& home) { return !home.has_relative_path(); });
    return homes;
}

// The places a run must not see: every one as named, and those that exist now by their real
// paths, files and folders apart, a folder covering what lies below it.
struct HiddenPlaces {
    std::vector<fs::path> named;
    std::vector<fs::path> files;
    std::vector<fs::path> folders;

    // Lies below one of the hidden folders other than itself.
    bool covered(const fs::path& path) const {
        return std::any_of(folders.begin(), folders.end(),
                           [&](const fs::path& f) { return f != path && is_under(path, f); });
    }
    // The hidden place the path lies in, if any.
    std::optional<fs::path> holding(const fs::path& path) const {
        for (const auto* list : {&folders, &files}) {
            for (const fs::path& place : *list) {
                if (is_under(path, place))
                    return place;
            }
        }
        return std::nullopt;
    }
};

HiddenPlaces find_hidden_places(RealPaths& real_paths, const SandboxSpec& sandbox,
                                const std::vector<std::string>& env) {
    HiddenPlaces hidden;
    hidden.named = sandbox_hidden_paths(sandbox);
    for (const fs::path& other : sandbox.other_homes) {
        for (const SandboxPlace& place : home_secret_places())
            hidden.named.push_back(other / place.path);
    }
    std::vector<fs::path> named = address_places(env);
    hidden.named.insert(hidden.named.end(), named.begin(), named.end());
    std::vector<fs::path> secrets = system_secret_paths();
    hidden.named.insert(hidden.named.end(), secrets.begin(), secrets.end());
    for (const fs::path& path : hidden.named) {
        if (std::optional<fs::path> real = real_paths.of(path))
            (real_paths.is_folder(*real) ? hidden.folders : hidden.files).push_back(*real);
    }
    auto covered = [&](const fs::path& path) { return hidden.covered(path); };
    std::sort(hidden.folders.begin(), hidden.folders.end());
    hidden.folders.erase(std::unique(hidden.folders.begin(), hidden.folders.end()),
                         hidden.folders.end());
    std::erase_if(hidden.folders, covered);
    std::sort(hidden.files.begin(), hidden.files.end());
    hidden.files.erase(std::unique(hidden.files.begin(), hidden.files.end()), hidden.files.end());
    std::erase_if(hidden.files, covered);
    return hidden;
}

// What the run's own folder holds: its temporary folder, and the empty read-only file and
// folder that cover what the run must not see.
struct RunFolder {
    fs::path folder;
    fs::path temp;
    fs::path empty;
    fs::path empty_folder;
};

// Makes the run's own folder, in the temporary folder unless that is hidden (a TMPDIR inside the
// runtime folder). The run removes it again when it ends, a failure here included.
Expected<std::unique_ptr<SandboxRun>, ProcessError> make_run_folder(RealPaths& real_paths,
                                                                    const HiddenPlaces& hidden,
                                                                    RunFolder& made) {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error || !base.is_absolute() || hidden.holding(real_paths.of(base).value_or(base)))
        base = "/tmp";
    std::string pattern = (base / "praxle-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return unexpected(ProcessError{errno});
    made.folder = real_paths.of(pattern).value_or(fs::path(pattern));
    auto run = std::make_unique<SandboxRun>(made.folder);
    made.temp = made.folder / "tmp";
    made.empty = made.folder / "empty";
    made.empty_folder = made.folder / "empty-folder";
    if (::mkdir(made.temp.c_str(), 0700) != 0 || ::mkdir(made.empty_folder.c_str(), 0555) != 0)
        return unexpected(ProcessError{errno});
    int fd = ::open(made.empty.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
    if (fd < 0)
        return unexpected(ProcessError{errno});
    ::close(fd);
    run->watch_covers(made.empty, made.empty_folder);
    return run;
}

// The Git folders of every entry: their settings stay read-only, and the folders of a linked
// work tree that lie elsewhere are bound like the workspace.
GitMounts all_git_mounts(RealPaths& real_paths, const std::vector<fs::path>& git_folders) {
    GitMounts git;
    for (const fs::path& entry : git_folders) {
        if (std::optional<fs::path> real = real_paths.of(entry)) {
            GitMounts one = git_mounts(*real);
            git.writable.insert(git.writable.end(), one.writable.begin(), one.writable.end());
            git.read_only.insert(git.read_only.end(), one.read_only.begin(), one.read_only.end());
            git.missing.insert(git.missing.end(), one.missing.begin(), one.missing.end());
        }
    }
    return git;
}

// The folders the run may write: the workspace, its temporary folder, the caches of the first
// home folder only (the one the run's HOME names), the spec's own and the Git folders elsewhere;
// each existing folder once, none inside a hidden place.
std::vector<fs::path> writable_places(RealPaths& real_paths, const SandboxSpec& sandbox,
                                      const fs::path& root, const fs::path& temp,
                                      const std::vector<fs::path>& homes, const GitMounts& git,
                                      const HiddenPlaces& hidden) {
    std::vector<fs::path> writable = {root, temp};
    auto add_writable = [&](const fs::path& path) {
        std::optional<fs::path> real = real_paths.of(path);
        if (real && real_paths.is_folder(*real) && !hidden.holding(*real) &&
            std::find(writable.begin(), writable.end(), *real) == writable.end())
            writable.push_back(*real);
    };
    if (sandbox.home && !homes.empty() && homes.front() == real_paths.of(*sandbox.home)) {
        for (const SandboxPlace& cache : home_writable_caches())
            add_writable(homes.front() / cache.path);
    }
    for (const fs::path& path : sandbox.writable)
        add_writable(path);
    for (const fs::path& path : git.writable)
        add_writable(path);
    return writable;
}

// bwrap's mount options in the making, and the real places they show.
struct Mounts {
    std::vector<std::string> args;
    std::vector<fs::path> visible;
};

// Each home folder as an empty tmpfs with the toolchains' places bound read-only into it.
void mount_homes(RealPaths& real_paths, Mounts& mounts, const std::vector<fs::path>& homes,
                 const HiddenPlaces& hidden) {
    for (const fs::path& home : homes) {
        mounts.args.insert(mounts.args.end(), {"--tmpfs", home.string()});
        for (const SandboxPlace& place : home_tool_places()) {
            fs::path path = home / place.path;
            std::optional<fs::path> real = real_paths.of(path);
            if (!real || hidden.holding(*real))
                continue;
            mounts.args.insert(mounts.args.end(), {"--ro-bind", real->string(), path.string()});
            mounts.visible.push_back(*real);
        }
    }
}

// The folders of the run's PATH that are not visible yet (a tool folder of the user's own, a
// package manager's): programs, bound read-only where the run looks for them. Never a folder
// that holds a home folder or the workspace, which would show all of it.
void mount_path_tool_folders(RealPaths& real_paths, Mounts& mounts,
                             const std::vector<std::string>& env, const fs::path& root,
                             const std::vector<fs::path>& homes, const HiddenPlaces& hidden) {
    for (const std::string& entry : env) {
        if (!entry.starts_with("PATH="))
            continue;
        std::string_view value = std::string_view(entry).substr(5);
        while (!value.empty()) {
            std::size_t end = std::min(value.find(':'), value.size());
            fs::path tool_folder(std::string(value.substr(0, end)));
            value.remove_prefix(std::min(end + 1, value.size()));
            if (!tool_folder.is_absolute())
                continue;
            std::optional<fs::path> real = real_paths.of(tool_folder);
            if (!real || !real_paths.is_folder(*real) || under_any(*real, mounts.visible) ||
                hidden.holding(*real) || is_under(root, *real) || is_under(*real, root) ||
                std::any_of(homes.begin(), homes.end(),
                            [&](const fs::path& home) { return is_under(home, *real); }))
                continue;
            mounts.args.insert(mounts.args.end(), {"--ro-bind", real->string(),
                                                   tool_folder.lexically_normal().string()});
            mounts.visible.push_back(*real);
        }
    }
}

// The hidden places that lie inside anything visible, each covered by an empty read-only file
// or folder of the run's own (watched, so that reading one shows).
void cover_hidden_places(Mounts& mounts, const HiddenPlaces& hidden, const RunFolder& own) {
    auto shown = [&](const fs::path& path) { return under_any(path, mounts.visible); };
    for (const fs::path& path : hidden.files) {
        if (shown(path))
            mounts.args.insert(mounts.args.end(), {"--ro-bind", own.empty.string(), path.string()});
    }
    for (const fs::path& path : hidden.folders) {
        if (shown(path))
            mounts.args.insert(mounts.args.end(),
                               {"--ro-bind", own.empty_folder.string(), path.string()});
    }
}

// What the run can see, in mount order, since later mounts cover earlier ones: the system
// places and the helper, a fresh /tmp, the home folders, the PATH's tool folders, the writable
// places (a workspace under /tmp or the home folder needs its bind after those), what stays
// read-only inside them, then the hidden places inside anything visible, and last the run's own
// files.
Mounts visible_mounts(RealPaths& real_paths, const SandboxSpec& sandbox, const ProcessSpec& spec,
                      const SandboxSupport& support, const fs::path& root,
                      const std::vector<fs::path>& homes, const std::vector<fs::path>& writable,
                      const GitMounts& git, const HiddenPlaces& hidden, const RunFolder& own) {
    Mounts mounts{system_mounts(support.helper), {}};
    for (const SandboxPlace& place : system_places()) {
        if (std::optional<fs::path> real = real_paths.of(fs::path(place.path)))
            mounts.visible.push_back(*real);
    }
    mount_homes(real_paths, mounts, homes, hidden);
    mount_path_tool_folders(real_paths, mounts, spec.env, root, homes, hidden);
    for (const fs::path& path : writable) {
        mounts.args.insert(mounts.args.end(), {"--bind", path.string(), path.string()});
        mounts.visible.push_back(path);
    }
    // The run's own files, bound last; a settings place one of them replaces whole needs no
    // bind of its own (each bind costs bwrap a look at every mount).
    std::vector<std::pair<fs::path, fs::path>> files;
    for (const SandboxSpec::File& file : sandbox.files) {
        std::optional<fs::path> real = real_paths.of(file.source);
        if (real && file.target.is_absolute())
            files.emplace_back(std::move(*real), file.target.lexically_normal());
    }
    auto replaced = [&](const fs::path& path) {
        return std::any_of(files.begin(), files.end(),
                           [&](const auto& file) { return file.second == path; });
    };
    for (const fs::path& path : git.read_only) {
        if (!hidden.covered(path) && !replaced(path))
            mounts.args.insert(mounts.args.end(), {"--ro-bind", path.string(), path.string()});
    }
    for (const fs::path& path : git.missing) {
        if (!replaced(path))
            mounts.args.insert(mounts.args.end(),
                               {"--ro-bind", own.empty_folder.string(), path.string()});
    }
    cover_hidden_places(mounts, hidden, own);
    for (const auto& [source, target] : files)
        mounts.args.insert(mounts.args.end(), {"--ro-bind", source.string(), target.string()});
    return mounts;
}

// Writes the writable places into a file of the run's own for the helper, bound at its fixed
// path, when the run's input is free for bwrap's options and Landlock is there to use them.
// False when the helper must be given them as arguments instead.
bool list_writable_places(Mounts& mounts, const ProcessSpec& spec, const SandboxSupport& support,
                          const RunFolder& own, const std::vector<fs::path>& writable) {
    fs::path writes = own.folder / "writes";
    std::string writes_text;
    for (const fs::path& path : writable) {
        writes_text += path.string();
        writes_text += '\0';
    }
    const bool listed =
        !spec.stdin_bytes && support.landlock_abi >= 1 && write_new_file(writes, writes_text, 0444);
    if (listed)
        mounts.args.insert(mounts.args.end(),
                           {"--ro-bind", writes.string(), std::string(kSandboxWritesPath)});
    return listed;
}

// The helper's command line after bwrap's options: Landlock's writable places, then the program.
std::vector<std::string> helper_command(const ProcessSpec& spec, const SandboxSupport& support,
                                        bool listed, const std::vector<fs::path>& writable) {
    std::vector<std::string> helper = {"--", std::string(kSandboxHelperPath), "--sandbox-exec"};
    if (support.landlock_abi >= 1) {
        helper.push_back("--landlock");
        if (listed) {
            helper.insert(helper.end(), {"--writes", std::string(kSandboxWritesPath)});
        } else {
            for (const fs::path& path : writable)
                helper.insert(helper.end(), {"--write", path.string()});
        }
    }
    helper.push_back("--");
    helper.push_back(spec.program.string());
    helper.insert(helper.end(), spec.args.begin(), spec.args.end());
    return helper;
}

// Turns the spec into bwrap's run: the temporary folder variables name the run's own, and
// bwrap's options travel on its standard input when that is free, so that /proc/1/cmdline
// inside names no host path but the program's own arguments. bwrap reads its input to the end:
// the program finds it as empty as /dev/null.
void hand_to_bwrap(ProcessSpec& spec, const SandboxSupport& support, std::vector<std::string> args,
                   const std::vector<std::string>& helper, const fs::path& temp) {
    std::erase_if(spec.env, [](const std::string& entry) {
        std::string_view name = variable_name(entry);
        return name == "TMPDIR" || name == "TMP" || name == "TEMP" || is_address_variable(name);
    });
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="})
        spec.env.push_back(name + temp.string());
    spec.program = support.bwrap;
    if (!spec.stdin_bytes) {
        std::string options;
        for (const std::string& arg : args) {
            options += arg;
            options += '\0';
        }
        spec.stdin_bytes = std::move(options);
        spec.args = {"--args", "0"};
    } else {
        spec.args = std::move(args);
    }
    spec.args.insert(spec.args.end(), helper.begin(), helper.end());
}

}  // namespace

Expected<std::unique_ptr<SandboxRun>, ProcessError> enter_sandbox(const SandboxSpec& sandbox,
                                                                  ProcessSpec& spec) {
    const SandboxSupport& support = sandbox.support ? *sandbox.support : sandbox_support();
    if (!support.available())
        return unexpected(unavailable(support.unavailable));
    if (!sandbox.workspace_root.is_absolute())
        return unexpected(ProcessError{EINVAL});
    // Every place below is taken at this moment: no answer is kept for another run.
    RealPaths real_paths;
    std::optional<fs::path> root = real_paths.of(sandbox.workspace_root);
    if (!root)
        return unexpected(ProcessError{ENOENT});

    const std::vector<fs::path> homes = existing_homes(real_paths, sandbox);
    HiddenPlaces hidden = find_hidden_places(real_paths, sandbox, spec.env);
    if (auto place = hidden.holding(*root))
        return unexpected(
            unavailable("the workspace lies inside a hidden place: " + place->string()));
    RunFolder own;
    std::unique_ptr<SandboxRun> run = TRY(make_run_folder(real_paths, hidden, own));
    const GitMounts git = all_git_mounts(real_paths, sandbox.git_folders);
    const std::vector<fs::path> writable =
        writable_places(real_paths, sandbox, *root, own.temp, homes, git, hidden);

    Mounts mounts = visible_mounts(real_paths, sandbox, spec, support, *root, homes, writable, git,
                                   hidden, own);
    const bool listed = list_writable_places(mounts, spec, support, own, writable);
    mounts.args.insert(mounts.args.end(), std::begin(kIsolation), std::end(kIsolation));
    fs::path cwd = spec.cwd.empty() ? *root : spec.cwd;
    mounts.args.insert(mounts.args.end(), {"--chdir", cwd.string()});
    const std::vector<std::string> helper = helper_command(spec, support, listed, writable);

    // What the run is judged by afterwards: the places as given and as they really are.
    run->facts.workspace_root = *root;
    run->facts.cwd = cwd;
    run->facts.home = sandbox.home;
    run->facts.hidden = std::move(hidden.named);
    run->facts.hidden.insert(run->facts.hidden.end(), hidden.files.begin(), hidden.files.end());
    run->facts.hidden.insert(run->facts.hidden.end(), hidden.folders.begin(), hidden.folders.end());
    run->facts.visible = std::move(mounts.visible);

    hand_to_bwrap(spec, support, std::move(mounts.args), helper, own.temp);
    return run;
}

}  // namespace praxle::platform
