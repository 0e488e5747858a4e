// Checks the built front end from Vite's manifest: the first page load never reaches the editor
// nor the pages the first screen does not show, and the manifest is not among the packed files.
// Prints the sizes of the first-load set, the editor chunk and the workers, raw and
// Brotli-compressed, for the record.
//   node scripts/check-bundle.mjs <manifest.json> <dist folder>
import { existsSync, readFileSync } from "node:fs";
import { cpus } from "node:os";
import {
  deferredInFirstLoad,
  editorInFirstLoad,
  editorKey,
  entryKey,
  filesOf,
  sizes,
  staticClosure,
  workerFiles,
} from "./bundle.mjs";

// Brotli at quality 11 is slow (seconds per megabyte); every file is compressed at once, on a thread
// pool as wide as the machine. The pool is made at its first use, so this is set before any.
process.env.UV_THREADPOOL_SIZE ??= String(Math.max(4, cpus().length));

const [manifestPath, dist] = process.argv.slice(2);
const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
let failed = false;
const eager = editorInFirstLoad(manifest);
if (eager.length) {
  console.error(`the first page load reaches the editor through: ${eager.join(", ")}`);
  failed = true;
}
const deferred = deferredInFirstLoad(manifest);
if (deferred.length) {
  console.error(`the first page load reaches pages it does not show: ${deferred.join(", ")}`);
  failed = true;
}
if (existsSync(`${dist}/.vite`)) {
  console.error(`${dist}/.vite would be packed into the program`);
  failed = true;
}
const firstLoad = ["index.html", ...filesOf(manifest, staticClosure(manifest, entryKey(manifest)))];
const editor = filesOf(manifest, staticClosure(manifest, editorKey(manifest))).filter((f) => !firstLoad.includes(f));
const [firstLoadSizes, editorSizes, workerSizes] = await Promise.all([
  sizes(dist, firstLoad),
  sizes(dist, editor),
  sizes(dist, workerFiles(dist)),
]);
console.log(
  `bundle sizes in bytes: ${JSON.stringify({ firstLoad: firstLoadSizes, editor: editorSizes, workers: workerSizes })}`,
);
process.exit(failed ? 1 : 0);
