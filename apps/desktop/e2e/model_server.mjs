// The fake model server program (tests/support/tools/fake_model_serve.cpp), started for a test
// file: its base URL, its script and what it was asked. $PRAXLE_FAKE_MODEL_SERVER names it.
import { spawn } from "node:child_process";
import { waitFor } from "./harness.mjs";

/**
 * The fake model server program: its base URL, its script and what it was asked. `args` are the
 * program's options (--flavour, --model, …).
 */
export async function startModelServer(args = []) {
  const child = spawn(process.env.PRAXLE_FAKE_MODEL_SERVER, args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /^port (\d+)\n/.exec(text);
      if (match) resolve(Number(match[1]));
    });
    child.on("exit", () => reject(new Error("the fake model server ended before it listened")));
  });
  const url = `http://127.0.0.1:${port}`;
  const post = (path, body) => fetch(`${url}${path}`, { method: "POST", body: JSON.stringify(body ?? null) });
  return {
    base: `${url}/v1`,
    /** The answers to the next chat requests, in order; the last one repeats. */
    script: (answers) => post("/control/script", answers),
    /** Answers picked by the request (the first entry that matches); [] goes back to the script. */
    entries: (list) => post("/control/entries", list),
    /** The bodies of the chat requests so far. */
    requests: async () => (await fetch(`${url}/control/requests`)).json(),
    /** Lets the oldest held answer go on, once one has arrived. */
    release: () => waitFor(async () => (await post("/control/release")).ok, "a held answer"),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.on("exit", resolve);
        child.stdin.end();
      }),
  };
}
