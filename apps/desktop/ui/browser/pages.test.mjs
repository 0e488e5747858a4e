// The front end in browser mode: the built bundle served by the fake remote interface and driven
// in Debian's Chromium.
import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { waitFor } from "../../e2e/harness.mjs";
import { artefactPath, launchBrowser } from "./browser.mjs";
import { CommandFailure, FakePraxle } from "./fake-praxle.mjs";

const DIST = process.env.PRAXLE_UI_DIST ?? fileURLToPath(new URL("../dist", import.meta.url));
const WAIT_MS = 15000;

const until = (probe, what) => waitFor(probe, what, WAIT_MS);

const workspace = (id, name, root, git = true) => ({
  id,
  name,
  root_path: root,
  is_git_repo: git,
  git_enabled: true,
  last_opened_at: "2024-05-01T10:00:00.000Z",
});

const chatModel = (id, over = {}) => ({
  id,
  kind: "chat",
  capabilities: { tools: "yes", vision: "no", reasoning: "no" },
  context_length: 32768,
  tool_test: null,
  ...over,
});

let browser;
let fake;
let page;
let base;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  fake = new FakePraxle(DIST);
  base = await fake.start();
  page = await browser.context.newPage();
  page.on("pageerror", (error) => console.error("page error:", error.message));
});
afterEach(async () => {
  await page?.close();
  await fake?.stop().catch(() => {});
});

async function open(route = "/") {
  await page.goto(`${base}/#${route}`);
  await page.locator(".shell").waitFor();
  await page.locator(".startup-screen").waitFor({ state: "detached", timeout: WAIT_MS });
}

const bodyColour = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe("start-up", () => {
  it("shows the start-up screen with the version, then Home", async () => {
    await page.goto(`${base}/#/`);
    await page.getByText("Version 0.3.9").waitFor();
    await page.locator(".startup-screen").waitFor({ state: "detached", timeout: WAIT_MS });
    await page.getByRole("heading", { name: "Open a project" }).waitFor();
    assert.equal(await page.locator(".topbar-title").textContent(), "Home");
    assert.deepEqual(
      fake.calls
        .slice(0, 5)
        .map((call) => call.command)
        .sort(),
      ["app_info", "get_settings", "list_providers", "list_workspaces", "open_workspaces"],
    );
  });

  it("lands on the workspace when one is open, and shows a failed start on the fatal screen", async () => {
    const w = workspace("w1", "praxle", "/home/ada/praxle");
    fake.state.workspaces = [w];
    fake.state.open = [w];
    await open("/");
    await until(async () => (await page.evaluate(() => location.hash)) === "#/workspace", "the workspace route");
    assert.equal(await page.locator(".workspace-tab.selected .workspace-tab-name").textContent(), "praxle");

    fake.on("get_settings", () => {
      throw new CommandFailure("storage", "database is locked");
    });
    await page.reload();
    await page.getByRole("heading", { name: "Praxle could not start" }).waitFor();
    assert.equal(await page.locator(".fatal-screen p").textContent(), "database is locked");
  });
});

describe("problem reports at start", () => {
  it("shows unseen reports one after another and marks each seen", async () => {
    const report = (name, kind, seen = false) => ({
      name,
      kind,
      created_at: "2024-05-01T10:00:00.000Z",
      text: `${kind} report text`,
      seen,
    });
    fake.state.reports = [report("a.log", "panic"), report("old.log", "ui", true), report("b.log", "hang")];
    fake.on("mark_crash_report_seen", () => null);
    await page.goto(`${base}/#/`);
    const dialog = page.getByRole("dialog", { name: "Problem report" });
    await dialog.getByRole("heading", { name: "Praxle crashed" }).waitFor();
    assert.ok((await dialog.textContent()).includes(" · 1 more"));
    assert.equal(await dialog.getByRole("button", { name: "Open log folder" }).count(), 0);
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("heading", { name: "Praxle stopped responding" }).waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The last report is marked as the dialog closes: its call may come after.
    await until(() => fake.callsOf("mark_crash_report_seen").length >= 2, "the second report marked seen");
    assert.deepEqual(fake.callsOf("mark_crash_report_seen"), [{ name: "a.log" }, { name: "b.log" }]);
  });
});

describe("Home", () => {
  it("opens a typed path exactly as typed, and shows a refused one next to the form", async () => {
    const opened = workspace("w9", "app", "/srv/app");
    fake.on("open_workspace_path", ({ path }) => {
      if (path.trim() === "/missing") throw new CommandFailure("invalid_path", "/missing does not exist");
      fake.state.workspaces = [opened];
      return opened;
    });
    await open("/");
    await page.getByRole("button", { name: "Open folder…" }).click();
    const field = page.getByLabel("Folder on the computer Praxle runs on");
    assert.equal(await field.getAttribute("placeholder"), "~/projects/my-app");
    assert.ok(await field.evaluate((element) => element === document.activeElement));
    const openButton = page.getByRole("button", { name: "Open", exact: true });
    assert.equal(await openButton.isDisabled(), true);
    await field.fill("   ");
    assert.equal(await openButton.isDisabled(), true);

    await field.fill("/missing");
    await openButton.click();
    await page.getByRole("alert").filter({ hasText: "/missing does not exist" }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), "#/");

    await field.fill("  /srv/app  ");
    await openButton.click();
    await until(async () => (await page.evaluate(() => location.hash)) === "#/workspace", "the workspace route");
    assert.deepEqual(fake.callsOf("open_workspace_path").at(-1), { path: "  /srv/app  " });
    assert.equal(await page.locator(".workspace-tab-name").textContent(), "app");
  });

  it("shows the lost connection and re-reads its data when the server is back", async () => {
    fake.state.workspaces = [workspace("w1", "praxle", "/home/ada/praxle")];
    await open("/");
    await page.locator(".workspace-row-name", { hasText: "praxle" }).waitFor();
    assert.equal(await page.locator(".notice-bar").count(), 0);

    await fake.stop();
    const banner = page.getByText("Connection to Praxle lost. Reconnecting…");
    await banner.waitFor();
    fake.state.workspaces = [...fake.state.workspaces, workspace("w2", "notes", "/home/ada/notes", false)];
    const readsBefore = fake.callsOf("list_workspaces").length;
    await fake.start();
    await banner.waitFor({ state: "detached", timeout: WAIT_MS });
    await page.locator(".workspace-row-name", { hasText: "notes" }).waitFor();
    assert.ok(fake.callsOf("list_workspaces").length > readsBefore);
  });

  it("asks before removing a workspace and stays on Home", async () => {
    fake.state.workspaces = [workspace("w1", "praxle", "/home/ada/praxle"), workspace("w2", "notes", "/n", false)];
    fake.on("remove_workspace", ({ id }) => {
      fake.state.workspaces = fake.state.workspaces.filter((w) => w.id !== id);
      return null;
    });
    await open("/");
    await page.getByRole("button", { name: "Remove notes from recent workspaces" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Remove this workspace?" });
    await dialog.waitFor();
    // A danger question starts on Cancel, so Enter answers no.
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.equal(fake.callsOf("remove_workspace").length, 0);

    await page.getByRole("button", { name: "Remove notes from recent workspaces" }).click();
    await dialog.getByRole("button", { name: "Remove" }).click();
    await page.locator(".workspace-row-name", { hasText: "notes" }).waitFor({ state: "detached" });
    assert.deepEqual(fake.callsOf("remove_workspace"), [{ id: "w2" }]);
    assert.equal(await page.evaluate(() => location.hash), "#/");
  });
});

describe("Models", () => {
  it("adds a server outside the trusted networks only once the trust box is ticked", async () => {
    const models = [chatModel("qwen2.5-coder"), { ...chatModel("nomic-embed"), kind: "embedding" }];
    fake.state.providers = [
      {
        id: "p0",
        name: "Local",
        kind: "ollama",
        base_url: "http://localhost:11434",
        scope: "loopback",
        has_api_key: false,
      },
    ];
    fake.on("test_provider", () => ({ ok: true, latency_ms: 40, models, error: null }));
    fake.on("create_provider", ({ input }) => {
      if (!input.base_url.startsWith("http"))
        throw new CommandFailure(
          "invalid_input",
          "invalid endpoint URL: relative URL without a base",
          "invalid_endpoint_url",
        );
      if (!input.allow_public) throw new CommandFailure("needs_confirmation", "this address is public");
      const created = {
        id: "p1",
        name: input.name,
        kind: input.kind,
        base_url: input.base_url,
        scope: "public",
        has_api_key: input.api_key !== null,
      };
      fake.state.providers = [...fake.state.providers, created];
      fake.emit({ type: "providers_changed" });
      return created;
    });
    await open("/models");
    await page.getByRole("button", { name: "Add model server" }).click();
    const form = page.getByRole("form", { name: "Add model server" });
    await form.getByRole("button", { name: "vLLM" }).click();
    assert.equal(await form.getByLabel("Base URL").inputValue(), "http://localhost:8000/v1");
    await form.getByLabel("Base URL").fill("HTTP://LOCALHOST:11434/");
    await form.getByText("“Local” already uses this address.").waitFor();

    await form.getByLabel("Base URL").fill("models.example.com");
    await form.getByRole("button", { name: "Add model server" }).click();
    await form
      .getByText("That isn't a full address. Start it with http:// or https://, for example http://localhost:1234/v1.")
      .waitFor();

    await form.getByLabel("Name").fill("Cloud");
    await form.getByLabel("Base URL").fill("https://models.example.com/v1");
    await form.getByRole("button", { name: "Add model server" }).click();
    const trust = form.getByLabel("I trust this server with what I send it, including code from my projects.");
    await trust.waitFor();
    assert.equal(await form.getByRole("button", { name: "Add model server" }).isDisabled(), true);
    await trust.check();
    await form.getByRole("button", { name: "Add model server" }).click();
    await page.getByRole("region", { name: "Cloud" }).waitFor();
    assert.deepEqual(fake.callsOf("create_provider").at(-1), {
      input: {
        name: "Cloud",
        kind: "open_ai_compatible",
        base_url: "https://models.example.com/v1",
        api_key: null,
        allow_public: true,
      },
    });
    const card = page.getByRole("region", { name: "Cloud" });
    await card.getByText("qwen2.5-coder").waitFor();
    assert.ok((await card.textContent()).includes("Internet"));
    assert.ok((await card.textContent()).includes("Online · 40 ms · 2 models"));
  });

  it("sends an empty key to remove a saved one and no key to keep it", async () => {
    fake.state.providers = [
      {
        id: "p1",
        name: "Box",
        kind: "open_ai_compatible",
        base_url: "http://10.0.0.5:8000/v1",
        scope: "private",
        has_api_key: true,
      },
    ];
    fake.on("test_provider", () => {
      throw new CommandFailure("internal", "the check failed");
    });
    fake.on("update_provider", () => fake.state.providers[0]);
    await open("/models");
    const card = page.getByRole("region", { name: "Box" });
    await card.getByText("Unknown: Praxle could not check this server").waitFor();
    await card.getByRole("button", { name: "Try again" }).waitFor();

    await card.getByRole("button", { name: "Edit Box" }).click();
    let form = page.getByRole("form", { name: "Edit Box" });
    assert.equal(await form.getByText("API key (saved; type to replace)").count(), 1);
    await form.getByRole("button", { name: "Save" }).click();
    await form.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Edit Box" }).click();
    form = page.getByRole("form", { name: "Edit Box" });
    await form.getByLabel("Remove the saved key").check();
    await form.getByRole("button", { name: "Save" }).click();
    await form.waitFor({ state: "detached" });
    assert.deepEqual(
      fake.callsOf("update_provider").map((call) => call.input.api_key),
      [null, ""],
    );
  });
});

describe("Settings", () => {
  it("saves a change with a Saved mark, or says why not", async () => {
    await open("/settings");
    await page.getByLabel("Worker jobs at once").fill("12");
    await page.keyboard.press("Enter");
    await page.getByText("The allowed range is 1–8, so this is now 8.").waitFor();
    assert.deepEqual(fake.callsOf("update_settings").at(-1), { patch: { team_max_jobs: 8 } });
    await page.locator(".setting-row", { hasText: "Worker jobs at once" }).getByText("Saved").waitFor();

    await page.getByLabel("Tasks at once per model server").fill("2");
    await page.getByLabel("Tasks at once per model server").blur();
    await until(() => fake.callsOf("update_settings").length === 2, "the queue save");
    assert.deepEqual(fake.callsOf("update_settings").at(-1), { patch: { queue: { max_per_provider: 2 } } });
    assert.deepEqual(fake.state.settings.queue, { max_running: 3, max_per_provider: 2 });

    fake.on("update_settings", () => {
      throw new CommandFailure("invalid_input", "the remote access port must be between 1024 and 65535, not 1000");
    });
    await page.getByLabel("Port", { exact: true }).fill("80");
    await page.getByLabel("Port", { exact: true }).blur();
    await page.getByText("The allowed range is 1024–65535, so this stays 7247.").waitFor();
    await page.getByLabel("Use Praxle from my other devices").click();
    await page.getByText("Not saved: the remote access port must be between 1024 and 65535, not 1000").waitFor();
    assert.equal(await page.getByLabel("Use Praxle from my other devices").isChecked(), false);
  });

  it("opens at the problem reports and deletes one after asking", async () => {
    fake.state.reports = [
      { name: "ui-1.txt", kind: "ui", created_at: "2024-05-01T10:00:00.000Z", text: "Where: page render", seen: true },
    ];
    fake.on("delete_crash_report", () => (fake.state.reports = []));
    await open("/settings#problems");
    await until(
      () =>
        page.evaluate(() => {
          const box = document.getElementById("problems").getBoundingClientRect();
          return document.querySelector(".content").scrollTop > 0 && box.top >= 0 && box.top < innerHeight / 3;
        }),
      "the problem reports at the top",
    );
    assert.equal(await page.locator(".settings-nav-item.active").textContent(), "Problem reports");
    await page.getByRole("button", { name: "Delete report: A page hit an error" }).click();
    await page
      .getByRole("alertdialog", { name: "Delete this report?" })
      .getByRole("button", { name: "Delete" })
      .click();
    await page.getByText("No problems recorded.").waitFor();
  });
});

describe("theme and layout", () => {
  it("follows the system, light and dark colours, also at once when the system switches", async () => {
    await page.emulateMedia({ colorScheme: "light" });
    await open("/settings");
    assert.equal(await bodyColour(), "rgb(246, 247, 249)");
    await page.emulateMedia({ colorScheme: "dark" });
    await until(async () => (await bodyColour()) === "rgb(21, 24, 29)", "the dark system colours");

    await page.getByLabel("Theme").selectOption("light");
    await until(async () => (await bodyColour()) === "rgb(246, 247, 249)", "the light theme under a dark system");
    await page.emulateMedia({ colorScheme: "light" });
    await page.getByLabel("Theme").selectOption("dark");
    await until(async () => (await bodyColour()) === "rgb(21, 24, 29)", "the dark theme under a light system");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.equal(await page.getByLabel("Theme").evaluate((select) => select.selectedOptions[0].textContent), "Dark");
    assert.deepEqual(fake.state.settings.theme, "dark");
  });

  it("turns the sidebar into an icon rail at 720 px but not at 721 px", async () => {
    await open("/");
    const sidebarWidth = () => page.locator(".sidebar").evaluate((element) => element.getBoundingClientRect().width);
    await page.setViewportSize({ width: 720, height: 800 });
    await until(async () => (await sidebarWidth()) === 52, "the icon rail");
    assert.equal(await page.locator(".nav-label").first().isVisible(), false);
    await page.setViewportSize({ width: 721, height: 800 });
    await until(async () => (await sidebarWidth()) === 208, "the full sidebar");
    assert.equal(await page.locator(".nav-label").first().isVisible(), true);
    await page.setViewportSize({ width: 1280, height: 820 });
  });

  it("stops the animations under reduced motion except spinners", async () => {
    await open("/");
    await page.evaluate(() => {
      const spinner = document.createElement("span");
      spinner.className = "spinner";
      document.body.appendChild(spinner);
    });
    const animation = (selector) =>
      page
        .locator(selector)
        .first()
        .evaluate((e) => getComputedStyle(e).animationName);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.notEqual(await animation(".brand-logo"), "none");
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await animation(".brand-logo"), "none");
    assert.equal(await animation(".spinner"), "spin");
    await page.locator(".brand-mark").click();
    assert.equal(await page.locator(".spark-group").first().isVisible(), false);
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });
});

describe("chat", () => {
  it("completes a reply after the event stream dropped mid-reply, without doubling any text", async () => {
    const w = workspace("w1", "praxle", "/home/ada/praxle");
    fake.state.workspaces = [w];
    fake.state.open = [w];
    fake.state.providers = [
      {
        id: "p",
        name: "Local",
        kind: "open_ai_compatible",
        base_url: "http://127.0.0.1:1/v1",
        scope: "loopback",
        has_api_key: false,
      },
    ];
    const chat = {
      id: "c1",
      workspace_id: "w1",
      provider_id: "p",
      model_id: "m",
      title: "Streams",
      mode: "chat",
      access: "agent",
      approval: "manual",
      thinking: "default",
      skills: [],
      created_at: "2026-01-01T00:00:00Z",
      updated_at: "2026-01-01T00:00:00Z",
    };
    const message = (id, role, content, status) => ({
      id,
      session_id: "c1",
      role,
      content,
      reasoning: "",
      status,
      error: null,
      prompt_tokens: null,
      completion_tokens: null,
      created_at: "2026-01-01T00:00:00Z",
      notice: false,
    });
    let reply = "Hel";
    fake.on("list_models", () => [chatModel("m")]);
    fake.on("list_sessions", () => [chat]);
    fake.on("list_message_page", () => ({
      messages: [message("u", "user", "Say hello", "complete"), message("a", "assistant", reply, "streaming")],
      actions: [],
      has_older: false,
    }));
    fake.on("context_state", () => ({
      session_id: "c1",
      used: 10,
      limit: 32768,
      estimated: false,
      compacting: false,
      pending: false,
      can_compact: true,
      error: null,
    }));
    fake.on("list_compactions", () => []);
    fake.on("list_dir", () => []);
    const delta = (content, at) =>
      fake.emit({
        type: "chat_delta",
        session_id: "c1",
        message_id: "a",
        content,
        reasoning: "",
        content_at: at,
        reasoning_at: 0,
      });
    const shown = () => page.locator(".chat-message.role-assistant .markdown").textContent();

    await open("/workspace");
    await until(async () => (await shown().catch(() => "")) === "Hel", "the loaded text");
    await until(async () => fake.streams.size > 0, "the event stream");
    delta("lo", 3);
    await until(async () => (await shown()) === "Hello", "the streamed piece");

    // The stream drops; meanwhile the reply goes on, and the back end's page holds the new text.
    const pagesBefore = fake.callsOf("list_message_page").length;
    fake.dropEvents();
    reply = "Hello world";
    await until(() => fake.callsOf("list_message_page").length > pagesBefore, "the resync reload");
    assert.deepEqual(fake.callsOf("list_message_page").at(-1), { sessionId: "c1", from: "u" });
    await until(async () => (await shown()) === "Hello world", "the text after the resync");
    await until(async () => fake.streams.size > 0, "the event stream again");
    delta(" wor", 5);
    delta("orld again", 7);
    await until(async () => (await shown()) === "Hello world again", "the text after new pieces");
    fake.emit({ type: "chat_finished", message: message("a", "assistant", "Hello world again", "complete") });
    await until(async () => (await page.locator(".chat-cursor").count()) === 0, "the finished reply");
    assert.equal(await shown(), "Hello world again");
  });
});

describe("screenshots", () => {
  it("saves Home, Models and Settings in both themes", async () => {
    const w = workspace("w1", "praxle", "/home/ada/src/praxle");
    fake.state.workspaces = [w, workspace("w2", "notes", "/home/ada/notes", false)];
    fake.state.providers = [
      {
        id: "p1",
        name: "LM Studio",
        kind: "open_ai_compatible",
        base_url: "http://localhost:1234/v1",
        scope: "loopback",
        has_api_key: false,
      },
      {
        id: "p2",
        name: "GPU box",
        kind: "ollama",
        base_url: "http://gpu-box:11434",
        scope: "private",
        has_api_key: true,
      },
    ];
    const models = [
      chatModel("qwen2.5-coder-32b", { tool_test: { passed: true, detail: "made a correct tool call" } }),
      chatModel("deepseek-r1", {
        capabilities: { tools: "no", vision: "no", reasoning: "yes" },
        context_length: 131072,
      }),
    ];
    fake.on("test_provider", ({ id }) =>
      id === "p1"
        ? { ok: true, latency_ms: 42, models, error: null }
        : {
            ok: false,
            latency_ms: null,
            models: [],
            error: "could not reach the server: connection refused",
            error_detail: "server_unreachable",
          },
    );
    fake.on("team_models", ({ providerId }) => {
      if (providerId === "p1") return models;
      throw new CommandFailure("provider", "could not reach the server");
    });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [route, name] of [
        ["/", "home"],
        ["/models", "models"],
        ["/settings", "settings"],
      ]) {
        await open(route);
        if (route === "/models") await page.getByText("Online · 42 ms · 2 models").waitFor();
        if (route === "/") await page.getByText("2 models").waitFor();
        await page.screenshot({ path: artefactPath(`browser-${name}-${scheme}.png`) });
      }
    }
  });
});
