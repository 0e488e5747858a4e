// Small model helpers shared by the pages that show models.
import { formatCount } from "../lib/format";
import type { ModelInfo, ModelProfile, ModelRef } from "../types";

/** "tools · vision · thinking · 33K ctx": the capability line used in option labels. */
export function modelSummary(model: ModelInfo): string {
  const parts: string[] = [];
  const tools = model.tool_test ? model.tool_test.passed : model.capabilities?.tools === "yes";
  if (tools) parts.push("tools");
  if (model.capabilities?.vision === "yes") parts.push("vision");
  if (model.capabilities?.reasoning === "yes") parts.push("thinking");
  if (model.context_length != null) parts.push(`${formatCount(model.context_length)} ctx`);
  return parts.join(" · ");
}

export function sameModel(ref: ModelRef | null | undefined, providerId: string, modelId: string): boolean {
  return !!ref && ref.provider_id === providerId && ref.model_id === modelId;
}

/** The nickname followed by the model id in parentheses, or just the id. */
export function modelLabel(profiles: ModelProfile[], ref: ModelRef): string {
  const nickname = profiles.find((p) => sameModel(p, ref.provider_id, ref.model_id))?.nickname;
  return nickname ? `${nickname} (${ref.model_id})` : ref.model_id;
}

export function chatModels(models: ModelInfo[]): ModelInfo[] {
  return models.filter((model) => model.kind === "chat");
}
