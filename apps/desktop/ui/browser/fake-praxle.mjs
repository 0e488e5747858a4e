// A small stand-in for Praxle's remote interface: serves the built front end and scripts
// POST /api/invoke/{command} and the event stream GET /api/events, on a loopback port.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
};

export const defaultSettings = () => ({
  theme: "system",
  restore_last_workspace: true,
  discovery: { ports: [1234, 11434], lan_enabled: false, lan_hosts: [], scan_subnet: false, tailscale_enabled: false },
  queue: { max_running: 3, max_per_provider: 1 },
  github: "none",
  onboarding_dismissed: false,
  agent_max_steps: 0,
  agent_confine_commands: true,
  team_max_jobs: 3,
  team_job_timeout_secs: 600,
  team_delegation: "balanced",
  expand_auto_applied: false,
  skills_catalog: null,
  remote_access: false,
  remote_port: 7247,
});

/** The merge `update_settings` does: member by member, nested objects too. */
export function mergeSettings(settings, patch) {
  const next = { ...settings };
  for (const [key, value] of Object.entries(patch)) {
    const old = next[key];
    next[key] =
      value &&
      typeof value === "object" &&
      !Array.isArray(value) &&
      old &&
      typeof old === "object" &&
      !Array.isArray(old)
        ? { ...old, ...value }
        : value;
  }
  return next;
}

export class CommandFailure extends Error {
  constructor(code, message, detail) {
    super(message);
    this.value = detail ? { code, message, detail } : { code, message };
  }
}

export class FakePraxle {
  constructor(dist) {
    this.dist = dist;
    this.handlers = new Map();
    this.calls = [];
    this.streams = new Set();
    this.sockets = new Set();
    this.port = 0;
    this.state = {
      info: { version: "0.3.9", data_dir: "/home/ada/.local/share/com.praxle.desktop", schema_version: 32 },
      settings: defaultSettings(),
      workspaces: [],
      open: [],
      providers: [],
      reports: [],
    };
    const s = this.state;
    this.on("app_info", () => s.info);
    this.on("get_settings", () => s.settings);
    this.on("update_settings", ({ patch }) => {
      s.settings = mergeSettings(s.settings, patch);
      this.emit({ type: "settings_changed", settings: s.settings });
      return s.settings;
    });
    this.on("list_workspaces", () => s.workspaces);
    this.on("open_workspaces", () => s.open);
    this.on("find_workspaces", ({ ids }) => s.workspaces.filter((w) => ids.includes(w.id)));
    this.on("list_providers", () => s.providers);
    this.on("list_crash_reports", () => s.reports);
    this.on("remote_status", () => ({ enabled: false, starting: false, url: null, error: null }));
    this.on("list_tasks", () => []);
    this.on("list_sessions", () => []);
    this.on("team_config", () => ({ leader: null, workers: [], profiles: [] }));
    this.on("trust_records", () => []);
    this.on("model_profiles", () => []);
    this.on("team_activity", () => []);
  }

  /** Scripts a command: the handler gets the arguments and returns the result or throws. */
  on(command, handler) {
    this.handlers.set(command, handler);
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  emit(event) {
    const text = `data: ${JSON.stringify({ version: 1, event })}\n\n`;
    for (const stream of this.streams) stream.write(text);
  }

  async start(port = this.port) {
    this.server = createServer((request, response) => void this.serve(request, response));
    this.server.on("connection", (socket) => {
      this.sockets.add(socket);
      socket.on("close", () => this.sockets.delete(socket));
    });
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    return `http://127.0.0.1:${this.port}`;
  }

  /** Cuts the open event streams while commands still answer; browsers reconnect by themselves. */
  dropEvents() {
    for (const stream of this.streams) stream.destroy();
    this.streams.clear();
  }

  /** Stops answering at once, as a back end that went away. */
  async stop() {
    for (const stream of this.streams) stream.destroy();
    this.streams.clear();
    const closed = new Promise((resolve) => this.server.close(resolve));
    for (const socket of this.sockets) socket.destroy();
    await closed;
  }

  async serve(request, response) {
    const url = new URL(request.url, "http://fake");
    if (request.method === "POST" && url.pathname.startsWith("/api/invoke/")) {
      const command = decodeURIComponent(url.pathname.slice("/api/invoke/".length));
      let body = "";
      for await (const chunk of request) body += chunk;
      const args = body ? JSON.parse(body) : {};
      this.calls.push({ command, args });
      const handler = this.handlers.get(command);
      let answer;
      if (!handler) {
        answer = { error: `Command ${command} not found` };
      } else {
        try {
          answer = { ok: (await handler(args)) ?? null };
        } catch (error) {
          answer = {
            error: error instanceof CommandFailure ? error.value : { code: "internal", message: String(error) },
          };
        }
      }
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(answer));
      return;
    }
    if (request.method === "GET" && url.pathname === "/api/events") {
      response.writeHead(200, {
        "content-type": "text/event-stream",
        "cache-control": "no-cache",
        connection: "keep-alive",
      });
      // A short retry keeps reconnects quick in the tests.
      response.write("retry: 250\n\n");
      this.streams.add(response);
      request.on("close", () => this.streams.delete(response));
      return;
    }
    const relative = url.pathname === "/" ? "index.html" : normalize(url.pathname).replace(/^[/\\]+/, "");
    if (relative.startsWith("..")) {
      response.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(join(this.dist, relative));
      response.writeHead(200, { "content-type": TYPES[extname(relative)] ?? "application/octet-stream" });
      response.end(data);
    } catch {
      response.writeHead(404).end();
    }
  }
}
