// "Find servers" on the Models page in the real window: fake model servers on loopback addresses,
// a fake `tailscale` on the app's PATH whose online peers sit at 127.0.0.4 and 127.0.0.5, the
// options saved as they change, a scan, and a found server added. The scan never covers every
// address of the machine's networks. Screenshots go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshot } from "./artefacts.mjs";
import { launchApp, setField, startEnvironment, waitFor } from "./harness.mjs";

let environment;
let app;
const servers = [];

function json(response, status, body) {
  response.writeHead(status, { "content-type": "application/json" });
  response.end(JSON.stringify(body));
}

/** A fake server at a loopback address answering its routes; everything else is 404. */
function serve(address, routes) {
  const server = createServer((request, response) => {
    const route = routes[`${request.method} ${request.url}`];
    if (route) return route(response);
    json(response, 404, { error: "not found" });
  });
  servers.push(server);
  return new Promise((resolve) => server.listen(0, address, () => resolve(server.address().port)));
}

const vllmListing = (response) =>
  json(response, 200, {
    object: "list",
    data: [{ id: "Qwen/Qwen3-8B", object: "model", owned_by: "vllm", max_model_len: 32768 }],
  });
const keyRefusal = (response) =>
  json(response, 401, { object: "error", message: "Invalid API key", type: "invalid_request_error" });
const ollamaTags = (response) =>
  json(response, 200, { models: [{ name: "qwen3:8b", model: "qwen3:8b", details: { family: "qwen3" } }] });

const ports = {};

before(async () => {
  ports.vllm = await serve("127.0.0.1", { "GET /v1/models": vllmListing });
  ports.keyed = await serve("127.0.0.1", { "GET /v1/models": keyRefusal });
  ports.typed = await serve("127.0.0.3", { "GET /api/tags": ollamaTags });
  ports.tailnet = await serve("127.0.0.4", { "GET /v1/models": vllmListing });
  environment = await startEnvironment();
  const bin = join(environment.home, "bin");
  mkdirSync(bin);
  symlinkSync(process.env.PRAXLE_FAKE_TAILSCALE, join(bin, "tailscale"));
  environment.env.PATH = `${bin}:${environment.env.PATH}`;
  environment.env.FAKE_TAILSCALE_LOG = join(environment.home, "tailscale.log");
  app = await launchApp(environment);
});
after(async () => {
  await app?.quit();
  for (const server of servers) server.close();
  await environment?.stop();
});

const present = (css) => app.session.execute("return !!document.querySelector(arguments[0])", css);
const texts = (css) =>
  app.session.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css);
const discovery = async () => (await app.call("get_settings")).ok.discovery;

/** Types into a field and leaves it, as a person does. */
async function typeAndLeave(css, value) {
  await setField(app.session, css, value);
  await app.session.execute(
    "document.querySelector(arguments[0]).dispatchEvent(new FocusEvent('focusout', { bubbles: true }))",
    css,
  );
}

/** Clicks the element matched by the script's find. */
async function clickWhere(find, what, ...args) {
  const element = await waitFor(() => app.session.execute(find, ...args), what);
  await app.session.click(Object.values(element)[0]);
}
const clickButton = (label, scope = "body") =>
  clickWhere(
    `return [...document.querySelector(arguments[1])?.querySelectorAll("button") ?? []]
       .find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`,
    `the button ${label}`,
    label,
    scope,
  );
const tick = (label) =>
  clickWhere(
    `return [...document.querySelectorAll(".find-servers label")]
       .find((l) => l.textContent.trim() === arguments[0])?.querySelector("input") ?? null;`,
    `the box ${label}`,
    label,
  );

describe("Find servers", () => {
  it("saves its options as they change and refuses bad ports", async () => {
    await app.session.execute("location.hash = '#/models'");
    await waitFor(() => present(".find-servers"), "the server search, open with no server");
    const portsField = ".find-servers-ports input";
    const before = await discovery();
    await typeAndLeave(portsField, "11434, 70000, abc");
    await waitFor(
      async () =>
        (await texts(".find-servers .alert")).includes(
          "Not a port between 1 and 65535: 70000, abc. Scans use the last saved ports.",
        ),
      "the ports error",
    );
    assert.deepEqual((await discovery()).ports, before.ports);

    const wanted = [ports.vllm, ports.keyed, ports.typed, ports.tailnet];
    await typeAndLeave(portsField, wanted.join(" "));
    await waitFor(async () => (await discovery()).ports.join() === wanted.join(), "the ports saved");
    assert.equal(await app.session.execute(`return document.querySelector("${portsField}").value`), wanted.join(", "));

    await tick("My local network");
    await waitFor(() => present(".find-servers-lan input[type=text]"), "the hosts field");
    await typeAndLeave(".find-servers-lan input[type=text]", "127.0.0.3, localhost");
    await tick("My Tailscale machines");
    await waitFor(async () => {
      const saved = await discovery();
      return saved.lan_enabled && saved.tailscale_enabled && saved.lan_hosts.join() === "127.0.0.3,localhost";
    }, "the options saved");
    assert.equal((await discovery()).scan_subnet, false);
  });

  it("scans, shows each source and the servers found, and adds one", async () => {
    await clickButton("Scan", ".find-servers");
    const lines = await waitFor(async () => {
      const found = await texts(".find-servers-sources li");
      return found.length === 3 ? found : null;
    }, "one line per source");
    assert.match(lines[0], /^This computer: found 2 · \d+ checked · 127\.0\.0\.1 and ::1, ports /);
    assert.match(lines[1], /^Local network: found \d+ · 8 checked · 127\.0\.0\.3, localhost, ports /);
    assert.match(
      lines[2],
      /^Tailscale: found 1 · 8 checked · 2 online peers \(gpu-box, laptop\), ports .*\(1 offline peer skipped; 2 shared or rented nodes skipped\)$/,
    );
    assert.match((await texts(".find-servers-result > p"))[0], /^Took \d+\.\d s\.$/);
    const heads = await texts(".found-server-title > div:first-child");
    assert.deepEqual(heads.sort(), [
      "Ollama on 127.0.0.3",
      "OpenAI-compatible on This computer",
      "vLLM on This computer",
      "vLLM on gpu-box",
    ]);
    assert.ok(
      (await texts(".found-server p")).includes("This server needs an API key: add it, then edit it to enter the key."),
    );
    await screenshot(app, "window-find-servers-light.png");

    await clickWhere(
      `return [...document.querySelectorAll(".found-server")]
         .find((s) => s.textContent.includes("Ollama on 127.0.0.3"))?.querySelector("button") ?? null;`,
      "the Add button of the typed host's server",
    );
    await waitFor(async () => {
      const added = await texts(".found-server .badge.good");
      return added.includes("Added");
    }, "the entry marked Added");
    const providers = (await app.call("list_providers")).ok;
    assert.deepEqual(
      providers.map((p) => [p.name, p.kind, p.base_url]),
      [["Ollama on 127.0.0.3", "ollama", `http://127.0.0.3:${ports.typed}/`]],
    );

    assert.ok((await app.call("update_settings", { patch: { theme: "dark" } })).ok);
    await waitFor(
      async () => (await app.session.execute("return document.documentElement.dataset.theme")) === "dark",
      "the dark theme",
    );
    await screenshot(app, "window-find-servers-dark.png");
  });
});
