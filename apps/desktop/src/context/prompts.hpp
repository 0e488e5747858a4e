#pragma once
// The pieces of the system prompt and the choice of tools, as plain functions of what a turn has
// gathered; build_system_prompt (system_prompt.hpp) gathers and joins them.
//
// The pieces are joined in the order of PromptPieces' fields, each present or absent on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/prompt_sources.hpp"
#include "praxle/base/words.hpp"
#include "praxle/workspace/listing.hpp"

namespace praxle::desktop {

// The pieces of a system prompt, in the order they are joined; an absent piece is left out.
struct PromptPieces {
    std::optional<std::string> role_text;
    std::optional<std::string> workspace_listing;
    std::optional<std::string> project_notes;
    std::optional<std::string> github_link;
    std::optional<std::string> team_section;
    std::optional<std::string> mode_note;
    std::optional<std::string> unreviewed_notice;
    std::optional<std::string> skills_catalog;
    std::optional<std::string> skills_block;
};

inline constexpr std::size_t kListingEntriesShown = 60;
inline constexpr std::size_t kCatalogEntriesShown = 60;
inline constexpr std::size_t kCatalogDescriptionChars = 200;
inline constexpr std::uint64_t kProjectNotesBytes = 16'384;
inline constexpr std::uint64_t kEnabledSkillsBytes = 98'304;

// The file names read for the project's notes, in this order.
inline constexpr std::array<std::string_view, 2> kProjectNotesFiles{"AGENTS.md", "CLAUDE.md"};

struct RoleFacts {
    std::string_view workspace_name;
    Access access = Access::None;  // the access calls are planned with
    Approval approval = Approval::Manual;
    bool git_on = false;
    bool confine_commands = false;
};
// The role text; none under access none.
std::optional<std::string> role_text(const RoleFacts& facts);

// The GitHub link for a linked "owner/name" repository.
std::string github_link_text(std::string_view repository);

// The mode note, from the approval and the access before the plan reduction.
std::optional<std::string> mode_note(Approval approval, Access access);

// The workspace listing from the root folder's entries in listing order; none when every entry
// is protected.
std::optional<std::string> format_root_listing(std::span<const workspace::ListingEntry> entries);

// The notes budget L for a budget window: min(W / 2, 16,384) bytes.
std::uint64_t project_notes_budget(std::optional<std::uint32_t> budget_window);
// The project notes from one notes file's text, cut at a line break within `limit` bytes; none when
// the text is only white space.
std::optional<std::string> project_notes_piece(std::string_view file_name, std::string_view text,
                                               std::uint64_t limit);
// Reads AGENTS.md, else CLAUDE.md, from the workspace root; unreadable, binary, too large,
// protected and blank files are passed over.
std::optional<std::string> read_project_notes(const std::filesystem::path& root,
                                              std::optional<std::uint32_t> budget_window);

// What the skills job gathered for one turn.
struct PromptSkills {
    std::optional<PromptSkill> brainstorming;  // the installed skill, in brainstorming mode only
    std::vector<PromptSkill> enabled;          // the chat's skills that were found, in its order
    std::vector<SkillInfo> catalog;            // every installed skill; empty with the catalog off
};

// The skills job: the brainstorming skill (in brainstorming mode), the chat's enabled skills (an
// id that names no skill is passed over, and so is a skill named brainstorming in brainstorming
// mode), and the catalog when it is on.
PromptSkills gather_prompt_skills(const SkillLookup& lookup,
                                  const std::filesystem::path& skills_dir,
                                  std::span<const std::string> skill_ids, bool brainstorming,
                                  bool catalog);

// The skills catalog. With the catalog on and outside brainstorming mode the brainstorming entry
// comes first, the built-in one when no installed skill has that name.
std::optional<std::string> skills_catalog_section(const PromptSkills& skills, bool catalog_on,
                                                  bool brainstorming);

// The enabled-skills budget B: min(floor(3 × W / 4), 98,304) bytes.
std::uint64_t enabled_skills_budget(std::optional<std::uint32_t> budget_window);
// The skills block: the brainstorming section and the enabled skills within B.
std::optional<std::string> skills_block(const PromptSkills& skills, Access access,
                                        bool brainstorming,
                                        std::optional<std::uint32_t> budget_window);

// The present pieces joined with "\n\n---\n\n"; "" when none is present.
std::string join_prompt_pieces(const PromptPieces& pieces);

// The indices of the tools offered, in increasing order: access at least the tool's minimum, Git
// tools only with Git on, team tools only for a leader.
std::vector<std::size_t> offered_tools(Access access, bool git_on, bool leader);

}  // namespace praxle::desktop
