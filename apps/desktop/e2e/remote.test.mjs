// Remote access in the real executable over loopback: the app's loopback switch, the fake
// `tailscale` (this computer at 127.0.0.2 with a MagicDNS name, whois answers per address), the
// fake model server, and Debian's Chromium opening the address Settings shows. Screenshots of the
// remote page and of the Settings section, light and dark, go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artefactPath, launchBrowser } from "../ui/browser/browser.mjs";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";

const USER = 4242;
const NAME = "workstation.tail1234.ts.net";
const SERVER = "127.0.0.2";
// The client's backoff after a lost stream reaches 30 s.
const RECONNECT_MS = 45000;

const whois = (user) =>
  JSON.stringify({
    Node: { ID: 7, StableID: "nDEV", Name: "laptop.tail1234.ts.net.", User: user, Addresses: ["100.90.1.2/32"] },
    UserProfile: { ID: user, LoginName: "user@example.com", DisplayName: "User", ProfilePicURL: "" },
    CapMap: {},
  });

let environment;
let server;
let app;
let browser;
let port;
let chat;

/** A free port on the server's address. */
function freePort() {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, SERVER, () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

async function setSettings(patch) {
  const updated = await app.call("update_settings", { patch });
  assert.ok(updated.ok, JSON.stringify(updated.error));
}

async function remoteUrl() {
  return (await app.call("remote_status")).ok?.url;
}

before(async () => {
  environment = await startEnvironment();
  const bin = join(environment.home, "bin");
  mkdirSync(bin);
  symlinkSync(process.env.PRAXLE_FAKE_TAILSCALE, join(bin, "tailscale"));
  const status = join(environment.home, "status.json");
  writeFileSync(
    status,
    JSON.stringify({
      Version: "1.76.6",
      BackendState: "Running",
      Self: { ID: "nSELF", HostName: "workstation", DNSName: `${NAME}.`, TailscaleIPs: [SERVER], UserID: USER },
      CurrentTailnet: { Name: "user@example.com", MagicDNSSuffix: "tail1234.ts.net", MagicDNSEnabled: true },
      Peer: {},
    }),
  );
  const table = join(environment.home, "whois.txt");
  writeFileSync(table, `127.0.0.1 ${whois(USER)}\n${SERVER} ${whois(USER)}\n127.0.0.3 ${whois(777)}\n`);
  Object.assign(environment.env, {
    PATH: `${bin}:${environment.env.PATH}`,
    FAKE_TAILSCALE_STATUS: status,
    FAKE_TAILSCALE_WHOIS: table,
    FAKE_TAILSCALE_LOG: join(environment.home, "tailscale.log"),
  });
  server = await startModelServer();
  app = await launchApp(environment, { args: ["--remote-loopback"] });
  browser = await launchBrowser({
    args: ["--no-sandbox", "--disable-gpu", `--host-resolver-rules=MAP ${NAME} ${SERVER}`],
  });

  const folder = mkdtempSync(join(environment.home, "project-"));
  const workspace = await app.call("open_workspace_path", { path: folder });
  assert.ok(workspace.ok, JSON.stringify(workspace.error));
  const provider = await app.call("create_provider", {
    input: { name: "Fake", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  const created = await app.call("create_session", {
    workspaceId: workspace.ok.id,
    providerId: provider.ok.id,
    modelId: "fake-model",
    mode: "chat",
    access: "none",
    skills: [],
  });
  assert.ok(created.ok, JSON.stringify(created.error));
  chat = created.ok;

  port = await freePort();
  await setSettings({ remote_access: true, remote_port: port });
  await waitFor(async () => (await remoteUrl()) === `http://${NAME}:${port}`, "the remote address");
});
after(async () => {
  await browser?.close();
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

describe("remote access", () => {
  it("shows its address in Settings", async () => {
    await app.session.execute("location.hash = '#/settings';");
    await waitFor(
      () => app.session.execute("return document.body.innerText.includes(arguments[0]);", `http://${NAME}:${port}`),
      "the address in Settings",
    );
    const text = await app.session.execute("return document.body.innerText;");
    assert.match(text, /Open on your device:/);
    for (const theme of ["light", "dark"]) {
      await setSettings({ theme });
      await app.session.execute(
        `const section = [...document.querySelectorAll("section, .settings-section")]
           .find((s) => s.innerText.includes("Open on your device:"));
         section?.scrollIntoView();`,
      );
      await screenshot(app, `remote-settings-${theme}.png`);
    }
    await setSettings({ theme: "light" });
  });

  it("serves the window's pages, commands and live events to the user's device", async () => {
    const page = await browser.context.newPage();
    const origin = `http://${NAME}:${port}`;
    const foreign = [];
    page.on("request", (request) => {
      const url = request.url();
      if (!url.startsWith(`${origin}/`) && !url.startsWith("data:") && !url.startsWith("blob:")) foreign.push(url);
    });
    page.on("pageerror", (error) => console.error("page error:", error.message));
    await page.goto(`${origin}/#/`);
    await page.locator(".shell").waitFor();
    await page.locator(".startup-screen").waitFor({ state: "detached", timeout: 30000 });

    // The chat, opened in the workspace view, answers a message through the event stream.
    await server.script([{ content: ["Hello", " from", " afar"] }]);
    await page.evaluate(() => (location.hash = "#/workspace"));
    // The chat made in the window is listed; opening it shows its (empty) log.
    const listed = page.locator(".chat-session-list .chat-session-open", { hasText: chat.title });
    await listed.waitFor();
    assert.equal(await page.locator(".chat-session-list .chat-session").count(), 1);
    await listed.click();
    await page.evaluate(() => {
      window.__remoteItems = [];
      new EventSource("/api/events").onmessage = (message) => window.__remoteItems.push(JSON.parse(message.data));
    });
    const box = page.getByRole("textbox", { name: "Message" });
    await box.fill("Say hello");
    await box.press("Enter");
    const answer = page.locator(".chat-message.role-assistant .markdown").last();
    await waitFor(async () => (await answer.textContent().catch(() => "")) === "Hello from afar", "the streamed reply");
    await waitFor(async () => (await page.locator(".chat-cursor").count()) === 0, "the finished reply");
    // The reply's deltas came over the event stream, one item per delta the back end sent.
    const items = await page.evaluate(() => window.__remoteItems);
    assert.ok(items.every((item) => item.version === 1));
    const pieces = items.filter((item) => item.event.type === "chat_delta").map((item) => item.event.content);
    assert.ok(pieces.length >= 1);
    assert.equal(pieces.join(""), "Hello from afar");
    const sessions = (await app.call("list_sessions", { workspaceId: chat.workspace_id })).ok;
    assert.deepEqual(
      sessions.map((s) => s.id),
      [chat.id],
    );
    for (const theme of ["light", "dark"]) {
      await setSettings({ theme });
      await page.waitForTimeout(300);
      await page.screenshot({ path: artefactPath(`remote-chat-${theme}.png`) });
    }
    await setSettings({ theme: "light" });

    // Remote access off: the page says so; on again (the same port): the notice goes.
    await page.evaluate(() => (location.hash = "#/"));
    const banner = page.getByText("Connection to Praxle lost. Reconnecting…");
    await setSettings({ remote_access: false });
    await banner.waitFor({ timeout: RECONNECT_MS });
    await setSettings({ remote_access: true });
    await waitFor(async () => (await remoteUrl()) === origin, "the remote address again");
    await banner.waitFor({ state: "detached", timeout: RECONNECT_MS });
    assert.deepEqual(foreign, []);
    await page.close();
  });

  it("closes another user's device without a byte", async () => {
    const outcome = await new Promise((resolve) => {
      let bytes = 0;
      const socket = connect({ host: SERVER, port, localAddress: "127.0.0.3" }, () =>
        socket.write(`GET / HTTP/1.1\r\nHost: ${SERVER}:${port}\r\n\r\n`),
      );
      socket.on("data", (data) => (bytes += data.length));
      socket.on("error", () => {});
      socket.on("close", () => resolve(bytes));
    });
    assert.equal(outcome, 0);
  });
});
