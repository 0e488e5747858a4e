// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, failure } from "../test/backend";
import type { AppSettings, Discovery, DiscoverySettings, Provider } from "../types";
import { FindServers } from "./FindServers";

const app = vi.hoisted(() => ({
  settings: null as unknown as AppSettings,
  providers: [] as Provider[],
  updateSettings: vi.fn(),
}));
vi.mock("../state/AppProvider", () => ({ useApp: () => app }));

const discovery = (over: Partial<DiscoverySettings> = {}): DiscoverySettings => ({
  ports: [11434, 1234],
  lan_enabled: false,
  lan_hosts: [],
  scan_subnet: false,
  tailscale_enabled: false,
  ...over,
});

const report: Discovery = {
  sources: [
    { source: "localhost", found: 1, checked: 3, scanned: "127.0.0.1 and ::1, ports 11434, 1234", note: null },
    { source: "lan", found: 1, checked: 2, scanned: "gpu-box, ports 11434, 1234", note: "gpu-box: port 1234 is open" },
  ],
  duration_ms: 2345,
  endpoints: [
    {
      source: "localhost",
      server: "Ollama",
      host_label: "This computer",
      base_url: "http://127.0.0.1:11434/",
      latency_ms: 4,
      kind: "ollama",
      requires_key: false,
      models: [
        { id: "qwen3:8b", kind: "chat", capabilities: { tools: "yes" }, context_length: 40960, tool_test: null },
      ],
    },
    {
      source: "lan",
      server: "OpenAI-compatible",
      host_label: "gpu-box",
      base_url: "http://gpu-box:8000/v1",
      latency_ms: 9,
      kind: "open_ai_compatible",
      requires_key: true,
      models: [],
    },
  ],
} as Discovery;

beforeEach(() => {
  backend.reset();
  app.settings = { discovery: discovery() } as AppSettings;
  app.providers = [];
  app.updateSettings = vi.fn(async (patch: { discovery: Partial<DiscoverySettings> }) => {
    app.settings = { discovery: { ...app.settings.discovery, ...patch.discovery } } as AppSettings;
    return app.settings;
  });
  backend.on("discover_endpoints", () => report);
  backend.on("subnet_ranges", () => ["192.168.1.0/24"]);
});

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe("FindServers", () => {
  it("saves each option with only its member, and refuses bad ports", async () => {
    render(<FindServers />);
    fireEvent.click(screen.getByLabelText("My Tailscale machines"));
    expect(app.updateSettings).toHaveBeenLastCalledWith({ discovery: { tailscale_enabled: true } });

    const ports = screen.getByDisplayValue("11434, 1234");
    fireEvent.change(ports, { target: { value: "11434, 70000, abc" } });
    fireEvent.blur(ports);
    expect(
      screen.getByText("Not a port between 1 and 65535: 70000, abc. Scans use the last saved ports."),
    ).toBeTruthy();
    expect(app.updateSettings).toHaveBeenCalledTimes(1);
    fireEvent.change(ports, { target: { value: "8000 8080" } });
    expect(screen.queryByText(/Not a port/)).toBeNull();
    fireEvent.blur(ports);
    await settle();
    expect(app.updateSettings).toHaveBeenLastCalledWith({ discovery: { ports: [8000, 8080] } });
    expect((ports as HTMLInputElement).value).toBe("8000, 8080");
  });

  it("edits the hosts and previews the subnet scan", async () => {
    app.settings = { discovery: discovery({ lan_enabled: true, lan_hosts: ["gpu-box"] }) } as AppSettings;
    const view = render(<FindServers />);
    const hosts = screen.getByLabelText("Hosts to check") as HTMLInputElement;
    expect(hosts.value).toBe("gpu-box");
    fireEvent.change(hosts, { target: { value: "gpu-box,  192.168.1.20\tnas.local" } });
    fireEvent.blur(hosts);
    await settle();
    expect(app.updateSettings).toHaveBeenLastCalledWith({
      discovery: { lan_hosts: ["gpu-box", "192.168.1.20", "nas.local"] },
    });
    expect(backend.called("subnet_ranges")).toHaveLength(0);

    app.settings = { discovery: discovery({ lan_enabled: true, scan_subnet: true }) } as AppSettings;
    view.rerender(<FindServers />);
    await settle();
    expect(screen.getByText("Will scan 192.168.1.0/24.")).toBeTruthy();
    backend.on("subnet_ranges", () => []);
    view.unmount();
    render(<FindServers />);
    await settle();
    expect(screen.getByText("No private IPv4 network found to scan.")).toBeTruthy();
  });

  it("scans, shows every source and server, and adds one", async () => {
    app.providers = [{ id: "p", base_url: "http://127.0.0.1:11434" } as Provider];
    backend.on("create_provider", () => ({ id: "new" }));
    render(<FindServers />);
    fireEvent.click(screen.getByText("Scan"));
    await settle();
    expect(screen.getByText("This computer: found 1 · 3 checked · 127.0.0.1 and ::1, ports 11434, 1234")).toBeTruthy();
    expect(
      screen.getByText("Local network: found 1 · 2 checked · gpu-box, ports 11434, 1234 (gpu-box: port 1234 is open)"),
    ).toBeTruthy();
    expect(screen.getByText("Took 2.3 s.")).toBeTruthy();
    expect(screen.getByText("This server needs an API key: add it, then edit it to enter the key.")).toBeTruthy();
    expect(screen.getByText("qwen3:8b")).toBeTruthy();
    // The stored address lacks the trailing slash: not the same address, so not added.
    expect(screen.queryByText("Added")).toBeNull();
    fireEvent.click(screen.getAllByText("Add")[0]);
    await settle();
    expect(backend.called("create_provider")).toEqual([
      {
        input: {
          name: "Ollama on this computer",
          kind: "ollama",
          base_url: "http://127.0.0.1:11434/",
          api_key: null,
          allow_public: false,
        },
      },
    ]);
  });

  it("asks before adding a name that looks public", async () => {
    let calls = 0;
    backend.on("create_provider", () => {
      calls += 1;
      if (calls === 1) throw failure("needs_confirmation", "this address is public");
      return { id: "new" };
    });
    render(<FindServers />);
    fireEvent.click(screen.getByText("Scan"));
    await settle();
    fireEvent.click(screen.getAllByText("Add")[1]);
    await settle();
    expect(screen.getByText(/This name looks like a public address/)).toBeTruthy();
    fireEvent.click(screen.getByText("Add anyway"));
    await settle();
    const inputs = backend.called("create_provider").map((args) => args.input);
    expect(inputs.map((input) => [input.name, input.allow_public])).toEqual([
      ["OpenAI-compatible on gpu-box", false],
      ["OpenAI-compatible on gpu-box", true],
    ]);
  });

  it("shows a server as added on an exact address match", async () => {
    app.providers = [{ id: "p", base_url: "http://gpu-box:8000/v1" } as Provider];
    render(<FindServers />);
    fireEvent.click(screen.getByText("Scan"));
    await settle();
    expect(screen.getAllByText("Added")).toHaveLength(1);
    expect(screen.getAllByText("Add")).toHaveLength(1);
  });
});
