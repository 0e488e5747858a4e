#pragma once
// The GitHub commands against the fake GitHub API, an in-memory credential store and real git
// under the test's own configuration. Origins on github.com are the ssh form only, and every git
// run meets GIT_SSH_COMMAND set to a fake ssh that serves them from bare repositories here, so no
// run can dial github.com.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "chat/tests/chat_command_fixture.hpp"
#include "praxle/platform/credential_store.hpp"
#include "praxle/storage/credentials.hpp"
#include "praxle/test_support/fake_github_api.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/git_https_server.hpp"
#include "praxle/test_support/scoped_env.hpp"
#include "settings/settings_commands.hpp"

namespace praxle::desktop::testing {

namespace fs = std::filesystem;

class GithubFixture : public ChatCommandFixture {
  protected:
    GithubFixture() {
        fs::create_directories(home());
        git_config_.emplace(home());
        fs::create_directories(bare_root());
        fake_ssh_ = commands.dir() / "fake-ssh";
        std::ofstream(fake_ssh_)
            << "#!/bin/sh\n"
               "# The last argument is the remote command: git-receive-pack 'owner/name.git'.\n"
               "for last; do :; done\n"
               "program=${last%% *}\n"
               "path=$(printf '%s' \"$last\" | sed -e \"s/^[^ ]* '//\" -e \"s/'$//\")\n"
               "exec git \"${program#git-}\" '"
            << bare_root().string() << "'/\"$path\"\n";
        fs::permissions(fake_ssh_, fs::perms::owner_all);
        env_.set("GIT_SSH_COMMAND", fake_ssh_.string());
        // Until a test starts the HTTPS Git server, https://github.com leads to a closed loopback
        // port.
        test_support::git_in(
            home(), {"config", "--global", "http.curloptResolve", "github.com:443:127.0.0.1"});
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        // Git takes these before http.sslCAInfo, which names the test server's CA.
        env_.unset("GIT_SSL_CAINFO");
        env_.unset("GIT_SSL_CAPATH");
        env_.set("GIT_AUTHOR_NAME", "Test");
        env_.set("GIT_AUTHOR_EMAIL", "test@example.com");
        env_.set("GIT_COMMITTER_NAME", "Test");
        env_.set("GIT_COMMITTER_EMAIL", "test@example.com");
        state().credentials = &credentials_;
        state().github_api_base = api.base();
    }
    ~GithubFixture() override { github::forget_gh_token(); }

    fs::path home() const { return commands.dir() / "home"; }
    fs::path bare_root() const { return commands.dir() / "github"; }

    // git in `repo`, refused unless this fixture's fake ssh and github.com mapping are in place.
    std::string git(const fs::path& repo, const std::vector<std::string>& args) {
        const char* ssh = std::getenv("GIT_SSH_COMMAND");
        if (ssh == nullptr || fake_ssh_ != ssh) {
            ADD_FAILURE() << "git without the fake ssh";
            return {};
        }
        if (test_support::git_in(home(), {"config", "--global", "--get", "http.curloptResolve"})
                .find("github.com:443:127.") != 0) {
            ADD_FAILURE() << "git without the github.com mapping";
            return {};
        }
        return test_support::git_in(repo, args);
    }

    // The HTTPS Git server behind https://github.com/, started on first use: port 443 of an
    // address of its own in 127.0.0.0/8 (binding it needs the right to; the tests run as root
    // here), with a certificate for github.com.
    test_support::GitHttpsServer& https() {
        if (!https_) {
            std::random_device random;
            const std::string address = "127." + std::to_string(1 + random() % 250) + "." +
                                        std::to_string(random() % 250) + "." +
                                        std::to_string(2 + random() % 250);
            https_ = std::make_unique<test_support::GitHttpsServer>(
                PRAXLE_GIT_HTTPS_SERVE, bare_root(),
                std::vector<std::string>{"--address", address, "--port", "443", "--cert-name",
                                         "github.com", "--dns", "github.com"},
                false);
            if (https_->available())
                https_->resolve_in_config("github.com");
        }
        return *https_;
    }

    // A workspace whose folder exists (empty); `git_on` false turns Git off for it.
    std::pair<std::string, fs::path> workspace(std::string name, bool git_on = true) {
        std::string id = add_workspace(name);
        fs::path root = commands.dir() / name;
        fs::create_directories(root);
        if (!git_on)
            exec("UPDATE workspaces SET git_enabled = 0 WHERE id = ?1", {id});
        return {id, root};
    }

    // The bare repository behind git@github.com:owner/name.git.
    fs::path bare(const std::string& owner, const std::string& name) {
        fs::path path = bare_root() / owner / (name + ".git");
        if (!fs::exists(path)) {
            fs::create_directories(path);
            test_support::git_in(path, {"init", "--quiet", "--bare", "-b", "main"});
            test_support::git_in(path, {"config", "http.receivepack", "true"});
        }
        return path;
    }

    // A workspace holding a repository with one commit on main, origin the ssh form of
    // owner/name, pushed there.
    std::pair<std::string, fs::path> cloned(std::string name, const std::string& owner,
                                            const std::string& repo) {
        auto [id, root] = workspace(name);
        test_support::make_repository(root);
        bare(owner, repo);
        git(root, {"remote", "add", "origin", "git@github.com:" + owner + "/" + repo + ".git"});
        git(root, {"push", "--quiet", "origin", "main"});
        return {id, root};
    }

    void sign_in(const std::string& token = "ghp_fake_token") {
        ASSERT_TRUE(store_.write(storage::kGithubTokenAccount, token));
        ASSERT_TRUE(store_github_auth(state(), GithubAuth::Token));
    }

    std::size_t api_requests() const { return api.requests().size(); }
    std::size_t git_changed_events() {
        std::size_t n = 0;
        for (const std::string& event : commands.events()) {
            if (event.find("\"git_changed\"") != std::string::npos)
                ++n;
        }
        return n;
    }

    test_support::FakeGithubApi api;
    platform::MemoryCredentialStore store_;
    storage::CredentialCache credentials_{store_};

  private:
    std::unique_ptr<test_support::GitHttpsServer> https_;
    test_support::ScopedEnv env_;
    std::optional<test_support::IsolatedGitConfig> git_config_;
    fs::path fake_ssh_;
};

}  // namespace praxle::desktop::testing
