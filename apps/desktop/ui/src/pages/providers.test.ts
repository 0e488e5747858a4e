import { describe, expect, it } from "vitest";
import { addressKey, buildProviderInput, friendlyProviderError, latencyClass } from "./providers";

describe("model-server form rules", () => {
  it.each([
    ["http://LocalHost:1234/v1/", "http://localhost:1234/v1"],
    ["  http://gpu-box:8000/v1// ", "http://gpu-box:8000/v1"],
  ])("compares %j as %j", (typed, key) => {
    expect(addressKey(typed)).toBe(key);
  });

  it.each([
    ["", false, null],
    ["", true, ""],
    ["sk-123", false, "sk-123"],
    ["sk-123", true, ""],
  ])("a key field %j with remove %s sends %j", (apiKey, removeKey, sent) => {
    const input = buildProviderInput({ name: "n", kind: "ollama", baseUrl: "u", apiKey, removeKey, trusted: true });
    expect(input).toEqual({ name: "n", kind: "ollama", base_url: "u", api_key: sent, allow_public: true });
  });

  it.each([
    [
      { code: "invalid_input", message: "invalid endpoint URL: relative URL without a base" },
      "That isn't a full address. Start it with http:// or https://, for example http://localhost:1234/v1.",
    ],
    [
      "could not reach the server: connection refused",
      "Could not reach the server. Check the address, and that the server is running.",
    ],
    [{ code: "provider", message: "the server answered 401 Unauthorized" }, "the server answered 401 Unauthorized"],
  ])("words %j for people", (error, text) => {
    expect(friendlyProviderError(error)).toBe(text);
  });

  it.each([
    [null, "fast"],
    [149, "fast"],
    [150, "slow"],
    [799, "slow"],
    [800, "very-slow"],
  ])("a latency of %j ms is %s", (ms, style) => {
    expect(latencyClass(ms)).toBe(style);
  });
});
