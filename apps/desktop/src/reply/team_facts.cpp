#include <string>

#include "core/state.hpp"
#include "reply/reply_request.hpp"
#include "reply/team_jobs.hpp"

namespace praxle::desktop {

TeamToolFacts team_tool_facts(AppState&, std::string_view, std::string_view) {
    return {};
}

bool chat_leads_team(const ReplyRequest&, AppState&) {
    return false;
}

}  // namespace praxle::desktop
