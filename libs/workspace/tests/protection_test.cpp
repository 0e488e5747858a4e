#include "praxle/workspace/protection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace praxle::workspace {
namespace {

struct Case {
    std::string path;
    std::optional<std::string_view> reason;
};

TEST(ProtectionReason, Table) {
    const Case cases[] = {
        {".git", kReasonGit},
        {"src/.git/hooks/pre-commit", kReasonGit},
        {".GIT/config", kReasonGit},
        {"src\\.git\\config", kReasonGit},
        {".git/config.sample", kReasonGit},
        {".ssh/.git/x", kReasonGit},
        {".github/workflows/ci.yml", std::nullopt},
        {".gitattributes", std::nullopt},
        {"home/.ssh/known_hosts", kReasonSsh},
        {".ssh/id_rsa.example", kReasonSsh},
        {".gnupg/pubring.kbx", kReasonGpg},
        {".env", kReasonSecrets},
        {".ENV", kReasonSecrets},
        {"app.env", kReasonSecrets},
        {".env.local", kReasonSecrets},
        {".envrc", kReasonSecrets},
        {".envrc.local", kReasonSecrets},
        {".env-prod", kReasonSecrets},
        {"config/.env/database.yml", kReasonSecrets},
        {".env/x.example", kReasonSecrets},
        {".env.example", std::nullopt},
        {".env.sample", std::nullopt},
        {".env-example", std::nullopt},
        {".env_template", std::nullopt},
        {"app.env.template", std::nullopt},
        {".kube/config", kReasonSecrets},
        {"deploy/.docker/config.json", kReasonSecrets},
        {"config", std::nullopt},
        {".kube/config.yaml", std::nullopt},
        {"docker/config.json", std::nullopt},
        {"service-account-prod.json", kReasonSecrets},
        {"terraform.tfstate", kReasonSecrets},
        {"terraform.tfstate.backup", kReasonSecrets},
        {"AuthKey_ABC123.p8", kReasonSecrets},
        {"id_ed25519.pub", kReasonSecrets},
        {"server.PEM", kReasonSecrets},
        {"cert.p12", kReasonSecrets},
        {"app.keystore", kReasonSecrets},
        {"prod.tfvars", kReasonSecrets},
        {"vault.kdbx", kReasonSecrets},
        {"a/b/.netrc", kReasonSecrets},
        {"credentials", kReasonSecrets},
        {"service-account.yaml", std::nullopt},
        {"keys.txt", std::nullopt},
        {"monkey", std::nullopt},
        {"id.txt", std::nullopt},
        {"secrets.yml.sample", std::nullopt},
        {"id_rsa.example", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"//", std::nullopt},
        // Drive prefixes, "." and ".." are components of their own.
        {"C:.git", kReasonGit},
        {"C:\\repo\\.env", kReasonSecrets},
        {"../.ssh", kReasonSsh},
        {"./.env", kReasonSecrets},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protection_reason(c.path), c.reason) << c.path;
    }
}

}  // namespace
}  // namespace praxle::workspace
