#include "skills/skill_commands.hpp"

#include <optional>
#include <string_view>
#include <type_traits>

#include "core/app.hpp"
#include "core/state.hpp"
#include "dispatch/command_args.hpp"
#include "dispatch/command_table.hpp"
#include "praxle/base/json_write.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/skills/essentials.hpp"
#include "praxle/skills/install.hpp"

namespace praxle::desktop {
namespace {

namespace fs = std::filesystem;
using skills::SkillError;

// The skill work of one command: a SkillError becomes its command error, and a fault of ours that
// escapes the step becomes internal with its text.
template <typename Step>
auto skill_step(Step&& step)
    -> Expected<typename std::invoke_result_t<Step>::value_type, CommandFailure> {
    using Value = typename std::invoke_result_t<Step>::value_type;
    using Result = Expected<Value, CommandFailure>;
    return catch_thrown(
        [&]() -> Result {
            return map_error(step(), [](const SkillError& error) {
                return command_failure(skills::convert_skill_error(error));
            });
        },
        [](std::optional<std::string_view> thrown) -> Result {
            return unexpected(command_failure(thrown_internal_error(thrown)));
        });
}

Expected<fs::path, CommandFailure> skills_dir(App& app, CommandArgs& args) {
    AppState& state = TRY(args.app_state(app));
    return skills_folder(state.data_dir);
}

std::string catalog_json(const skills::SkillCatalog& catalog) {
    std::string out;
    write_catalog_json(catalog, out);
    return out;
}

CommandResult list_skills(App& app, CommandArgs& args) {
    const fs::path dir = TRY(skills_dir(app, args));
    auto catalog = TRY(skill_step([&] { return skills::scan_skill_catalog(dir); }));
    return catalog_json(catalog);
}

CommandResult remove_skill_pack(App& app, CommandArgs& args) {
    auto name = TRY(args.required<std::string>("name"));
    const fs::path dir = TRY(skills_dir(app, args));
    auto catalog = TRY(skill_step([&]() -> Expected<skills::SkillCatalog, SkillError> {
        const fs::path pack = TRY(skills::resolve_pack_dir(dir, name));
        if (std::error_code error = skills::remove_tree(pack); error)
            return unexpected(SkillError::io(pack, error));
        return skills::scan_skill_catalog(dir);
    }));
    return catalog_json(catalog);
}

CommandResult install_skill_pack(App& app, CommandArgs& args) {
    auto url = TRY(args.required<std::string>("url"));
    const fs::path dir = TRY(skills_dir(app, args));
    auto catalog = TRY(skill_step([&]() -> Expected<skills::SkillCatalog, SkillError> {
        TRY(skills::install_pack_from_url(url, dir));
        return skills::scan_skill_catalog(dir);
    }));
    return catalog_json(catalog);
}

CommandResult check_skill_updates(App& app, CommandArgs& args) {
    const fs::path dir = TRY(skills_dir(app, args));
    auto updates = TRY(skill_step([&] { return skills::check_pack_updates(dir); }));
    std::string out;
    write_updates_json(updates, out);
    return out;
}

CommandResult update_skill_pack(App& app, CommandArgs& args) {
    auto name = TRY(args.required<std::string>("name"));
    const fs::path dir = TRY(skills_dir(app, args));
    auto update = TRY(skill_step([&] { return skills::update_pack(dir, name); }));
    std::string out;
    write_pack_update_json(update, out);
    return out;
}

CommandResult install_essentials(App& app, CommandArgs& args) {
    const fs::path dir = TRY(skills_dir(app, args));
    auto catalog = TRY(skill_step([&]() -> Expected<skills::SkillCatalog, SkillError> {
        TRY(skills::write_essentials_pack(dir));
        return skills::scan_skill_catalog(dir);
    }));
    return catalog_json(catalog);
}

CommandResult essentials_current(App& app, CommandArgs& args) {
    const fs::path dir = TRY(skills_dir(app, args));
    const bool current = TRY(skill_step([&] { return skills::essentials_are_current(dir); }));
    std::string out;
    json::write_bool(out, current);
    return out;
}

void write_pack_json(const skills::SkillPack& pack, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "name", pack.name);
    json::write_str_field(obj, "path", pack.path);
    json::write_opt_str_field(obj, "source_url", pack.source_url);
    json::ArrayWriter list = json::write_array_field(obj, "skills");
    for (const skills::SkillInfo& skill : pack.skills) {
        json::ObjectWriter item = list.next_object();
        json::write_str_field(item, "id", skill.id);
        json::write_str_field(item, "name", skill.name);
        json::write_str_field(item, "description", skill.description);
        item.close();
    }
    list.close();
    obj.close();
}

}  // namespace

fs::path skills_folder(const fs::path& data_dir) {
    return data_dir / "skills";
}

void write_catalog_json(const skills::SkillCatalog& catalog, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "root", catalog.root);
    json::ArrayWriter packs = json::write_array_field(obj, "packs");
    for (const skills::SkillPack& pack : catalog.packs)
        write_pack_json(pack, packs.next());
    packs.close();
    json::write_str_list_field(obj, "problems", catalog.problems);
    obj.close();
}

void write_updates_json(const std::vector<skills::SkillUpdate>& updates, std::string& out) {
    json::ArrayWriter list(out);
    for (const skills::SkillUpdate& update : updates) {
        json::ObjectWriter item = list.next_object();
        json::write_str_field(item, "name", update.name);
        json::write_opt_u32_field(item, "behind", update.behind);
        json::write_opt_str_field(item, "error", update.error);
        item.close();
    }
    list.close();
}

void write_pack_update_json(const skills::PackUpdate& update, std::string& out) {
    json::ObjectWriter obj(out);
    write_catalog_json(update.catalog, obj.key("catalog"));
    json::write_u32_field(obj, "pulled", update.pulled);
    obj.close();
}

void add_skill_commands(CommandTable& table) {
    add_command(table, "list_skills", Runs::async, list_skills);
    add_command(table, "install_skill_pack", Runs::async, install_skill_pack);
    add_command(table, "install_essentials", Runs::async, install_essentials);
    add_command(table, "essentials_current", Runs::async, essentials_current);
    add_command(table, "check_skill_updates", Runs::async, check_skill_updates);
    add_command(table, "update_skill_pack", Runs::async, update_skill_pack);
    add_command(table, "remove_skill_pack", Runs::async, remove_skill_pack);
}

}  // namespace praxle::desktop
