#include "praxle/skills/install.hpp"

#include <sys/stat.h>

#include "praxle/base/text.hpp"
#include "praxle/skills/catalog.hpp"
#include "praxle/skills/pack_git.hpp"

namespace praxle::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUseHttps = "use an https:// Git URL";

// The last non-empty piece of the path less its leading "/", or none.
std::optional<std::string_view> last_piece(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty())
        return std::nullopt;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::error_code remove_tree(const fs::path& folder) {
    // std::filesystem::remove_all removes a link inside as a link, never what it points to,
    // and deletes read-only files, whose mode does not guard them against their folder's owner.
    std::error_code error;
    fs::remove_all(folder, error);
    return error;
}

Expected<PackSource, SkillError> read_pack_source(std::string_view address) {
    auto parsed = parse_web_url(trim_white_space(address));
    if (!parsed) {
        if (parsed.error().other_scheme)
            return unexpected(SkillError::invalid(std::string(kUseHttps)));
        // The parser's description alone ("relative URL without a base" for git@host:path or
        // an option such as --upload-pack=…) does not say what to type instead.
        return unexpected(SkillError::invalid("invalid URL: " + parsed.error().text + "; " +
                                              std::string(kUseHttps)));
    }
    if (parsed->scheme != "https")
        return unexpected(SkillError::invalid(std::string(kUseHttps)));
    if (parsed->has_credentials)
        return unexpected(SkillError::invalid("the URL must not contain credentials"));
    std::optional<std::string_view> piece = last_piece(parsed->path);
    if (!piece)
        return unexpected(SkillError::invalid("the URL has no repository name"));
    std::string name(*piece);
    if (name.ends_with(".git"))
        name.resize(name.size() - 4);
    TRY(check_pack_name(name));
    return PackSource{std::move(*parsed), std::move(name)};
}

fs::path staging_folder(const fs::path& skills_dir, std::string_view name) {
    return skills_dir / ("." + std::string(name) + ".partial");
}

Expected<void, SkillError> install_pack_from_url(std::string_view address,
                                                 const fs::path& skills_dir) {
    PackSource source = TRY(read_pack_source(address));
    std::error_code error;
    fs::create_directories(skills_dir, error);
    if (error)
        return unexpected(SkillError::io(skills_dir, error));
    const fs::path destination = skills_dir / source.name;
    struct stat info {};
    if (::stat(destination.c_str(), &info) == 0)
        return unexpected(SkillError::already_installed(source.name));
    const fs::path staging = staging_folder(skills_dir, source.name);
    (void)remove_tree(staging);
    auto cloned = run_pack_git(
        skills_dir,
        {"clone", "--quiet", "--depth", "1", "--", source.url.text(), path_text(staging)},
        kCloneTimeLimit);
    if (!cloned) {
        (void)remove_tree(staging);
        return unexpected(std::move(cloned.error()));
    }
    fs::rename(staging, destination, error);
    if (error)
        return unexpected(SkillError::io(destination, error));
    return {};
}

}  // namespace praxle::skills
