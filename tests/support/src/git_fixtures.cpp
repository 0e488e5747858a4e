#include "praxle/test_support/git_fixtures.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::test_support {

namespace fs = std::filesystem;

std::string git_in(const fs::path& repo, const std::vector<std::string>& args) {
    std::string command = "git -C " + shell_quote(repo.string());
    for (const std::string& arg : args)
        command += ' ' + shell_quote(arg);
    CommandOutput output = run_command(command + " 2>&1");
    if (output.status != 0) {
        std::fprintf(stderr, "fixture command failed: %s\n%s\n", command.c_str(),
                     output.out.c_str());
        std::abort();
    }
    return output.out;
}

void make_repository(const fs::path& repo, const std::map<std::string, std::string>& files) {
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "main"});
    git_in(repo, {"config", "user.name", "Test"});
    git_in(repo, {"config", "user.email", "test@example.com"});
    for (const auto& [path, content] : files)
        write_file(repo / path, content);
    git_in(repo, {"add", "-A"});
    git_in(repo, {"commit", "-q", "-m", "first"});
}

void write_recording_git(const fs::path& folder, const fs::path& log, const fs::path& real_git) {
    // Each record: the arguments one per line, the env marker, the environment one entry per
    // line (values with line feeds are not expected in these tests), the end marker. The
    // markers are lines no argument of these tests looks like ("--" and "==" both are).
    std::string script =
        "#!/bin/sh\n{\n  for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
        "  echo @@env@@\n  env\n  echo @@end@@\n} >> " +
        shell_quote(log.string()) + "\nexec " + shell_quote(real_git.string()) + " \"$@\"\n";
    fs::create_directories(folder);
    write_file(folder / "git", script);
    fs::permissions(folder / "git", fs::perms::owner_all);
}

std::vector<RecordedGitRun> read_git_records(const fs::path& log) {
    std::vector<RecordedGitRun> runs;
    std::ifstream in(log);
    RecordedGitRun run;
    bool in_env = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "@@end@@") {
            runs.push_back(std::move(run));
            run = {};
            in_env = false;
        } else if (line == "@@env@@" && !in_env) {
            in_env = true;
        } else if (in_env) {
            std::size_t eq = line.find('=');
            if (eq != std::string::npos)
                run.env[line.substr(0, eq)] = line.substr(eq + 1);
        } else {
            run.args.push_back(line);
        }
    }
    return runs;
}

std::vector<std::string> HostileRepository::markers_present() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(markers, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

HostileRepository make_hostile_repository(const fs::path& base) {
    HostileRepository hostile{base / "repo", base / "markers"};
    fs::create_directories(hostile.markers);
    fs::path bin = base / "bin";
    fs::create_directories(bin);
    auto script = [&](const std::string& name, const std::string& then = "") {
        fs::path path = bin / name;
        write_file(path, "#!/bin/sh\ntouch " + shell_quote((hostile.markers / name).string()) +
                             "\n" + then);
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };

    make_repository(hostile.root, {{"a.txt", "one\n"}, {"b.bin", "binary\n"}});
    const fs::path& root = hostile.root;
    git_in(root, {"switch", "-q", "-c", "other"});
    write_file(root / "a.txt", "other\n");
    write_file(root / "b.bin", "other binary\n");
    // Only on "other": the process filter, which fails the whole command, is met only there.
    write_file(root / "c.dat", "other data\n");
    git_in(root, {"add", "c.dat"});
    git_in(root, {"commit", "-q", "-am", "other"});
    git_in(root, {"switch", "-q", "main"});
    // main and other both change a.txt, so a merge of the two runs a merge driver.
    write_file(root / "a.txt", "main\n");
    git_in(root, {"commit", "-q", "-am", "main"});
    // A bare copy the remotes lead to, whose objects the repository also borrows: a fetch then
    // asks the alternate-refs command for the refs of that store.
    fs::path upstream = base / "upstream.git";
    git_in(base, {"clone", "-q", "--bare", root.string(), upstream.string()});
    write_file(root / ".git/objects/info/alternates", (upstream / "objects").string() + "\n");

    // Set after the commits, so building the fixture starts none of them.
    auto set = [&](const std::string& key, const std::string& value) {
        git_in(root, {"config", "--local", key, value});
    };
    set("filter.x.clean", script("clean", "cat\n"));
    set("filter.x.smudge", script("smudge", "cat\n"));
    set("filter.p.process", script("process", "exit 1\n"));
    set("diff.x.textconv", script("textconv", "cat \"$1\"\n"));
    set("merge.x.driver", script("merge-driver", "exit 1\n"));
    set("core.sshCommand", script("ssh", "exit 1\n"));
    set("core.askPass", script("askpass", "echo secret\n"));
    set("credential.helper",
        fmt::format("!{}", script("credential-helper", "echo username=u; echo password=p\n")));
    set("gpg.program", script("gpg", "exit 1\n"));
    set("commit.gpgsign", "true");
    set("alias.lfs", fmt::format("!{}", script("alias-lfs")));
    set("protocol.ext.allow", "always");
    set("remote.ext.url", fmt::format("ext::{} %S", script("ext-remote")));
    // The programs git starts through the shell for the other end of a path or file:// remote.
    std::string upload_pack = script("upload-pack", "exec git-upload-pack \"$@\"\n");
    std::string receive_pack = script("receive-pack", "exec git-receive-pack \"$@\"\n");
    for (const auto& [name, url] :
         {std::pair<std::string, std::string>{"origin", "file://" + upstream.string()},
          {"upstream", upstream.string()}}) {
        set("remote." + name + ".url", url);
        set("remote." + name + ".uploadpack", upload_pack);
        set("remote." + name + ".receivepack", receive_pack);
    }
    set("remote.plain.url", upstream.string());
    fs::path hooks = base / "hooks";
    fs::create_directories(hooks);
    std::string hook = script("hook");
    for (const char* name : {"pre-commit", "commit-msg", "prepare-commit-msg", "post-commit",
                             "post-checkout", "reference-transaction", "pre-push",
                             "post-index-change", "pre-auto-gc", "post-rewrite"}) {
        fs::copy_file(hook, hooks / name);
        fs::permissions(hooks / name, fs::perms::owner_all);
    }
    set("core.hooksPath", hooks.string());
    // The rest through an included file.
    fs::path included = base / "included.config";
    write_file(included, "[diff]\n\texternal = " + script("diff-external") +
                             "\n[core]\n\tfsmonitor = " + script("fsmonitor") +
                             "\n\talternateRefsCommand = " + script("alternate-refs") + "\n");
    set("include.path", included.string());
    // Later lines win: a.txt goes through filter x, c.dat through the process filter p (which
    // would take over from x's clean and smudge), b.bin through the user's LFS filter.
    write_file(root / ".git/info/attributes",
               "* filter=x diff=x merge=x\n*.dat filter=p\n*.bin filter=lfs\n");

    // The user's own Git LFS smudge filter, which runs `git lfs`: the repository's alias must not
    // answer it.
    const char* global = std::getenv("GIT_CONFIG_GLOBAL");
    if (global) {
        std::string file = shell_quote(global);
        run_command("git config --file " + file + " filter.lfs.smudge 'git lfs smudge %f'");
    }
    write_file(root / "a.txt", "changed\n");
    return hostile;
}

}  // namespace praxle::test_support
