/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// PRAXLE_E2E=1 builds the page for the end-to-end tests, with the hooks the test driver uses.
const testHooks = process.env.PRAXLE_E2E === "1" ? "src/e2e/hooks.ts" : "src/e2e/none.ts";

// The front end shows the application version, which the back end's version header holds.
const versionHeader = readFileSync(
  fileURLToPath(new URL("../../../libs/base/include/praxle/base/version.hpp", import.meta.url)),
  "utf8",
);
const appVersion = /kAppVersion = "([^"]+)"/.exec(versionHeader)?.[1];
if (!appVersion) throw new Error("no kAppVersion in the version header");

// The public skill library's Git address, from the build's PRAXLE_SKILL_LIBRARY_URL (the same
// value the back end ranks first); empty when the build names none.
const skillLibraryUrl = process.env.PRAXLE_SKILL_LIBRARY_URL ?? "";

export default defineConfig({
  plugins: [react()],
  define: {
    __PRAXLE_VERSION__: JSON.stringify(appVersion),
    __PRAXLE_SKILL_LIBRARY_URL__: JSON.stringify(skillLibraryUrl),
  },
  base: "/",
  resolve: {
    alias: { "praxle-test-hooks": fileURLToPath(new URL(testHooks, import.meta.url)) },
  },
  // The window serves dist/ from inside the executable; nothing is fetched from elsewhere.
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Every file becomes its own asset: no inlined data: URLs, which the policy would not list.
    assetsInlineLimit: 0,
    target: "es2022",
    // dist/.vite/manifest.json: the build moves it out of dist before packing.
    manifest: true,
  },
  // Monaco's workers import shared chunks, which only module workers can do.
  worker: { format: "es" },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "scripts/**/*.test.mjs"],
    // Component tests choose jsdom in their first line; the fake bridge is installed there.
    setupFiles: ["src/test/setup.ts"],
    // A test waits for events, never a clock: its time limit only ends a hang on a busy machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
