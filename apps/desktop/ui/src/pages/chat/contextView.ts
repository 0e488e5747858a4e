// How full a chat's context window is, as the ring and its texts show it.
import type { ContextState } from "../../types";

export type ContextKind = "compacting" | "unknown" | "warn" | "normal";

const WARN_PERCENT = 80;
const english = new Intl.NumberFormat("en-US");

export function contextView(state: ContextState): { kind: ContextKind; percent: number | null; label: string } {
  const mark = state.estimated ? "~" : "";
  if (state.compacting) return { kind: "compacting", percent: null, label: "" };
  if (!state.limit || state.limit <= 0) {
    const count = state.used < 1000 ? String(state.used) : `${Math.round(state.used / 1000)}k`;
    return { kind: "unknown", percent: null, label: `${mark}${count}` };
  }
  const percent = Math.round((state.used * 100) / state.limit);
  return { kind: percent >= WARN_PERCENT ? "warn" : "normal", percent, label: `${mark}${percent} %` };
}

export function contextText(state: ContextState): string {
  const used = `${state.estimated ? "~" : ""}${english.format(state.used)}`;
  if (!state.limit || state.limit <= 0) return `${used} tokens, limit unknown`;
  return `${used} of ${english.format(state.limit)} tokens`;
}

export function contextName(state: ContextState): string {
  const view = contextView(state);
  let name = "Context window: ";
  if (state.compacting) name += "compacting";
  else if (view.kind === "unknown") name += contextText(state);
  else name += `${view.label} used, ${contextText(state)}`;
  if (state.pending && !state.compacting) name += ". Compaction queued for the next step";
  if (state.error) name += `. Couldn't compact: ${state.error}`;
  return name;
}

export function contextTooltip(state: ContextState): string {
  if (state.error) return `Couldn't compact: ${state.error}`;
  if (state.compacting) return "Compacting this chat…";
  if (state.pending) return `${contextText(state)}. Compaction queued for the next step`;
  return contextText(state);
}
