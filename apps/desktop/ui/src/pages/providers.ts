// The rules of the model-server form: presets, address comparison, the input sent and the
// wording of two back-end failures, told apart by their detail.
import { errorText, isCommandError, type ErrorDetail } from "../api";
import type { EndpointScope, ProviderInput, ProviderKind, ProviderTest } from "../types";

export interface Preset {
  label: string;
  kind: ProviderKind;
  baseUrl: string;
}

export const PRESETS: Preset[] = [
  { label: "LM Studio", kind: "open_ai_compatible", baseUrl: "http://localhost:1234/v1" },
  { label: "Ollama", kind: "ollama", baseUrl: "http://localhost:11434" },
  { label: "vLLM", kind: "open_ai_compatible", baseUrl: "http://localhost:8000/v1" },
  { label: "llama.cpp server", kind: "open_ai_compatible", baseUrl: "http://localhost:8080/v1" },
];

export const KIND_LABELS: Record<ProviderKind, string> = {
  open_ai_compatible: "OpenAI-compatible",
  ollama: "Ollama",
};

export function scopeLabel(scope: EndpointScope, remote: boolean): string {
  switch (scope) {
    case "loopback":
      return remote ? "The computer Praxle runs on" : "This computer";
    case "private":
      return "Local network";
    case "tailscale":
      return "Tailscale";
    default:
      return "Internet";
  }
}

/** The address as two servers are compared: trimmed, without trailing slashes, lower case. */
export function addressKey(url: string): string {
  return url.trim().replace(/\/+$/, "").toLowerCase();
}

export function buildProviderInput(form: {
  name: string;
  kind: ProviderKind;
  baseUrl: string;
  apiKey: string;
  removeKey: boolean;
  trusted: boolean;
}): ProviderInput {
  return {
    name: form.name,
    kind: form.kind,
    base_url: form.baseUrl,
    api_key: form.removeKey ? "" : form.apiKey === "" ? null : form.apiKey,
    allow_public: form.trusted,
  };
}

/** What the page keeps of a failed call or a failed server test: its text and its detail. */
export interface ProviderFailure {
  text: string;
  detail: ErrorDetail | null;
}

export function providerFailure(error: unknown): ProviderFailure {
  return { text: errorText(error), detail: isCommandError(error) ? (error.detail ?? null) : null };
}

/** The failure a server test answered with; none when it passed or gave no reason. */
export function testFailure(test: ProviderTest): ProviderFailure | null {
  if (test.ok || !test.error) return null;
  return { text: test.error, detail: test.error_detail ?? null };
}

/** The failure's text, with two details worded for people. */
export function friendlyProviderError(failure: ProviderFailure): string {
  switch (failure.detail) {
    case "invalid_endpoint_url":
      return `That isn't a full address. Start it with http:// or https://, for example ${PRESETS[0].baseUrl}.`;
    case "server_unreachable":
      return "Could not reach the server. Check the address, and that the server is running.";
    default:
      return failure.text;
  }
}

/** "fast", "slow" or "very-slow": how the latency of a server's answer is drawn. */
export function latencyClass(ms: number | null): string {
  if (ms === null || ms < 150) return "fast";
  if (ms < 800) return "slow";
  return "very-slow";
}
