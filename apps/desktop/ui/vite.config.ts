/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// PRAXLE_E2E=1 builds the page for the end-to-end tests, with the hooks the test driver uses.
const testHooks = process.env.PRAXLE_E2E === "1" ? "src/e2e/hooks.ts" : "src/e2e/none.ts";

export default defineConfig({
  plugins: [react()],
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
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
