#include "praxle/workspace/protection.hpp"

#include <algorithm>
#include <array>

#include "praxle/base/text.hpp"

namespace praxle::workspace {
namespace {

bool equals(std::string_view text, std::string_view lowered) {
    return ascii_iequals(text, lowered);
}

bool starts_with(std::string_view text, std::string_view lowered) {
    return ascii_istarts_with(text, lowered);
}

bool ends_with(std::string_view text, std::string_view lowered) {
    return text.size() >= lowered.size() &&
           ascii_iequals(text.substr(text.size() - lowered.size()), lowered);
}

template <std::size_t N, class Test>
bool any_of(const std::array<std::string_view, N>& list, std::string_view name, Test test) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view item) { return test(name, item); });
}

constexpr std::array<std::string_view, 3> kTemplateSuffixes = {".example", ".sample", ".template"};
constexpr std::array<std::string_view, 6> kEnvTemplates = {
    ".env-sample", ".env_sample", ".env-example", ".env_example", ".env-template", ".env_template"};
constexpr std::array<std::string_view, 15> kSecretNames = {
    ".envrc",      ".netrc",       ".npmrc",       ".pypirc",      ".pgpass",
    ".htpasswd",   ".dev.vars",    ".dockercfg",   ".vault-token", ".git-credentials",
    "secrets.yml", "secrets.yaml", "secrets.json", "credentials",  "credentials.toml"};
constexpr std::array<std::string_view, 4> kKeyPrefixes = {"id_rsa", "id_dsa", "id_ecdsa",
                                                          "id_ed25519"};
constexpr std::array<std::string_view, 9> kKeySuffixes = {
    ".pem", ".key", ".p12", ".pfx", ".keystore", ".jks", ".ppk", ".tfvars", ".kdbx"};

std::optional<std::string_view> name_reason(std::string_view name) {
    if (any_of(kTemplateSuffixes, name, ends_with))
        return std::nullopt;
    if (starts_with(name, ".env-") || starts_with(name, ".env_")) {
        if (any_of(kEnvTemplates, name, equals))
            return std::nullopt;
        return kReasonSecrets;
    }
    if (ends_with(name, ".env") || starts_with(name, ".env.") || starts_with(name, ".envrc.")) {
        return kReasonSecrets;
    }
    if (any_of(kSecretNames, name, equals))
        return kReasonSecrets;
    if (starts_with(name, "service-account") && ends_with(name, ".json"))
        return kReasonSecrets;
    if (starts_with(name, "terraform.tfstate"))
        return kReasonSecrets;
    if (starts_with(name, "authkey_") && ends_with(name, ".p8"))
        return kReasonSecrets;
    if (any_of(kKeyPrefixes, name, starts_with))
        return kReasonSecrets;
    if (any_of(kKeySuffixes, name, ends_with))
        return kReasonSecrets;
    return std::nullopt;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string_view> protection_reason(std::string_view path) {
    bool git = false;
    bool ssh = false;
    bool gnupg = false;
    bool env_folder = false;  // a ".env" component with another one after it
    std::size_t count = 0;
    std::string_view previous;
    std::string_view last;

    auto visit = [&](std::string_view component) {
        if (!last.empty() && equals(last, ".env"))
            env_folder = true;
        previous = last;
        last = component;
        ++count;
        if (equals(component, ".git"))
            git = true;
        if (equals(component, ".ssh"))
            ssh = true;
        if (equals(component, ".gnupg"))
            gnupg = true;
    };

    std::size_t start = 0;
    // A drive prefix is a component of its own even when a name follows it directly ("C:x").
    if (path.size() > 2 && is_ascii_letter(path[0]) && path[1] == ':' && !is_separator(path[2])) {
        visit(path.substr(0, 2));
        start = 2;
    }
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (end > start)
            visit(path.substr(start, end - start));
        start = end + 1;
    }

    if (count == 0)
        return std::nullopt;
    if (git)
        return kReasonGit;
    if (ssh)
        return kReasonSsh;
    if (gnupg)
        return kReasonGpg;
    if (count >= 2) {
        if (env_folder)
            return kReasonSecrets;
        if (equals(previous, ".kube") && equals(last, "config"))
            return kReasonSecrets;
        if (equals(previous, ".docker") && equals(last, "config.json"))
            return kReasonSecrets;
    }
    return name_reason(last);
}

}  // namespace praxle::workspace
