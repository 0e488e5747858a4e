import { describe, expect, it } from "vitest";
import { editorInFirstLoad, editorKey, entryKey, filesOf, staticClosure } from "./bundle.mjs";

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
});
