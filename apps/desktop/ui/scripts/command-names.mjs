// The rules between the front end's command names, the names the browser-mode fake answers and
// the back end's own command table. Each broken rule gives one message naming the command.

const quoted = (name) => `"${name}"`;

/**
 * Compares the names; returns the problems found, each a sentence, in a stable order.
 *
 * - backend: the names in the back end's command table
 * - frontend: the names in the front end's command table
 * - notYetBuilt: front-end names the back end does not have yet
 * - shell: the shell commands the front end calls; shellPermits: name → whether the shell permits it
 * - fake: the names the browser-mode fake answers
 */
export function compareCommandNames({ backend, frontend, notYetBuilt, shell, shellPermits, fake }) {
  const back = new Set(backend);
  const front = new Set(frontend);
  const pending = new Set(notYetBuilt);
  const problems = [];

  for (const name of frontend) {
    if (!back.has(name) && !pending.has(name)) {
      problems.push(
        `${quoted(name)} is in the front end's command table, but the back end has no such command; ` +
          "list it in NOT_YET_BUILT until the back end has it",
      );
    }
  }
  for (const name of notYetBuilt) {
    if (back.has(name)) {
      problems.push(`${quoted(name)} is in NOT_YET_BUILT, but the back end has it now; take it off the list`);
    } else if (!front.has(name)) {
      problems.push(`${quoted(name)} is in NOT_YET_BUILT, but not in the front end's command table`);
    }
  }
  for (const name of backend) {
    if (!front.has(name)) {
      problems.push(`the back end has ${quoted(name)}, which the front end's command table lacks`);
    }
  }
  for (const name of fake) {
    if (!back.has(name) && !pending.has(name)) {
      problems.push(
        `the browser-mode fake answers ${quoted(name)}, which the back end does not have ` +
          "and NOT_YET_BUILT does not list",
      );
    }
  }
  for (const name of shell) {
    if (back.has(name) || front.has(name)) {
      problems.push(`${quoted(name)} is listed as a shell command, but it is a back-end command name`);
    }
    if (shellPermits[name] !== true) {
      problems.push(`the window's shell does not permit ${quoted(name)}, which the front end calls`);
    }
  }
  return problems;
}

// A scripted answer: `this.on("name", …)` in the fake or `fake.on("name", …)` in its tests.
const SCRIPTED = /\b(?:this|fake)\.on\(\s*([^,)]*)/g;
const LITERAL = /^(["'`])([^"'`\\$]+)\1$/;

/**
 * The command names a source file scripts the fake to answer. A name that is not written out as
 * a string cannot be checked, so it is a problem of its own.
 */
export function scriptedCommandNames(source, file) {
  const names = [];
  const problems = [];
  for (const match of source.matchAll(SCRIPTED)) {
    const argument = match[1].trim();
    const literal = LITERAL.exec(argument);
    if (literal) {
      names.push(literal[2]);
    } else {
      const line = source.slice(0, match.index).split("\n").length;
      problems.push(
        `${file}:${line} scripts the fake with a command name that is not written out (${argument}); ` +
          "write the name as a string so that the build can check it",
      );
    }
  }
  return { names, problems };
}
