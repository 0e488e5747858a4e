import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../types";
import { modelLabel, modelSummary, sameModel } from "./models";

const model = (over: Partial<ModelInfo>): ModelInfo => ({
  id: "m",
  kind: "chat",
  capabilities: { tools: "no", vision: "no", reasoning: "no" },
  context_length: null,
  tool_test: null,
  ...over,
});

describe("model wording", () => {
  it.each<[string, Partial<ModelInfo>, string]>([
    ["nothing known", {}, ""],
    [
      "advertised tools and a context",
      { capabilities: { tools: "yes", vision: "no", reasoning: "yes" }, context_length: 32768 },
      "tools · thinking · 33K ctx",
    ],
    [
      "a failed tool test over advertised tools",
      { capabilities: { tools: "yes", vision: "yes", reasoning: "no" }, tool_test: { passed: false, detail: "" } },
      "vision",
    ],
    [
      "a passed tool test without advertising",
      { tool_test: { passed: true, detail: "" }, context_length: 1_250_000 },
      "tools · 1.3M ctx",
    ],
  ])("summarises %s", (_what, over, text) => {
    expect(modelSummary(model(over))).toBe(text);
  });

  it("labels a model by nickname and matches references", () => {
    const profiles = [{ provider_id: "p", model_id: "qwen", nickname: "Quill" }];
    expect(modelLabel(profiles, { provider_id: "p", model_id: "qwen" })).toBe("Quill (qwen)");
    expect(modelLabel(profiles, { provider_id: "other", model_id: "qwen" })).toBe("qwen");
    expect(sameModel(null, "p", "qwen")).toBe(false);
    expect(sameModel({ provider_id: "p", model_id: "qwen" }, "p", "qwen")).toBe(true);
  });
});
