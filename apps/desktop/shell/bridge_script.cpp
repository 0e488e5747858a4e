#include "bridge_script.hpp"

#include "core/event_sink.hpp"
#include "praxle/base/fatal.hpp"
#include "window_config.hpp"

namespace praxle::shell {
namespace {

// Calls reach the shell as [key, command, JSON text of the arguments]; the answer is the JSON
// text {"ok": result} or {"error": failure value}. Events arrive in batches through
// deliver(JSON text of [[event, payload], ...]), each handed to its listeners in order.
// The bridge keeps each message's text as it came in app events' chat_delta pieces, by the
// window's rule (a piece at the offsets where the kept text ends extends it, a piece at 0 and 0
// starts it anew, any other ends it), so that a chat_finished envelope marked "streamed" can come
// without that text: its content and reasoning are put back before any listener sees it.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.top !== window || location.protocol !== "praxle:" || location.host !== "app") return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.praxle;
  if (!channel) return;
  const key = "@KEY@";
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  async function invoke(command, args) {
    const text = await post([key, String(command), stringify(args === undefined ? {} : args)]);
    const answer = parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
    throw answer.error;
  }

  const listeners = new Map();
  let nextListener = 1;

  const appEvents = "@APP_EVENTS@";
  const streamed = new Map();
  function keepPiece(delta) {
    let kept = streamed.get(delta.message_id);
    if (!kept || kept.contentUnits !== delta.content_at || kept.reasoningUnits !== delta.reasoning_at) {
      streamed.delete(delta.message_id);
      if (delta.content_at !== 0 || delta.reasoning_at !== 0) return;
      kept = { content: [], reasoning: [], contentUnits: 0, reasoningUnits: 0 };
      streamed.set(delta.message_id, kept);
    }
    kept.content.push(delta.content);
    kept.reasoning.push(delta.reasoning);
    kept.contentUnits += delta.content.length;
    kept.reasoningUnits += delta.reasoning.length;
  }
  function restoreText(envelope) {
    const event = envelope && envelope.event;
    if (!event) return;
    if (event.type === "chat_delta") return keepPiece(event);
    if (event.type !== "chat_finished") return;
    const kept = streamed.get(event.message.id);
    streamed.delete(event.message.id);
    const lengths = envelope.streamed;
    if (lengths === undefined) return;
    const content = kept ? kept.content.join("") : "";
    const reasoning = kept ? kept.reasoning.join("") : "";
    if (content.length !== lengths.content || reasoning.length !== lengths.reasoning) {
      console.error("Praxle: a finished message came without text the page holds", event.message.id);
    }
    event.message.content = content;
    event.message.reasoning = reasoning;
  }

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke("plugin:event|listen", { event: String(event), handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return async () => {
      if (listeners.delete(id)) {
        await invoke("plugin:event|unlisten", { event: String(event), eventId: id });
      }
    };
  }

  function deliver(batchText) {
    for (const [event, payload] of parse(batchText)) {
      if (event === appEvents) restoreText(payload);
      for (const entry of [...listeners.values()]) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    }
  }

  Object.defineProperty(window, "__PRAXLE__", {
    value: Object.freeze({ invoke, listen, deliver, painting: "@PAINTING@" }),
    enumerable: false, configurable: false, writable: false,
  });

  const text = (value) => (value === undefined ? "" : String(value));
  // alert does not wait for its dialog, so a dialog that cannot be shown has nobody to tell.
  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: text(message) }).catch(() => {});
  };
  window.confirm = async (message) =>
    (await invoke("plugin:dialog|message", { message: text(message), buttons: "OkCancel" })) === "Ok";

  const openerSchemes = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let scheme;
    try {
      scheme = new URL(anchor.href).protocol;
    } catch {
      return;
    }
    if (!openerSchemes.has(scheme)) return;
    event.preventDefault();
    // The opener refuses mailto: and tel: addresses; a refused link click does nothing more.
    invoke("plugin:opener|open_url", { url: anchor.href }).catch(() => {});
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view key, bool software_painting) {
    PRAXLE_ASSERT(key.find_first_not_of("0123456789abcdef") == std::string_view::npos,
                  "the bridge key is hex digits");
    std::string script(kScript);
    constexpr std::string_view kKey = "@KEY@", kPainting = "@PAINTING@",
                               kAppEvents = "@APP_EVENTS@";
    script.replace(script.find(kKey), kKey.size(), key);
    script.replace(script.find(kAppEvents), kAppEvents.size(), desktop::kAppEventChannel);
    script.replace(script.find(kPainting), kPainting.size(),
                   software_painting ? "software" : "gpu");
    return script;
}

}  // namespace praxle::shell
