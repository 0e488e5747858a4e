import { describe, expect, it } from "vitest";
import type { DiscoveredEndpoint, Provider } from "../types";
import { foundServerName, isAdded, readPorts, sourceLine, splitList, subnetPreview, tookText } from "./discoveryRules";

const endpoint = (over: Partial<DiscoveredEndpoint> = {}): DiscoveredEndpoint => ({
  source: "lan",
  server: "vLLM",
  host_label: "gpu-box",
  base_url: "http://gpu-box:8000/v1",
  latency_ms: 12,
  kind: "open_ai_compatible",
  requires_key: false,
  models: [],
  ...over,
});

describe("server search rules", () => {
  it.each([
    ["gpu-box, 192.168.1.20", ["gpu-box", "192.168.1.20"]],
    [" a,,b \n c\t, ", ["a", "b", "c"]],
    ["", []],
  ])("splits %j", (text, pieces) => {
    expect(splitList(text)).toEqual(pieces);
  });

  it.each([
    ["8000 8080", { ports: [8000, 8080] }],
    ["11434,1234", { ports: [11434, 1234] }],
    ["1, 65535", { ports: [1, 65535] }],
    ["11434, 70000, abc", { error: "Not a port between 1 and 65535: 70000, abc. Scans use the last saved ports." }],
    ["0 1.5 -3", { error: "Not a port between 1 and 65535: 0, 1.5, -3. Scans use the last saved ports." }],
  ])("reads the ports %j", (text, reading) => {
    expect(readPorts(text)).toEqual(reading);
  });

  it("words the preview, the source lines and the time", () => {
    expect(subnetPreview(["192.168.1.0/24", "10.0.0.0/24"])).toBe("Will scan 192.168.1.0/24, 10.0.0.0/24.");
    expect(subnetPreview([])).toBe("No private IPv4 network found to scan.");
    expect(
      sourceLine(
        { source: "localhost", found: 2, checked: 10, scanned: "127.0.0.1 and ::1, ports 8000", note: null },
        false,
      ),
    ).toBe("This computer: found 2 · 10 checked · 127.0.0.1 and ::1, ports 8000");
    expect(sourceLine({ source: "lan", found: 0, checked: 0, scanned: "nothing", note: "add hosts" }, true)).toBe(
      "Local network: nothing found · 0 checked · nothing (add hosts)",
    );
    expect(sourceLine({ source: "localhost", found: 0, checked: 1, scanned: "x", note: null }, true)).toBe(
      "The computer Praxle runs on: nothing found · 1 checked · x",
    );
    expect(tookText(1234)).toBe("Took 1.2 s.");
    expect(tookText(0)).toBe("Took 0.0 s.");
  });

  it("names a found server and knows it added only by its exact address", () => {
    expect(foundServerName(endpoint())).toBe("vLLM on gpu-box");
    expect(foundServerName(endpoint({ source: "localhost", host_label: "This computer" }))).toBe(
      "vLLM on this computer",
    );
    const provider = (base_url: string) => ({ id: "p", base_url }) as Provider;
    expect(isAdded(endpoint(), [provider("http://gpu-box:8000/v1")])).toBe(true);
    expect(isAdded(endpoint(), [provider("http://gpu-box:8000/v1/")])).toBe(false);
    expect(isAdded(endpoint(), [provider("http://GPU-box:8000/v1")])).toBe(false);
  });
});
