#pragma once
// The context window of a chat's model: asked of its server once per reply, kept in the
// process-wide cache (a reported window until replaced, a window learned from a refused prompt
// for 900 seconds) and in the reply's own cell.

#include <cstdint>
#include <optional>
#include <string_view>

namespace praxle::desktop {

struct AppState;
struct ChatContext;

// A window learned from a context-overflow answer, stamped now; 0 is not recorded.
void remember_model_window(AppState& state, std::string_view provider_id, std::string_view model_id,
                           std::uint32_t window);
// A window the model's server reported: it never goes stale; 0 is not recorded.
void record_reported_window(AppState& state, std::string_view provider_id,
                            std::string_view model_id, std::uint32_t window);

// The window of the context's model: the reply's cell once filled, else the server's answer (the
// reply's cancellation stops the question), else the cache. The cell is filled only after a
// question that did not fail, so a window learned during the reply is seen by its next turn.
std::optional<std::uint32_t> model_context_window(AppState& state, const ChatContext& context);

}  // namespace praxle::desktop
