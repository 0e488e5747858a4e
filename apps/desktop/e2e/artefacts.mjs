// Pictures of the window for people to look at: saved under $PRAXLE_ARTEFACTS (not committed).
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor } from "./harness.mjs";

export function artefact(name) {
  const folder = process.env.PRAXLE_ARTEFACTS ?? join(tmpdir(), "praxle-artefacts");
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

/** Saves what the window shows once it has painted and no CSS transition is half-way. */
export async function screenshot(app, name) {
  await waitFor(
    () =>
      app.session.executeAsync(
        `await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
         return document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== "running");`,
      ),
    "the transitions to end",
  );
  writeFileSync(artefact(name), await app.session.screenshot());
}
