// Debian's Chromium driven by playwright-core, with a fresh profile for every launch.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.PRAXLE_CHROMIUM ?? "/usr/bin/chromium";

const ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "praxle-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 1280, height: 820 },
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Where screenshots of the pages go: the build folder's artefacts, never the sources. */
export function artefactPath(name) {
  const folder = process.env.PRAXLE_ARTEFACTS ?? join(tmpdir(), "praxle-artefacts");
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}
