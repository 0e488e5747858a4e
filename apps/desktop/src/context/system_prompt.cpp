#include "context/system_prompt.hpp"

#include <exception>

#include "context/prompts.hpp"
#include "context/team_section.hpp"
#include "context/token_estimates.hpp"
#include "context/token_rate.hpp"
#include "core/app.hpp"
#include "core/run_registry.hpp"
#include "core/state.hpp"
#include "praxle/agent/approval.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/thrown.hpp"
#include "praxle/storage/settings.hpp"
#include "praxle/storage/workspace.hpp"
#include "praxle/workspace/listing.hpp"
#include "workspaces/workspaces.hpp"

namespace praxle::desktop {

namespace {

bool read_git_on(AppState& state, const std::optional<std::string>& workspace_id) {
    if (!workspace_id)
        return false;
    DatabaseLock lock = state.db.lock();
    auto workspace = storage::load_workspace(lock.connection(), *workspace_id);
    return workspace && *workspace && (*workspace)->git_enabled;
}

std::optional<std::string> read_github_repo(AppState& state, const std::string& workspace_id) {
    DatabaseLock lock = state.db.lock();
    auto repo = storage::load_workspace_github_repo(lock.connection(), workspace_id);
    if (!repo)
        return std::nullopt;
    return std::move(*repo);
}

// Whether the chat already had an answer (so its first turn lies before this run of the program).
bool had_an_answer(AppState& state, std::string_view session_id) {
    DatabaseLock lock = state.db.lock();
    auto answered = storage::has_finished_answer(lock.connection(), session_id);
    // A failed query counts as an answer: no listing is made.
    return !answered || *answered;
}

// The listing and notes jobs read the file system. Every failure of those steps leaves their
// piece out without a word to the user or the model, and that includes a job that fails by
// throwing: its piece is absent.
template <typename F>
auto absent_if_the_job_fails(F&& job) -> decltype(job()) {
    return catch_thrown(job, [](std::optional<std::string_view>) -> decltype(job()) { return {}; });
}

std::optional<std::string> listing_piece(AppState& state, const ChatContext& context) {
    SetOnce<std::optional<std::string>>& cell = context.caches->listing;
    if (const auto* cached = cell.get())
        return *cached;
    std::optional<std::string> listing = state.session_roots.get(context.session_id);
    const bool from_map = listing.has_value();
    if (!from_map && !had_an_answer(state, context.session_id)) {
        auto root = resolve_workspace(state, *context.workspace_id);
        if (root) {
            listing = absent_if_the_job_fails([&]() -> std::optional<std::string> {
                auto entries = workspace::list_workspace_dir(*root, "");
                if (!entries)
                    return std::nullopt;
                return format_root_listing(*entries);
            });
        }
        if (listing && is_session_running(state, context.session_id))
            (void)state.session_roots.insert(context.session_id, *listing);
    }
    cell.set(listing);
    return *cell.get();
}

std::optional<std::string> notes_piece(AppState& state, const ChatContext& context,
                                       std::optional<std::uint32_t> budget_window) {
    SetOnce<std::optional<std::string>>& cell = context.caches->notes;
    if (const auto* cached = cell.get())
        return *cached;
    auto root = resolve_workspace(state, *context.workspace_id);
    if (!root)
        return std::nullopt;  // tried again at the next turn
    cell.set(absent_if_the_job_fails([&] { return read_project_notes(*root, budget_window); }));
    return *cell.get();
}

// The budget window of the pieces, with the token rate the reply began with.
std::optional<std::uint32_t> reply_budget_window(AppState& state, const ChatContext& context,
                                                 std::optional<std::uint32_t> window) {
    SetOnce<std::optional<float>>& rate_cell = context.caches->token_rate;
    if (rate_cell.get() == nullptr)
        rate_cell.set(load_token_rate(state, context.session_id));
    return prompt_budget_window(window, *rate_cell.get());
}

// The definitions of the offered tools, in order, up to the first that cannot be made.
std::vector<nlohmann::json> tool_definitions(App& app, const std::vector<std::size_t>& offered) {
    std::vector<nlohmann::json> tools;
    for (std::size_t index : offered) {
        std::optional<nlohmann::json> definition = prompt_tool_definition(app, index);
        if (!definition)
            break;
        tools.push_back(std::move(*definition));
    }
    return tools;
}

}  // namespace

Expected<TurnPrompt, CommandError> build_system_prompt(
    App& app, AppState& state, const ChatContext& context, std::optional<std::uint32_t> window,
    std::optional<std::string> closing_note, std::optional<std::string> unreviewed_notice) {
    return build_system_prompt(app, state, context, read_step_rows(state, context.session_id),
                               window, std::move(closing_note), std::move(unreviewed_notice));
}

Expected<TurnPrompt, CommandError> build_system_prompt(
    App& app, AppState& state, const ChatContext& context, const StepRows& rows,
    std::optional<std::uint32_t> window, std::optional<std::string> closing_note,
    std::optional<std::string> unreviewed_notice) {
    const std::optional<storage::ChatSession>& chat = rows.chat;
    const std::optional<storage::AppSettings>& settings = rows.settings;
    const Approval approval = chat ? chat->approval : Approval::Manual;
    const Access access =
        effective_access(chat ? std::optional(chat->access) : std::nullopt, context.access);
    const Access effective = agent::planning_access(access, approval);

    std::optional<std::uint32_t> budget_window = reply_budget_window(state, context, window);

    const bool catalog = effective != Access::None && settings && settings->skills_catalog;

    bool brainstorming = context.mode == SessionMode::Brainstorm;
    Expected<PromptSkills, CommandError> gathered = catch_thrown(
        [&]() -> Expected<PromptSkills, CommandError> {
            return gather_prompt_skills(*prompt_skill_lookup(app), state.data_dir / "skills",
                                        context.skills, brainstorming, catalog);
        },
        [](std::optional<std::string_view> what) -> Expected<PromptSkills, CommandError> {
            return unexpected(thrown_internal_error(what));
        });
    if (!gathered)
        return unexpected(std::move(gathered.error()));
    PromptSkills skills = std::move(*gathered);

    // The chat's model leads a team exactly when this reply has a worker roster.
    std::optional<std::vector<WorkerEntry>> roster;
    if (effective != Access::None)
        roster = reply_roster(team_chat(context), state, app.executor(), context.caches->roster);
    const bool leader = roster.has_value();

    bool confine_commands = settings && settings->agent_confine_commands;
    bool git_on = read_git_on(state, context.workspace_id);

    PromptPieces pieces;
    pieces.role_text =
        role_text({context.workspace_name, effective, approval, git_on, confine_commands});
    bool workspace_facts = effective != Access::None && context.workspace_id.has_value();
    if (workspace_facts) {
        pieces.workspace_listing = listing_piece(state, context);
        pieces.project_notes = notes_piece(state, context, budget_window);
        if (auto repo = read_github_repo(state, *context.workspace_id))
            pieces.github_link = github_link_text(*repo);
    }
    if (roster)
        pieces.team_section =
            team_section(state, context, *roster,
                         TeamSectionFacts{.nickname = std::nullopt,
                                          .delegation = settings ? settings->team_delegation
                                                                 : TeamDelegation::Balanced,
                                          .access = effective,
                                          .approval = approval});
    pieces.mode_note = mode_note(approval, access);
    pieces.unreviewed_notice = std::move(unreviewed_notice);
    pieces.skills_catalog = skills_catalog_section(skills, catalog, brainstorming);
    pieces.skills_block = skills_block(skills, effective, brainstorming, budget_window);

    TurnPrompt prompt;
    prompt.system = join_prompt_pieces(pieces);
    prompt.tools = tool_definitions(app, offered_tools(effective, git_on, leader));
    prompt.closing_note = std::move(closing_note);
    prompt.window = window;
    return prompt;
}

}  // namespace praxle::desktop
