#include "context/prompts.hpp"

#include <algorithm>

#include "context/prompt_texts.hpp"
#include "praxle/agent/tools.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/files.hpp"

namespace praxle::desktop {

namespace text = prompt_text;

namespace {

std::string_view approval_text(Access access, Approval approval) {
    if (access == Access::Ask)
        return text::kReadsRightAway;
    switch (approval) {
        case Approval::Manual:
            return text::kApprovalManual;
        case Approval::AcceptEdits:
            return text::kApprovalAcceptEdits;
        case Approval::Auto:
            return text::kApprovalAuto;
        case Approval::Plan:
            return text::kReadsRightAway;
        case Approval::Bypass:
            return text::kApprovalBypass;
    }
    return text::kReadsRightAway;
}

void append_access_text(std::string& out, const RoleFacts& facts) {
    switch (facts.access) {
        case Access::None:
            break;
        case Access::Ask:
            out += facts.git_on ? text::kAskWithGit : text::kAskWithoutGit;
            out +=
                facts.approval == Approval::Plan ? text::kSuggestLeavePlan : text::kSuggestSetMode;
            out += '.';
            if (!facts.git_on)
                out += text::kGitOff;
            break;
        case Access::Edit:
            out += text::kEditAccess;
            if (!facts.git_on)
                out += text::kGitOff;
            break;
        case Access::Agent:
            out += facts.git_on ? text::kAgentWithGit : text::kAgentWithoutGit;
            if (!facts.git_on)
                out += text::kGitOff;
            if (facts.confine_commands)
                out += text::kConfinement;
            break;
    }
}

// Every run of white space as one blank, none at the ends.
std::string collapse_white_space(std::string_view value) {
    std::string out;
    for (std::string_view word : split_white_space(value)) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

std::string skill_text(const PromptSkill& skill) {
    std::string out = "## Skill: ";
    out += skill.name;
    out += "\n\nWhen to use: ";
    out += skill.description;
    out += "\n\n";
    out += skill.body;
    return out;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> role_text(const RoleFacts& facts) {
    if (facts.access == Access::None)
        return std::nullopt;
    std::string out(text::kRoleHead);
    out += facts.workspace_name;
    out += text::kRoleAfterName;
    append_access_text(out, facts);
    out += text::kRulesHead;
    out += approval_text(facts.access, facts.approval);
    out += text::kPathsRuleHead;
    out += facts.workspace_name;
    out += text::kPathsRuleTail;
    return out;
}

std::string github_link_text(std::string_view repository) {
    std::string out(text::kGithubHead);
    out += repository;
    out += text::kGithubTail;
    return out;
}

std::optional<std::string> mode_note(Approval approval, Access access) {
    if (approval == Approval::Bypass && access == Access::Agent)
        return std::string(text::kBypassNote);
    if (approval == Approval::Plan && access != Access::None)
        return std::string(text::kPlanNote);
    if (approval == Approval::Auto && access == Access::Agent)
        return std::string(text::kAutoNote);
    return std::nullopt;
}

std::optional<std::string> format_root_listing(std::span<const workspace::ListingEntry> entries) {
    std::string out(text::kListingHead);
    std::size_t visible = 0;
    for (const workspace::ListingEntry& entry : entries) {
        if (entry.is_protected)
            continue;
        ++visible;
        if (visible > kListingEntriesShown)
            continue;
        out += '\n';
        out += entry.name;
        if (entry.is_dir)
            out += '/';
    }
    if (visible == 0)
        return std::nullopt;
    if (visible > kListingEntriesShown)
        out += "\n(and " + std::to_string(visible - kListingEntriesShown) + " more)";
    return out;
}

std::uint64_t project_notes_budget(std::optional<std::uint32_t> budget_window) {
    if (!budget_window)
        return kProjectNotesBytes;
    return std::min<std::uint64_t>(*budget_window / 2, kProjectNotesBytes);
}

std::optional<std::string> project_notes_piece(std::string_view file_name, std::string_view text,
                                               std::uint64_t limit) {
    std::string_view notes = trim_white_space(text);
    if (notes.empty())
        return std::nullopt;
    std::string_view head = notes;
    std::optional<std::uint64_t> rest_line;
    if (notes.size() > limit) {
        std::size_t boundary = floor_char_boundary(notes, static_cast<std::size_t>(limit));
        std::size_t line_break = notes.substr(0, boundary).rfind('\n');
        std::size_t cut = line_break == std::string_view::npos ? boundary : line_break;
        head = trim_end_white_space(notes.substr(0, cut));
        std::uint64_t line =
            1 + static_cast<std::uint64_t>(std::count(notes.begin(), notes.begin() + cut, '\n'));
        if (notes[cut] == '\n')
            ++line;
        rest_line = line;
    }
    std::string out(text::kNotesHead);
    out += file_name;
    out += text::kNotesAfterFile;
    out += head;
    if (rest_line) {
        out += text::kNotesCutHead;
        out += file_name;
        out += text::kNotesCutMiddle;
        out += std::to_string(*rest_line);
        out += text::kNotesCutTail;
    }
    return out;
}

std::optional<std::string> read_project_notes(const std::filesystem::path& root,
                                              std::optional<std::uint32_t> budget_window) {
    std::uint64_t limit = project_notes_budget(budget_window);
    for (std::string_view file_name : kProjectNotesFiles) {
        auto read = workspace::read_workspace_file(root, file_name);
        if (!read || !read->text || read->is_protected)
            continue;
        if (auto piece = project_notes_piece(file_name, *read->text, limit))
            return piece;
    }
    return std::nullopt;
}

PromptSkills gather_prompt_skills(const SkillLookup& lookup,
                                  const std::filesystem::path& skills_dir,
                                  std::span<const std::string> skill_ids, bool brainstorming,
                                  bool catalog) {
    PromptSkills skills;
    if (brainstorming)
        skills.brainstorming = lookup.load_skill(skills_dir, text::kBrainstormingName);
    for (const std::string& id : skill_ids) {
        std::optional<PromptSkill> found = lookup.find_skill_by_id(skills_dir, id);
        if (!found || (brainstorming && found->name == text::kBrainstormingName))
            continue;
        skills.enabled.push_back(std::move(*found));
    }
    if (catalog) {
        if (auto scanned = lookup.scan_skill_catalog(skills_dir))
            skills.catalog = std::move(*scanned);
    }
    return skills;
}

std::optional<std::string> skills_catalog_section(const PromptSkills& skills, bool catalog_on,
                                                  bool brainstorming) {
    struct Entry {
        std::string_view name;
        std::string_view description;
    };
    std::vector<Entry> entries;
    if (catalog_on && !brainstorming) {
        auto installed =
            std::find_if(skills.catalog.begin(), skills.catalog.end(),
                         [](const SkillInfo& s) { return s.name == text::kBrainstormingName; });
        if (installed != skills.catalog.end())
            entries.push_back({installed->name, installed->description});
        else
            entries.push_back({text::kBrainstormingName, text::kBuiltInBrainstormingDescription});
    }
    for (const SkillInfo& info : skills.catalog) {
        if (info.name != text::kBrainstormingName)
            entries.push_back({info.name, info.description});
    }
    if (entries.empty())
        return std::nullopt;

    std::string out(text::kCatalogHead);
    for (std::size_t i = 0; i < entries.size() && i < kCatalogEntriesShown; ++i) {
        const Entry& entry = entries[i];
        bool loaded = std::any_of(skills.enabled.begin(), skills.enabled.end(),
                                  [&](const PromptSkill& s) { return s.name == entry.name; });
        out += "\n- ";
        out += entry.name;
        if (loaded)
            out += text::kAlreadyLoaded;
        out += ": ";
        out += clip_chars(collapse_white_space(entry.description), kCatalogDescriptionChars);
    }
    if (entries.size() > kCatalogEntriesShown) {
        out += "\n\n(and " + std::to_string(entries.size() - kCatalogEntriesShown) +
               " more not listed)";
    }
    return out;
}

std::uint64_t enabled_skills_budget(std::optional<std::uint32_t> budget_window) {
    if (!budget_window)
        return kEnabledSkillsBytes;
    return std::min<std::uint64_t>(std::uint64_t{*budget_window} * 3 / 4, kEnabledSkillsBytes);
}

std::optional<std::string> skills_block(const PromptSkills& skills, Access access,
                                        bool brainstorming,
                                        std::optional<std::uint32_t> budget_window) {
    std::string_view preface =
        access == Access::None ? text::kPrefaceNoTools : text::kPrefaceWithTools;
    std::vector<std::string> sections;

    if (brainstorming) {
        if (skills.brainstorming) {
            std::string section(preface);
            section += text::kBrainstormingHeading;
            section += skills.brainstorming->body;
            sections.push_back(std::move(section));
        } else {
            sections.emplace_back(text::kBuiltInBrainstormingGuide);
        }
    }

    if (!skills.enabled.empty()) {
        std::uint64_t remaining = enabled_skills_budget(budget_window);
        std::vector<std::string> taken;
        std::vector<std::string> left_out;
        for (const PromptSkill& skill : skills.enabled) {
            std::string entry = skill_text(skill);
            if (entry.size() <= remaining) {
                remaining -= entry.size();
                taken.push_back(std::move(entry));
            } else {
                left_out.push_back(skill.name);
            }
        }
        std::string left_out_line;
        if (!left_out.empty()) {
            left_out_line = text::kLeftOutHead;
            left_out_line += join(left_out, ", ");
            left_out_line += text::kLeftOutTail;
        }
        if (!taken.empty()) {
            std::string section;
            if (!brainstorming) {
                section += preface;
                section += "\n\n";
            }
            section +=
                brainstorming ? text::kAlsoEnabledSkillsHeading : text::kEnabledSkillsHeading;
            section += "\n\n";
            section += join(taken, text::kPieceSeparator);
            if (!left_out.empty()) {
                section += "\n\n";
                section += left_out_line;
            }
            sections.push_back(std::move(section));
        } else {
            sections.push_back(std::string(text::kSkillsTooLarge) + left_out_line);
        }
    }

    if (sections.empty())
        return std::nullopt;
    return join(sections, text::kPieceSeparator);
}

std::string join_prompt_pieces(const PromptPieces& pieces) {
    const std::optional<std::string>* in_order[] = {
        &pieces.role_text,         &pieces.workspace_listing, &pieces.project_notes,
        &pieces.github_link,       &pieces.team_section,      &pieces.mode_note,
        &pieces.unreviewed_notice, &pieces.skills_catalog,    &pieces.skills_block};
    std::string out;
    bool first = true;
    for (const std::optional<std::string>* slot : in_order) {
        const std::optional<std::string>& piece = *slot;
        if (!piece)
            continue;
        if (!first)
            out += text::kPieceSeparator;
        out += *piece;
        first = false;
    }
    return out;
}

std::vector<std::size_t> offered_tools(Access access, bool git_on, bool leader) {
    std::vector<std::size_t> tools;
    if (access == Access::None)
        return tools;
    for (std::size_t index = 0; index < agent::kToolCount; ++index) {
        const agent::ToolInfo& tool = agent::kToolTable[index];
        if (access < tool.min_access || (tool.gate == agent::ToolGate::Git && !git_on) ||
            (tool.gate == agent::ToolGate::Leader && !leader))
            continue;
        tools.push_back(index);
    }
    return tools;
}

}  // namespace praxle::desktop
