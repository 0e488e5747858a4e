// The build's check of the words the front end shares with the back end:
//   node scripts/check-shared-words.mjs <lister>
// where <lister> is the test-build program that prints the back end's command names, which of the
// shell commands given to it the window's shell permits, the app events' type words and the error
// codes. Fails, naming each offending word, when
// - the front end's command table, its NOT_YET_BUILT list, its shell commands or the browser-mode
//   fake disagree with the back end's commands;
// - the events of src/api/events.ts, the error codes and details of src/api/client.ts or the
//   reasons a worker cannot take a job (UnfitKind in src/types.ts) are not the back end's;
// - a text the front end compares a message, an error or a reason with is written by none of the
//   back end's sources (apps/desktop/src and libs), or the chat page's CONTINUE_TEXT is not the
//   text the back end recognises.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { compareCommandNames, scriptedCommandNames } from "./command-names.mjs";
import {
  compareReplyTexts,
  compareWords,
  constantText,
  cppStringLiterals,
  interfaceMembers,
  pageTextMatches,
  unionWords,
} from "./shared-words.mjs";

const ui = (relative) => fileURLToPath(new URL(`../${relative}`, import.meta.url));
const read = (relative) => readFileSync(ui(relative), "utf8");

/** The front end's command table: its TypeScript source, compiled on its own. */
async function frontEndTable() {
  const { outputText } = ts.transpileModule(read("src/api/commands.ts"), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
}

/** The files below a folder whose names pass the test, outside tests/ folders, in a stable order. */
function filesBelow(folder, test) {
  return readdirSync(folder, { withFileTypes: true })
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .flatMap((entry) => {
      const path = `${folder}/${entry.name}`;
      if (entry.isDirectory()) return entry.name === "tests" ? [] : filesBelow(path, test);
      return entry.isFile() && test(entry.name) ? [path] : [];
    });
}

const lister = process.argv[2];
if (!lister) {
  console.error("usage: node scripts/check-shared-words.mjs <shared word lister>");
  process.exit(2);
}

const table = await frontEndTable();
const shell = Object.values(table.SHELL_COMMANDS);
const answer = JSON.parse(execFileSync(lister, shell, { encoding: "utf8" }));
const groups = [];

// ---- Command names: the fake and every test that scripts it ----
const fake = [];
const commandProblems = [];
for (const file of readdirSync(ui("browser"))
  .filter((name) => name.endsWith(".mjs"))
  .map((name) => `browser/${name}`)) {
  const scripted = scriptedCommandNames(read(file), file);
  fake.push(...scripted.names);
  commandProblems.push(...scripted.problems);
}
commandProblems.push(
  ...compareCommandNames({
    backend: answer.commands,
    frontend: table.COMMAND_NAMES,
    notYetBuilt: table.NOT_YET_BUILT,
    shell,
    shellPermits: answer.shell,
    fake: [...new Set(fake)],
  }),
);
groups.push(["The front end's command names (src/api/commands.ts) do not match the back end's:", commandProblems]);

// ---- Event type words and error codes ----
const wordProblems = [];
const frontWords = (file, find, name) => {
  const words = find(read(file), file, name);
  if (words === null) wordProblems.push(`${file} no longer declares ${name}, whose words the build compares`);
  return words ?? [];
};
wordProblems.push(
  ...compareWords({
    kind: "event type",
    backend: answer.events,
    frontend: frontWords("src/api/events.ts", interfaceMembers, "AppEventMembers"),
    backendPlace: "core/events.cpp",
    frontendPlace: "AppEventMembers in src/api/events.ts",
  }),
  ...compareWords({
    kind: "error code",
    backend: answer.error_codes,
    frontend: frontWords("src/api/client.ts", unionWords, "ErrorCode"),
    backendPlace: "ErrorCode in praxle/base/words.hpp",
    frontendPlace: "ErrorCode in src/api/client.ts",
  }),
  ...compareWords({
    kind: "error detail",
    backend: answer.error_details,
    frontend: frontWords("src/api/client.ts", unionWords, "ErrorDetail"),
    backendPlace: "ErrorDetail in praxle/base/words.hpp",
    frontendPlace: "ErrorDetail in src/api/client.ts",
  }),
  ...compareWords({
    kind: "unfit kind",
    backend: answer.unfit_kinds,
    frontend: frontWords("src/types.ts", unionWords, "UnfitKind"),
    backendPlace: "UnfitKind in praxle/agent/worker_fit.hpp",
    frontendPlace: "UnfitKind in src/types.ts",
  }),
);
groups.push(["The front end's event types, error codes and details do not match the back end's:", wordProblems]);

// ---- Texts the front end recognises ----
const backEndFolders = ["../src", "../../../libs"];
const cppFiles = backEndFolders.flatMap((folder) =>
  filesBelow(ui(folder), (name) => name.endsWith(".cpp") || name.endsWith(".hpp")),
);
const isSource = (name) => /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts");
const shown = (path) => path.slice(ui("").length);
const sourcesOf = (folder) => filesBelow(ui(folder), isSource).map((path) => [shown(path), readFileSync(path, "utf8")]);
const textProblems = compareReplyTexts({
  matches: sourcesOf("src").flatMap(([file, source]) => pageTextMatches(source, file)),
  texts: cppFiles.flatMap((path) => cppStringLiterals(readFileSync(path, "utf8")).map((literal) => literal.text)),
  places: "apps/desktop/src/, libs/",
});
// The message that asks a reply to go on: the page sends it, the back end recognises it.
const continueTexts = sourcesOf("src/pages/chat")
  .map(([file, source]) => [file, constantText(source, file, "CONTINUE_TEXT")])
  .filter(([, text]) => text !== null);
if (continueTexts.length === 0) {
  textProblems.push(
    "no file of src/pages/chat/ declares CONTINUE_TEXT as a string, which the build compares with kContinueText",
  );
}
for (const [file, text] of continueTexts) {
  if (text !== answer.continue_text) {
    textProblems.push(
      `CONTINUE_TEXT in ${file} is "${text}", but the back end recognises "${answer.continue_text}" ` +
        "(kContinueText in chat/chat_commands.hpp); reword both sides together",
    );
  }
}
groups.push(["The front end and the back end do not agree on the texts the front end recognises:", textProblems]);

let failed = false;
for (const [heading, problems] of groups) {
  if (problems.length === 0) continue;
  failed = true;
  console.error(heading);
  for (const problem of problems) console.error(`  - ${problem}`);
}
if (failed) process.exit(1);
