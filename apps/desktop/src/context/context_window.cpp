#include "context/context_window.hpp"

#include "context/chat_context.hpp"
#include "core/session_caches.hpp"
#include "core/state.hpp"
#include "praxle/providers/listing.hpp"
#include "providers/provider_service.hpp"

namespace praxle::desktop {

namespace {

void store_window(AppState& state, std::string_view provider_id, std::string_view model_id,
                  ModelWindow window) {
    if (window.window == 0)
        return;
    (void)state.model_windows.put({std::string(provider_id), std::string(model_id)}, window);
}

std::optional<std::uint32_t> fresh_cached_window(AppState& state, const ChatContext& context) {
    CachedWindow cached = cached_model_window(state, context.provider_id, context.model_id);
    if (!cached.fresh)
        return std::nullopt;
    return cached.window;
}

// The server's answer: the model's context length (none when it reports none), or a failure.
Expected<std::optional<std::uint32_t>, CommandError> ask_server(AppState& state,
                                                                const ChatContext& context) {
    if (context.cancel.is_cancelled())
        return unexpected(CommandError{ErrorCode::Cancelled, "cancelled"});
    auto endpoint = TRY(resolve_provider(state, context.provider_id));
    auto length = providers::fetch_model_info(state.provider_client, endpoint, context.model_id,
                                              context.cancel);
    if (!length)
        return unexpected(providers::convert_provider_error(length.error()));
    return *length;
}

}  // namespace

void remember_model_window(AppState& state, std::string_view provider_id, std::string_view model_id,
                           std::uint32_t window) {
    store_window(state, provider_id, model_id, ModelWindow{window, state.clock.now()});
}

void record_reported_window(AppState& state, std::string_view provider_id,
                            std::string_view model_id, std::uint32_t window) {
    store_window(state, provider_id, model_id, ModelWindow{window, std::nullopt});
}

std::optional<std::uint32_t> model_context_window(AppState& state, const ChatContext& context) {
    SetOnce<std::optional<std::uint32_t>>& cell = context.caches->context_window;
    if (const auto* filled = cell.get())
        return *filled ? *filled : fresh_cached_window(state, context);

    auto asked = ask_server(state, context);
    if (asked && *asked && **asked != 0)
        record_reported_window(state, context.provider_id, context.model_id, **asked);
    std::optional<std::uint32_t> answer;
    if (const auto* filled = cell.get(); filled && *filled)
        answer = *filled;
    else
        answer = fresh_cached_window(state, context);
    if (asked)
        cell.set(answer);
    return answer;
}

}  // namespace praxle::desktop
