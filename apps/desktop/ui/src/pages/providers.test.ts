import { describe, expect, it } from "vitest";
import {
  addressKey,
  buildProviderInput,
  friendlyProviderError,
  latencyClass,
  providerFailure,
  testFailure,
} from "./providers";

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
      providerFailure({
        code: "invalid_input",
        message: "invalid endpoint URL: relative URL without a base",
        detail: "invalid_endpoint_url",
      }),
      "That isn't a full address. Start it with http:// or https://, for example http://localhost:1234/v1.",
    ],
    // A failure without the detail keeps its own words, whatever they say.
    [providerFailure({ code: "invalid_input", message: "invalid endpoint URL: x" }), "invalid endpoint URL: x"],
    [
      testFailure({
        ok: false,
        latency_ms: null,
        models: [],
        error: "could not reach the server: connection refused",
        error_detail: "server_unreachable",
      }),
      "Could not reach the server. Check the address, and that the server is running.",
    ],
    [
      providerFailure({ code: "provider", message: "the server answered 401 Unauthorized" }),
      "the server answered 401 Unauthorized",
    ],
    [providerFailure(new Error("boom")), "boom"],
  ])("words %j for people", (failure, text) => {
    expect(failure).not.toBeNull();
    expect(friendlyProviderError(failure!)).toBe(text);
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
