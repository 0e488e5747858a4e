#include "core/records.hpp"

#include "praxle/base/json_write.hpp"

namespace praxle::desktop {

void serialize_context_state(const ContextState& state, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "session_id", state.session_id);
    json::write_u32_field(obj, "used", state.used);
    json::write_opt_u32_field(obj, "limit", state.limit);
    json::write_bool_field(obj, "estimated", state.estimated);
    json::write_bool_field(obj, "compacting", state.compacting);
    json::write_bool_field(obj, "pending", state.pending);
    json::write_bool_field(obj, "can_compact", state.can_compact);
    json::write_opt_str_field(obj, "error", state.error);
    obj.close();
}

}  // namespace praxle::desktop
