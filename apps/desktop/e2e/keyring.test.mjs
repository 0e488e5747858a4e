// Adding a model server with an API key on desktops whose keyring cannot keep it: no keyring in
// the session at all, and a keyring that has no collection yet and cannot show its prompt. The
// window says so in plain words, beside the key field too, and keeps no half-made provider.
import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { launchApp, setField, startEnvironment, waitFor } from "./harness.mjs";

// A keyring answers at once or not at all; this only keeps a hang from passing unnoticed.
const ANSWER_LIMIT_MS = 20000;
const UNAVAILABLE = "the OS credential store is unavailable: ";
const NO_KEYRING = `${UNAVAILABLE}no keyring is running in this desktop session. `;
const NO_COLLECTION = `${UNAVAILABLE}the keyring has no default collection to keep the key in, and Praxle could not create one. `;

const open = [];
after(async () => {
  for (const { app, environment } of open.reverse()) {
    await app?.quit();
    await environment?.stop();
  }
});

async function start(bus) {
  const environment = await startEnvironment({ bus });
  const app = await launchApp(environment);
  open.push({ app, environment });
  return app;
}

const input = (name, apiKey) => ({
  name,
  kind: "open_ai_compatible",
  base_url: "http://127.0.0.1:9/v1",
  api_key: apiKey,
  allow_public: false,
});

async function timed(promise) {
  const started = Date.now();
  const answer = await promise;
  const took = Date.now() - started;
  assert.ok(took < ANSWER_LIMIT_MS, `the answer took ${took} ms`);
  return answer;
}

/** Fills the Models page's form and submits it; resolves the texts of its two error places. */
async function addThroughTheForm(app, name, key) {
  await app.session.execute("location.hash = '#/models'");
  await waitFor(() => app.session.execute("return !!document.querySelector('.models-page')"), "the Models page");
  await app.session.execute(
    `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Add model server").click();`,
  );
  await setField(app.session, ".provider-form input[required]", name);
  await setField(app.session, ".provider-form input.mono", "http://127.0.0.1:9/v1");
  await setField(app.session, ".provider-form input[type=password]", key);
  await app.session.execute(
    `[...document.querySelectorAll(".provider-form button")].find((b) => b.textContent.trim() === "Add model server").click();`,
  );
  return waitFor(
    () =>
      app.session.execute(
        `const line = document.querySelector(".provider-form [role=alert]")?.textContent ?? null;
         const beside = document.querySelector("#provider-key-error")?.textContent ?? null;
         const field = document.querySelector(".provider-form input[type=password]");
         return line && beside ? { line, beside, describedBy: field.getAttribute("aria-describedby") } : null;`,
      ),
    "the form's error",
    ANSWER_LIMIT_MS,
  );
}

describe("with no keyring in the desktop session", () => {
  let app;
  it("refuses a keyed server in plain words and keeps no provider", async () => {
    app = await start("bare");
    const created = await timed(app.call("create_provider", { input: input("Keyed", "sk-secret") }));
    assert.equal(created.error?.code, "credentials", JSON.stringify(created));
    assert.ok(created.error.message.startsWith(NO_KEYRING), created.error.message);
    assert.match(created.error.message, /GNOME Keyring/);
    assert.doesNotMatch(created.error.message, /sk-secret/);
    assert.deepEqual((await app.call("list_providers")).ok, []);
  });

  it("leaves a provider as it was when a new key cannot be kept", async () => {
    const plain = (await app.call("create_provider", { input: input("Plain", null) })).ok;
    assert.ok(plain, "a server without a key needs no keyring");
    const before = (await app.call("list_providers")).ok;
    const updated = await timed(
      app.call("update_provider", {
        id: plain.id,
        input: { ...input("Renamed", "sk-new"), base_url: "http://127.0.0.2:9/v1" },
      }),
    );
    assert.equal(updated.error?.code, "credentials", JSON.stringify(updated));
    assert.deepEqual((await app.call("list_providers")).ok, before);
    assert.ok((await app.call("delete_provider", { id: plain.id })).ok === null);
  });

  it("shows the error in the form's error line and beside the key field", async () => {
    const shown = await addThroughTheForm(app, "Form server", "sk-form");
    assert.ok(shown.line.startsWith(NO_KEYRING), shown.line);
    assert.equal(shown.beside, shown.line);
    assert.equal(shown.describedBy, "provider-key-error");
    assert.deepEqual((await app.call("list_providers")).ok, []);
  });
});

describe("with a keyring that has no collection and no display for its prompt", () => {
  it("refuses a keyed server in plain words and keeps no provider", async () => {
    const app = await start("session");
    const created = await timed(app.call("create_provider", { input: input("Keyed", "sk-secret") }));
    assert.equal(created.error?.code, "credentials", JSON.stringify(created));
    assert.ok(created.error.message.startsWith(NO_COLLECTION), created.error.message);
    assert.doesNotMatch(created.error.message, /Object does not exist/);
    assert.deepEqual((await app.call("list_providers")).ok, []);
  });
});
