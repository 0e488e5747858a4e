// The rules of the server search: reading the hosts and ports fields, and the texts of a scan.
import type { Discovery, DiscoveredEndpoint, DiscoverySource, Provider } from "../types";

/** The pieces of a field split at commas and white space, empty ones dropped. */
export function splitList(text: string): string[] {
  return text.split(/[\s,]+/u).filter((piece) => piece !== "");
}

export type PortsReading = { ports: number[] } | { error: string };

/** The ports of the Ports field, or the error it shows when a piece is not a port. */
export function readPorts(text: string): PortsReading {
  const pieces = splitList(text);
  const bad = pieces.filter((piece) => !/^[0-9]+$/.test(piece) || Number(piece) < 1 || Number(piece) > 65535);
  if (bad.length > 0) {
    return { error: `Not a port between 1 and 65535: ${bad.join(", ")}. Scans use the last saved ports.` };
  }
  return { ports: pieces.map(Number) };
}

export function joinList(values: Array<string | number>): string {
  return values.join(", ");
}

export function sourceLabel(source: DiscoverySource, remote: boolean): string {
  switch (source) {
    case "localhost":
      return remote ? "The computer Praxle runs on" : "This computer";
    case "lan":
      return "Local network";
    default:
      return "Tailscale";
  }
}

/** What a subnet scan would cover, as the card shows it before a scan. */
export function subnetPreview(ranges: string[]): string {
  return ranges.length === 0 ? "No private IPv4 network found to scan." : `Will scan ${ranges.join(", ")}.`;
}

/** One source's line of a scan's result. */
export function sourceLine(summary: Discovery["sources"][number], remote: boolean): string {
  const found = summary.found > 0 ? `found ${summary.found}` : "nothing found";
  const note = summary.note ? ` (${summary.note})` : "";
  return `${sourceLabel(summary.source, remote)}: ${found} · ${summary.checked} checked · ${summary.scanned}${note}`;
}

export function tookText(durationMs: number): string {
  return `Took ${(durationMs / 1000).toFixed(1)} s.`;
}

/** The name a found server is added under. */
export function foundServerName(endpoint: DiscoveredEndpoint): string {
  return `${endpoint.server} on ${endpoint.source === "localhost" ? "this computer" : endpoint.host_label}`;
}

/** A found server counts as added only when a server has exactly its base address. */
export function isAdded(endpoint: DiscoveredEndpoint, providers: Provider[]): boolean {
  return providers.some((provider) => provider.base_url === endpoint.base_url);
}
