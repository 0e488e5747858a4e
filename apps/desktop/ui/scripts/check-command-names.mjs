// The build's check of command names: node scripts/check-command-names.mjs <lister>
// where <lister> is the test-build program that prints the back end's command names and which of
// the shell commands given to it the window's shell permits. Fails, naming each offending
// command, when the front end's table, its NOT_YET_BUILT list, its shell commands or the
// browser-mode fake disagree with the back end.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { compareCommandNames, scriptedCommandNames } from "./command-names.mjs";

const ui = (relative) => fileURLToPath(new URL(`../${relative}`, import.meta.url));

/** The front end's command table: its TypeScript source, compiled on its own. */
async function frontEndTable() {
  const source = readFileSync(ui("src/api/commands.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
}

const lister = process.argv[2];
if (!lister) {
  console.error("usage: node scripts/check-command-names.mjs <command name lister>");
  process.exit(2);
}

const table = await frontEndTable();
const shell = Object.values(table.SHELL_COMMANDS);
const answer = JSON.parse(execFileSync(lister, shell, { encoding: "utf8" }));

const fake = [];
const problems = [];
// The fake and every test that scripts it.
const browserFiles = readdirSync(ui("browser")).filter((name) => name.endsWith(".mjs"));
for (const file of browserFiles.map((name) => `browser/${name}`)) {
  const scripted = scriptedCommandNames(readFileSync(ui(file), "utf8"), file);
  fake.push(...scripted.names);
  problems.push(...scripted.problems);
}
problems.push(
  ...compareCommandNames({
    backend: answer.commands,
    frontend: table.COMMAND_NAMES,
    notYetBuilt: table.NOT_YET_BUILT,
    shell,
    shellPermits: answer.shell,
    fake: [...new Set(fake)],
  }),
);

if (problems.length > 0) {
  console.error("The front end's command names (src/api/commands.ts) do not match the back end's:");
  for (const problem of problems) console.error(`  - ${problem}`);
  process.exit(1);
}
