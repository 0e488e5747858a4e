import { describe, expect, it } from "vitest";
import {
  DEFERRED_PAGES,
  deferredInFirstLoad,
  editorInFirstLoad,
  editorKey,
  entryKey,
  filesOf,
  staticClosure,
} from "./bundle.mjs";

const manifest = {
  "index.html": {
    file: "assets/index.js",
    isEntry: true,
    imports: ["_shared.js"],
    dynamicImports: ["src/pages/editor/EditorPane.tsx"],
    css: ["assets/index.css"],
  },
  "_shared.js": { file: "assets/shared.js" },
  "src/pages/editor/EditorPane.tsx": {
    file: "assets/EditorPane.js",
    imports: ["_shared.js", "_editor.api.js"],
    css: ["assets/EditorPane.css"],
  },
  "_editor.api.js": { file: "assets/editor.api.js", assets: ["assets/codicon.ttf"] },
};

describe("the manifest rules", () => {
  it("follow static imports only, so a lazy chunk stays out of the first load", () => {
    expect(staticClosure(manifest, entryKey(manifest))).toEqual(["index.html", "_shared.js"]);
    expect(editorInFirstLoad(manifest)).toEqual([]);
    expect(filesOf(manifest, staticClosure(manifest, editorKey(manifest)))).toEqual([
      "assets/EditorPane.js",
      "assets/EditorPane.css",
      "assets/shared.js",
      "assets/editor.api.js",
      "assets/codicon.ttf",
    ]);
  });

  it("catch an editor chunk imported statically", () => {
    const eager = {
      ...manifest,
      "index.html": { ...manifest["index.html"], imports: ["_shared.js", "_editor.api.js"] },
    };
    expect(editorInFirstLoad(eager)).toEqual(["_editor.api.js"]);
  });

  it("find the deferred pages only in chunks of their own, reached lazily", () => {
    const pages = Object.fromEntries(
      DEFERRED_PAGES.map((page) => [page, { file: `assets/${page}.js`, isDynamicEntry: true }]),
    );
    const lazy = { ...manifest, ...pages, "index.html": { ...manifest["index.html"], dynamicImports: DEFERRED_PAGES } };
    expect(deferredInFirstLoad(lazy)).toEqual([]);
    // The editor may be a lazy import of a lazy page.
    expect(
      editorKey({
        ...lazy,
        [DEFERRED_PAGES[0]]: { ...pages[DEFERRED_PAGES[0]], dynamicImports: ["src/pages/editor/EditorPane.tsx"] },
      }),
    ).toBe("src/pages/editor/EditorPane.tsx");
    const eager = { ...lazy, "index.html": { ...lazy["index.html"], imports: ["_shared.js", DEFERRED_PAGES[2]] } };
    expect(deferredInFirstLoad(eager)).toEqual([DEFERRED_PAGES[2]]);
    // Bundled into the entry, a page has no chunk of its own.
    expect(deferredInFirstLoad(manifest)).toEqual(DEFERRED_PAGES);
  });
});
