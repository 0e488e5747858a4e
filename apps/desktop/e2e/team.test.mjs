// The team setup in the real window: a leader and two workers chosen through the bridge show as
// badges on Models and as the team on Home. Screenshots go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";

const MODELS = ["qwen2.5-coder-7b", "llama-3.1-8b", "phi-4-mini"];

/** An OpenAI-compatible model server on loopback that lists three models. */
function startModelServer() {
  const server = createServer((request, response) => {
    if (request.method === "GET" && request.url === "/v1/models") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(
        JSON.stringify({ object: "list", data: MODELS.map((id) => ({ id, object: "model", owned_by: "test" })) }),
      );
      return;
    }
    response.writeHead(404, { "content-type": "application/json" });
    response.end(JSON.stringify({ error: { message: "not found" } }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/** The texts of the elements that match and are shown. */
const texts = (app, css) =>
  app.session.execute(
    "return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length).map((e) => e.textContent.trim())",
    css,
  );

async function ok(app, command, args) {
  const answer = await app.call(command, args);
  assert.equal(answer.error, undefined, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

describe("a team set up through the bridge", () => {
  let environment;
  let modelServer;
  let app;
  before(async () => {
    environment = await startEnvironment();
    modelServer = await startModelServer();
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
    modelServer?.close();
    await environment?.stop();
  });

  it("shows the leader and worker badges on Models and the team on Home", async () => {
    const baseUrl = `http://127.0.0.1:${modelServer.address().port}/v1`;
    const provider = await ok(app, "create_provider", {
      input: { name: "Team box", kind: "open_ai_compatible", base_url: baseUrl, allow_public: false },
    });
    const [lead, coder, helper] = MODELS;
    await ok(app, "set_team_worker", { providerId: provider.id, modelId: coder, available: true });
    await ok(app, "set_team_worker", { providerId: provider.id, modelId: helper, available: true });
    await ok(app, "set_model_nickname", { providerId: provider.id, modelId: helper, nickname: "  Scout " });
    const setup = await ok(app, "set_team_leader", { leader: [provider.id, lead] });
    assert.deepEqual(setup.leader, { provider_id: provider.id, model_id: lead });
    assert.deepEqual(
      setup.workers.map((w) => w.model_id),
      [coder, helper],
    );
    assert.deepEqual(await ok(app, "trust_records", {}), []);

    await app.session.execute("location.hash = '#/models'");
    const badges = await waitFor(async () => {
      const found = await app.session.execute(
        `return [...document.querySelectorAll(".model-row")].map((row) => [
           row.querySelector(".model-id")?.textContent ?? "",
           row.querySelector(".role-badge")?.textContent.trim() ?? null,
         ]);`,
      );
      return found.length === MODELS.length && found.some(([, badge]) => badge) ? found : null;
    }, "the models with their badges");
    assert.deepEqual(Object.fromEntries(badges), { [lead]: "Leader", [coder]: "Worker", [helper]: "Worker" });
    await screenshot(app, "window-models-team.png");

    await app.session.execute("location.hash = '#/'");
    const team = await waitFor(async () => {
      const lines = await texts(app, ".team-line");
      return lines.length === 3 ? lines : null;
    }, "the team on Home");
    assert.deepEqual(team, [`${lead}leads`, `${coder}free`, `Scout (${helper})free`]);
    await screenshot(app, "window-home-team.png");
  });
});
