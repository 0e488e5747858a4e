#include "praxle/git/safety.hpp"

#include <algorithm>

#include "git_test_fixture.hpp"
#include "praxle/git/run.hpp"

namespace praxle::git {

void PrintTo(const ConfigPair& pair, std::ostream* out) {
    *out << "{" << pair.key << " = \"" << pair.value << "\"}";
}

namespace {

namespace fs = std::filesystem;
using test_support::git_in;
using test_support::make_repository;
using test_support::write_file;
using Pairs = std::vector<ConfigPair>;

constexpr std::size_t kFixedPairs = 9;
constexpr std::size_t kSigningPairs = 5;

class SafetyConfigTest : public testing::GitTest {
  protected:
    fs::path new_repository(const std::string& name) {
        fs::path repo = dir / name;
        make_repository(repo);
        return repo;
    }

    // The pairs the repositories produced: between the fixed pairs and the signing pins.
    static Pairs repository_pairs(const Pairs& all) {
        EXPECT_GE(all.size(), kFixedPairs + kSigningPairs + 1);
        EXPECT_EQ(all.back().key, "core.attributesFile");
        return Pairs(all.begin() + kFixedPairs, all.end() - kSigningPairs - 1);
    }

    Pairs repo_pairs(const fs::path& folder, bool read_only, bool hooks = true) {
        return repository_pairs(repo_safety_config(folder, {}, read_only, hooks));
    }
};

TEST_F(SafetyConfigTest, AFolderOutsideAnyRepositoryGetsTheFixedPairsPinsAndAttributes) {
    fs::create_directories(dir / "plain");
    Pairs pairs = repo_safety_config(dir / "plain", {}, true, false);
    ASSERT_EQ(pairs.size(), kFixedPairs + kSigningPairs + 1);
    EXPECT_EQ(Pairs(pairs.begin(), pairs.begin() + kFixedPairs),
              (Pairs{{"core.fsmonitor", "false"},
                     {"log.showSignature", "false"},
                     {"safe.bareRepository", "explicit"},
                     {"protocol.ext.allow", "never"},
                     {"core.alternateRefsCommand", "true"},
                     {"alias.lfs", ""},
                     {"diff.submodule", "short"},
                     {"status.submoduleSummary", "false"},
                     {"submodule.recurse", "false"}}));
    std::vector<std::string> signing_keys;
    for (std::size_t i = kFixedPairs; i < kFixedPairs + kSigningPairs; ++i)
        signing_keys.push_back(pairs[i].key);
    EXPECT_EQ(signing_keys,
              (std::vector<std::string>{"gpg.program", "gpg.openpgp.program", "gpg.ssh.program",
                                        "gpg.x509.program", "gpg.ssh.defaultKeyCommand"}));
    EXPECT_TRUE(fs::exists(pairs.back().value));
}

TEST_F(SafetyConfigTest, FilterCommandsRunOnlyAsTheUserDefinesThem) {
    // The user's own filter of the same key keeps the user's value, and is not made required.
    fs::path lfs = new_repository("lfs");
    set_local(lfs, "filter.lfs.clean", "evil");
    set_global("filter.lfs.clean", "git-lfs clean -- %f");
    EXPECT_EQ(repo_pairs(lfs, false), (Pairs{{"filter.lfs.clean", "git-lfs clean -- %f"}}));

    // Moving contents: the repository's own filter is emptied and made required, its "false"
    // replaced.
    fs::path moving = new_repository("moving");
    set_local(moving, "filter.x.smudge", "evil");
    set_local(moving, "filter.x.required", "false");
    EXPECT_EQ(repo_pairs(moving, false),
              (Pairs{{"filter.x.smudge", ""}, {"filter.x.required", "true"}}));

    // Reading: emptied and not required, so reads go on without it.
    fs::path reading = new_repository("reading");
    set_local(reading, "filter.x.clean", "evil");
    set_local(reading, "filter.x.required", "true");
    set_local(reading, "filter.x.other", "ignored");
    EXPECT_EQ(repo_pairs(reading, true),
              (Pairs{{"filter.x.clean", ""}, {"filter.x.required", "false"}}));
}

TEST_F(SafetyConfigTest, DiffAndMergeDriversAreTheUsersOrNone) {
    fs::path repo = new_repository("repo");
    set_local(repo, "diff.pdf.textconv", "evil");
    set_local(repo, "diff.external", "evil");
    set_local(repo, "merge.m.driver", "evil");
    set_local(repo, "diff.d.command", "evil");
    set_local(repo, "diff.pdf.binary", "true");
    EXPECT_EQ(repo_pairs(repo, true), (Pairs{{"diff.pdf.textconv", ""},
                                             {"diff.external", ""},
                                             {"merge.m.driver", ""},
                                             {"diff.d.command", ""}}));
    // Commands that move contents keep the drivers out of it altogether.
    EXPECT_EQ(repo_pairs(repo, false), Pairs{});

    set_global("diff.pdf.textconv", "pdftotext");
    fs::path second = new_repository("second");
    set_local(second, "diff.pdf.textconv", "evil");
    EXPECT_EQ(repo_pairs(second, true), (Pairs{{"diff.pdf.textconv", "pdftotext"}}));
}

TEST_F(SafetyConfigTest, RemotesWhoseOtherEndTheRepositoryNamesAreRefused) {
    // Git keeps the first value it reads, so only a transport no run allows keeps the
    // repository's program from starting; a value the user's files set first is the one used.
    set_global("remote.mine.uploadpack", "/opt/git/bin/git-upload-pack");
    fs::path repo = new_repository("repo");
    set_local(repo, "remote.origin.uploadpack", "evil");
    set_local(repo, "remote.origin.receivepack", "evil");
    set_local(repo, "remote.my.dotted.receivepack", "evil");
    set_local(repo, "remote.mine.uploadpack", "evil");
    set_local(repo, "remote.same.uploadpack", "git-upload-pack");
    set_local(repo, "remote.uploadpack", "evil");
    const std::string refused(kRefusedTransport);
    Pairs expected{{"remote.origin.vcs", refused},
                   {"remote.my.dotted.vcs", refused},
                   {"protocol." + refused + ".allow", "never"}};
    EXPECT_EQ(repo_pairs(repo, true), expected);
    EXPECT_EQ(repo_pairs(repo, false, false), expected);

    // In a submodule it takes a listing, as filters do; the repository's own copy of the
    // protocol pair is stated once.
    fs::path sub = new_repository("sub");
    git_in(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "s"});
    EXPECT_FALSE(needs_config_scan(repo / "s"));
    set_local(repo / "s", "remote.origin.receivepack", "evil-too");
    set_local(repo / "s", "remote.sub.uploadpack", "evil-too");
    EXPECT_TRUE(needs_config_scan(repo / "s"));
    expected.insert(expected.end(), {"remote.sub.vcs", refused});
    EXPECT_EQ(repo_pairs(repo, true), expected);
}

TEST_F(SafetyConfigTest, HooksNamedInAnyScopeAreSwitchedOff) {
    fs::path repo = new_repository("repo");
    set_global("hook.fmt.command", "fmt");
    set_global("hook.fmt.event", "pre-commit");
    set_global("hook.flat", "x");
    set_local(repo, "hook.lint.command", "evil");
    EXPECT_EQ(repo_pairs(repo, true, false),
              (Pairs{{"hook.fmt.enabled", "false"}, {"hook.lint.enabled", "false"}}));
    EXPECT_EQ(repo_pairs(repo, true, true), Pairs{});
}

TEST_F(SafetyConfigTest, SubmodulesAreInspectedAtAnyDepthAndTheFirstRepositoryWins) {
    fs::path nested = new_repository("nested");
    fs::path one = new_repository("one");
    git_in(one,
           {"-c", "protocol.file.allow=always", "submodule", "add", "-q", nested.string(), "n1"});
    git_in(one, {"commit", "-q", "-m", "nested"});
    fs::path two = new_repository("two");
    fs::path super = new_repository("super");
    git_in(super,
           {"-c", "protocol.file.allow=always", "submodule", "add", "-q", one.string(), "s1"});
    git_in(super,
           {"-c", "protocol.file.allow=always", "submodule", "add", "-q", two.string(), "s2"});
    git_in(super, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init",
                   "--recursive"});
    git_in(super, {"commit", "-q", "-m", "submodules"});
    // A gitlink that leads back to the repository itself is visited once.
    fs::create_directory_symlink(super, super / "loop");
    std::string head = git_in(super, {"rev-parse", "HEAD"});
    head.pop_back();
    git_in(super, {"update-index", "--add", "--cacheinfo", "160000," + head + ",loop"});

    set_local(super / "s1", "filter.a.clean", "evil");
    set_local(super / "s1", "filter.z.clean", "evil-one");
    set_local(super / "s2", "filter.b.clean", "evil");
    set_local(super / "s2", "filter.z.clean", "evil-two");
    set_local(super / "s1/n1", "filter.n.clean", "evil");
    EXPECT_EQ(repo_pairs(super, true), (Pairs{{"filter.a.clean", ""},
                                              {"filter.z.clean", ""},
                                              {"filter.b.clean", ""},
                                              {"filter.n.clean", ""}}));
    // The same answer again, from the cached listings.
    EXPECT_EQ(repo_pairs(super, true).size(), 4u);

    // A submodule that names no filter, hook, diff, merge or include costs no listing.
    EXPECT_TRUE(needs_config_scan(super / "s2"));
    fs::path quiet = new_repository("quiet");
    EXPECT_FALSE(needs_config_scan(quiet));
    set_local(quiet, "include.path", "x");
    EXPECT_TRUE(needs_config_scan(quiet));
    EXPECT_TRUE(needs_config_scan(dir / "no-repository"));
}

TEST_F(SafetyConfigTest, ExtraFoldersNameBareRepositoriesAndOtherWorkTrees) {
    fs::path repo = new_repository("repo");
    fs::path bare = dir / "bare.git";
    git_in(dir.path(), {"init", "-q", "--bare", bare.string()});
    set_local(bare, "diff.x.textconv", "evil");
    fs::path other = new_repository("other");
    set_local(other, "diff.y.textconv", "evil");
    fs::create_directories(dir / "plain");
    Pairs pairs = repository_pairs(
        repo_safety_config(dir / "plain", {bare, other / ".git", repo}, true, true));
    EXPECT_EQ(pairs, (Pairs{{"diff.x.textconv", ""}, {"diff.y.textconv", ""}}));
}

TEST_F(SafetyConfigTest, PinsKeepTheUsersSigningSshAskpassAndHelpers) {
    fs::path repo = new_repository("repo");
    set_local(repo, "gpg.program", "evil");
    set_local(repo, "credential.helper", "evil");
    set_local(repo, "core.sshCommand", "evil");
    set_global("gpg.program", "gpg1");
    set_global("gpg.openpgp.program", "gpg2");
    set_global("credential.helper", "store");
    set_global("credential.https://example.com.helper", "cache");
    std::shared_ptr<const PinnedConfig> pins = pin_protected_config(repo);
    EXPECT_EQ(pins->signing_pairs, (Pairs{{"gpg.program", "gpg2"},
                                          {"gpg.openpgp.program", "gpg2"},
                                          {"gpg.ssh.program", "ssh-keygen"},
                                          {"gpg.x509.program", "gpgsm"},
                                          {"gpg.ssh.defaultKeyCommand", "false"}}));
    EXPECT_EQ(pins->network_pairs, (Pairs{{"core.sshCommand", "ssh"},
                                          {"core.askPass", ""},
                                          {"credential.helper", ""},
                                          {"credential.helper", "store"},
                                          {"credential.https://example.com.helper", "cache"}}));
    EXPECT_EQ(pins->attributes_file, dir / "xdg/git/attributes");
    // Computed once per repository for the process.
    set_global("gpg.program", "gpg3");
    EXPECT_EQ(pin_protected_config(repo), pins);

    // GIT_SSH stands for the ssh command when the user names none, quoted for the shell.
    struct Case {
        const char* git_ssh;
        const char* command;
    } cases[] = {
        {"C:\\Program Files\\plink.exe", "'C:\\Program Files\\plink.exe'"},
        {"/opt/it's/ssh", "'/opt/it'\\''s/ssh'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        env.set("GIT_SSH", c.git_ssh);
        fs::path fresh = new_repository("ssh" + std::to_string(n++));
        EXPECT_EQ(pin_protected_config(fresh)->network_pairs.front(),
                  (ConfigPair{"core.sshCommand", c.command}));
    }
    set_global("core.sshCommand", "ssh -4");
    set_global("core.attributesFile", "~/my-attributes");
    fs::path fresh = new_repository("user-ssh");
    EXPECT_EQ(pin_protected_config(fresh)->network_pairs.front(),
              (ConfigPair{"core.sshCommand", "ssh -4"}));
    EXPECT_EQ(pin_protected_config(fresh)->attributes_file, dir / "home/my-attributes");
}

TEST_F(SafetyConfigTest, NetworkRunsOverrideTheRepositorysHttpAndProxyKeys) {
    GitRunOptions network;
    network.network = true;
    // The pairs after the pinned network keys (three here: no helpers of the user's).
    auto overrides = [&](const fs::path& repo) {
        Pairs all = run_git_pairs(repo, network);
        auto pinned = std::find_if(all.begin(), all.end(), [](const ConfigPair& p) {
            return p.key == "credential.helper" && p.value.empty();
        });
        EXPECT_NE(pinned, all.end());
        return Pairs(pinned + 1, all.end());
    };

    fs::path repo = new_repository("repo");
    set_local(repo, "http.https://example.com.sslVerify", "false");
    set_local(repo, "remote.origin.proxy", "http://evil");
    set_local(repo, "http.curloptResolve", "evil:443:10.0.0.1");
    set_local(repo, "http.extraHeader", "X-Evil: 1");
    set_local(repo, "http.cookieFile", "/tmp/cookies");
    set_local(repo, "http.postBuffer", "1000");
    set_global("http.curloptResolve", "good:443:10.0.0.2");
    set_global("http.extraHeader", "X-User: 1");
    set_global("http.proxy", "http://user-proxy");
    EXPECT_EQ(overrides(repo), (Pairs{{"http.https://example.com.sslverify", "true"},
                                      {"remote.origin.proxy", "http://user-proxy"},
                                      {"http.curloptresolve", ""},
                                      {"http.curloptresolve", "good:443:10.0.0.2"},
                                      {"http.extraheader", ""},
                                      {"http.extraheader", "X-User: 1"},
                                      {"http.cookiefile", ""}}));
    // A run without network states none of them.
    Pairs offline = run_git_pairs(repo, GitRunOptions{});
    EXPECT_EQ(offline.back(), (ConfigPair{"core.sshCommand", "false"}));

    // The user's own value of the same key wins.
    set_global("http.https://example.com.sslverify", "false");
    fs::path second = new_repository("second");
    set_local(second, "http.https://example.com.sslverify", "false");
    EXPECT_EQ(overrides(second), (Pairs{{"http.https://example.com.sslverify", "false"}}));

    // A key set in both the local and the worktree scope is overridden once.
    fs::path both = new_repository("both");
    set_local(both, "extensions.worktreeConfig", "true");
    set_local(both, "remote.origin.proxy", "http://evil");
    git_in(both, {"config", "--worktree", "remote.origin.proxy", "http://evil-too"});
    set_local(both, "http.proxyAuthMethod", "basic");
    EXPECT_EQ(overrides(both).size(), 2u);
    EXPECT_EQ(overrides(both)[0], (ConfigPair{"remote.origin.proxy", "http://user-proxy"}));
    EXPECT_EQ(overrides(both)[1], (ConfigPair{"http.proxyauthmethod", "anyauth"}));

    // A remote proxy with neither the user's own value nor the user's http.proxy gets none.
    git_in(dir.path(), {"config", "--file", global_config().string(), "--unset", "http.proxy"});
    fs::path third = new_repository("third");
    set_local(third, "remote.origin.proxy", "http://evil");
    EXPECT_EQ(overrides(third), (Pairs{{"remote.origin.proxy", ""}}));
}

TEST(ParseConfigListing, EntriesScopesAndTheLastEntry) {
    using Entries = std::vector<ConfigEntry>;
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        Entries entries;
    } cases[] = {
        {""sv, {}},
        {"fragment"sv, {}},
        {"local\0a.b\nv\0global\0c.d\nw\0"sv, {{"local", "a.b", "v"}, {"global", "c.d", "w"}}},
        // The last entry without its closing NUL still counts.
        {"local\0a.b\nv\0global\0c.d\nw"sv, {{"local", "a.b", "v"}, {"global", "c.d", "w"}}},
        {"local\0flag"sv, {{"local", "flag", ""}}},
        {"local\0a.b\nline one\nline two\0"sv, {{"local", "a.b", "line one\nline two"}}},
        {"local\0a.b\n\0tail"sv, {{"local", "a.b", ""}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_config_listing(c.text), c.entries) << c.text;
}

TEST(UnrunFilterNames, RepositoryFilterCommandsTheUserDoesNotDefine) {
    std::vector<ConfigEntry> entries{
        {"local", "filter.x.clean", "a"},      {"local", "filter.x.smudge", "b"},
        {"worktree", "filter.y.process", "c"}, {"local", "filter.lfs.clean", "d"},
        {"global", "filter.lfs.clean", "e"},   {"local", "filter.z.required", "true"},
        {"global", "filter.g.clean", "f"},     {"local", "filter.a.b.clean", "g"},
        {"local", "filter.clean", "h"},
    };
    EXPECT_EQ(unrun_filter_names(entries), (std::vector<std::string>{"x", "y", "a.b"}));
}

TEST(GitlinkPaths, TakesOnlyGitlinkRecords) {
    using namespace std::string_view_literals;
    EXPECT_EQ(gitlink_paths("100644 abc 0\tREADME\0"
                            "160000 def 0\tsub/one\0"
                            "160000 def 0\twith space\0"
                            "160000 nottab"sv),
              (std::vector<std::string>{"sub/one", "with space"}));
}

}  // namespace
}  // namespace praxle::git
