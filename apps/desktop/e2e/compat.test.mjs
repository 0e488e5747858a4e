// A compatibility check in the real window against the fake llama.cpp server program: a model
// that writes its tool calls as text, the tool probe held while the page shows the running check
// and another model of the server waits, a cancel, and a rerun's report.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";

const A2 =
  "Start llama-server with --jinja so the model's chat template is used for tool calls. Some models cannot call tools well whatever the setting.";
const TEXT_CALL = '<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>';

/** A llama.cpp model that answers everything but writes its tool calls as text. */
function entries({ holdToolProbe }) {
  return [
    { tools: true, stream: false, hold: holdToolProbe, content: [TEXT_CALL], usage_from_prompt: true },
    { tools: true, content: [TEXT_CALL], usage_from_prompt: true },
    { contains: "What is 17", content: ["391"], usage_from_prompt: true },
    { json_mode: true, content: ['{"city": "Oslo", "temperature": 7}'], usage_from_prompt: true },
    {
      contains: "Reference ",
      content: ["ok"],
      usage_from_prompt: true,
      first_delay_ms: 2500,
      repeat_first_delay_ms: 200,
    },
    { contains: "printing press", content: Array(100).fill("abc"), piece_delay_ms: 10, usage_from_prompt: true },
    { content: ["ok"], usage_from_prompt: true },
  ];
}

let environment;
let server;
let app;

const texts = (css) =>
  app.session.execute(
    "return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length).map((e) => e.textContent)",
    css,
  );
/** The model row of a model. */
const row = (model) =>
  `[...document.querySelectorAll('.model-row')].find((r) => r.querySelector('.model-id')?.textContent === ${JSON.stringify(model)})`;
const rowText = (model) => app.session.execute(`return ${row(model)}?.textContent ?? null`);

async function clickIn(model, label) {
  const element = await waitFor(
    () =>
      app.session.execute(
        `return [...(${row(model)}?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`,
        label,
      ),
    `the button ${label} of ${model}`,
  );
  await app.session.click(Object.values(element)[0]);
}

async function pictures(name) {
  for (const theme of ["light", "dark"]) {
    await app.session.execute("document.documentElement.dataset.theme = arguments[0]", theme);
    await screenshot(app, `${name}-${theme}.png`);
  }
  await app.session.execute("delete document.documentElement.dataset.theme");
}

before(async () => {
  environment = await startEnvironment();
  server = await startModelServer(["--flavour", "llama.cpp", "--model", "coder:8192", "--model", "writer:8192"]);
  await server.entries(entries({ holdToolProbe: true }));
  app = await launchApp(environment);
  const provider = await app.call("create_provider", {
    input: { name: "Box", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  await app.session.execute("location.hash = '#/models'");
  await waitFor(async () => (await texts(".model-row .model-id")).length === 2, "the two models");
});
after(async () => {
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

describe("a compatibility check", () => {
  it("shows the running check, waits on the other model and stops on Cancel", async () => {
    await clickIn("coder", "Check compatibility");
    await waitFor(
      async () => (await rowText("coder"))?.includes("Checking tool calls (2 of 12)"),
      "the tool calls check",
    );
    assert.ok((await rowText("coder")).includes("Cancel"));
    await waitFor(
      async () => (await rowText("writer"))?.includes("Checking coder on this server."),
      "the other model's note",
    );
    assert.equal(
      await app.session.execute(
        `return [...${row("writer")}.querySelectorAll("button")].find((b) => b.textContent === "Check compatibility").disabled`,
      ),
      true,
    );
    await pictures("window-compat-running");

    await clickIn("coder", "Cancel");
    await waitFor(async () => (await rowText("coder"))?.includes("Check compatibility"), "the check to end");
    assert.equal(await app.session.execute(`return !!${row("coder")}.querySelector(".inline-error")`), false);
    assert.equal(await app.session.execute(`return !!${row("coder")}.querySelector(".compat-report")`), false);
    await waitFor(async () => !(await rowText("writer"))?.includes("on this server."), "the other model's link");
  });

  it("reports the text tool calls on a rerun", async () => {
    await server.entries(entries({ holdToolProbe: false }));
    await clickIn("coder", "Check compatibility");
    await waitFor(
      () => app.session.execute(`return !!${row("coder")}.querySelector(".compat-report")`),
      "the report",
      60_000,
    );
    const lines = await app.session.execute(
      `return [...${row("coder")}.querySelectorAll(".compat-check")].map((li) => li.textContent)`,
    );
    assert.equal(
      lines[0],
      `Missing Tool calls the model answered in text instead of calling the tool (tried 3 times)${A2}`,
    );
    for (const label of ["Tool results", "Streamed tool calls", "Long conversation"]) {
      assert.ok(lines.includes(`Not run ${label} needs working tool calls`), `${label} in ${JSON.stringify(lines)}`);
    }
    assert.match(lines.at(-1), /^Works Model is listed, Token counts, JSON replies, /);
    const checked = await app.session.execute(
      `return ${row("coder")}.querySelector(".compat-report .hint").textContent`,
    );
    assert.match(checked, /^Checked .+ · llama\.cpp$/);
    await pictures("window-compat-report");
  });
});
