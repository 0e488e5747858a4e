// What Vite's manifest tells about the built front end: the files the first page load fetches,
// and the files of the lazily loaded editor with its workers.
import { readdirSync, statSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { brotliCompress, constants } from "node:zlib";

const brotli = promisify(brotliCompress);

/** Every chunk reached from `key` through static imports, `key` included. */
export function staticClosure(manifest, key) {
  const seen = new Set();
  const walk = (at) => {
    if (seen.has(at) || !manifest[at]) return;
    seen.add(at);
    for (const next of manifest[at].imports ?? []) walk(next);
  };
  walk(key);
  return [...seen];
}

/** The files of those chunks: scripts, stylesheets and the assets they import. */
export function filesOf(manifest, keys) {
  const files = new Set();
  for (const key of keys) {
    const chunk = manifest[key];
    files.add(chunk.file);
    for (const css of chunk.css ?? []) files.add(css);
    for (const asset of chunk.assets ?? []) files.add(asset);
  }
  return [...files];
}

export function entryKey(manifest) {
  const key = Object.keys(manifest).find((k) => manifest[k].isEntry);
  if (!key) throw new Error("the manifest has no entry chunk");
  return key;
}

/** The editor's chunk: the lazy import, from any chunk, named after the editor pane. */
export function editorKey(manifest) {
  const key = Object.values(manifest)
    .flatMap((chunk) => chunk.dynamicImports ?? [])
    .find((k) => /EditorPane/.test(k));
  if (!key) throw new Error("the manifest has no editor chunk");
  return key;
}

const MONACO = /monaco|editor\.api|editor\.main|EditorPane|\.worker/i;

/** The chunks of the first load that carry the editor: none, when the editor stays lazy. */
export function editorInFirstLoad(manifest) {
  const keys = staticClosure(manifest, entryKey(manifest));
  return keys.filter((key) => MONACO.test(key) || MONACO.test(manifest[key].file));
}

// The pages the first screen does not show: each comes in a chunk of its own.
export const DEFERRED_PAGES = [
  "src/pages/workspace/WorkspaceView.tsx",
  "src/pages/git/GitPage.tsx",
  "src/pages/github/GitHubPage.tsx",
  "src/pages/ModelsPage.tsx",
  "src/pages/SettingsPage.tsx",
  "src/pages/queue/QueuePage.tsx",
  "src/pages/skills/SkillsPage.tsx",
  "src/pages/team/TeamPage.tsx",
];

/** The deferred pages that the first load carries (or that have no chunk of their own). */
export function deferredInFirstLoad(manifest) {
  const first = new Set(staticClosure(manifest, entryKey(manifest)));
  return DEFERRED_PAGES.filter((page) => !manifest[page] || first.has(page));
}

/** Raw and Brotli (quality 11) bytes of the files; they are compressed at once on the thread pool. */
export async function sizes(dist, files) {
  const compressed = await Promise.all(
    files.map(async (file) => {
      const bytes = await readFile(join(dist, file));
      const packed = await brotli(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
      return [bytes.length, packed.length];
    }),
  );
  return {
    files: files.length,
    raw: compressed.reduce((sum, [raw]) => sum + raw, 0),
    brotli: compressed.reduce((sum, [, packed]) => sum + packed, 0),
  };
}

/** The worker scripts of the build, which the editor starts by language. */
export function workerFiles(dist) {
  return readdirSync(join(dist, "assets"))
    .filter((name) => /\.worker-[^/]*\.js$/.test(name) && statSync(join(dist, "assets", name)).isFile())
    .map((name) => `assets/${name}`);
}
