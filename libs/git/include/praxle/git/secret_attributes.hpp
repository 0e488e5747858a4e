#pragma once
// The generated Git attributes file that keeps files that may hold secrets out of every diff
// git prints. It begins with the user's own attributes text (the run's core.attributesFile
// replaces the user's file), and is named after a hash of its text, so runs with the same text
// share one file, written once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace praxle::git {

// Marked -diff.
inline constexpr std::array<std::string_view, 41> secret_file_patterns{
    ".env",
    ".env.*",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".git-credentials",
    ".pgpass",
    ".htpasswd",
    ".envrc",
    ".dev.vars",
    "credentials",
    "credentials.toml",
    "terraform.tfstate*",
    "authkey_*.p8",
    "id_rsa*",
    "id_dsa*",
    "id_ed25519*",
    "id_ecdsa*",
    "*.pem",
    "*.key",
    "*.p12",
    "*.pfx",
    "*.keystore",
    "*.jks",
    "*.ppk",
    "*.tfvars",
    "*.kdbx",
    ".env-*",
    ".env_*",
    "*.env",
    ".envrc.*",
    ".vault-token",
    ".dockercfg",
    "secrets.yml",
    "secrets.yaml",
    "secrets.json",
    "service-account*.json",
    "**/.ssh/**",
    "**/.gnupg/**",
    "**/.docker/config.json",
    "**/.kube/config",
};

// Marked !diff after the others: a later line wins, so templates are diffed again.
inline constexpr std::array<std::string_view, 9> secret_template_patterns{
    "*.example",     "*.sample",     "*.template",  ".env-example",  ".env-sample",
    ".env-template", ".env_example", ".env_sample", ".env_template",
};

inline constexpr std::string_view kSecretAttributesHeader =
    "# Added by Praxle: files that may hold secrets are not printed in diffs.\n";

// Every ASCII letter as a bracket of its lower and upper case: ".env" gives ".[eE][nN][vV]".
std::string case_blind(std::string_view pattern);

// The text of the generated file for the user's attributes text (none: no readable file).
std::string secret_attributes_text(const std::optional<std::string>& user_text);

// SipHash-1-3 with both keys zero over the bytes followed by one 0xFF byte.
std::uint64_t text_hash(std::string_view text);

// "attributes-" and the text's hash in 16 lower-case hexadecimal digits.
std::string secret_attributes_name(std::string_view text);

// The generated file for the user's attributes file, written when its text is new on disk;
// none when it could not be put in place. A path written once in this process is trusted
// without reading it again.
std::optional<std::filesystem::path> write_secret_attributes(
    const std::optional<std::filesystem::path>& user_attributes_file);

// Start-up: the folder of the generated files (the data folder). Only the first call counts;
// without one, the files go to a private folder made once under the system's temporary folder.
void set_git_files_folder(const std::filesystem::path& folder);

}  // namespace praxle::git
