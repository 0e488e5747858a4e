import { describe, expect, it } from "vitest";
import { compareCommandNames, scriptedCommandNames } from "./command-names.mjs";

const agreeing = {
  backend: ["app_info", "list_workspaces"],
  frontend: ["app_info", "list_workspaces", "git_status"],
  notYetBuilt: ["git_status"],
  shell: ["plugin:opener|open_url"],
  shellPermits: { "plugin:opener|open_url": true },
  fake: ["app_info", "git_status"],
};

describe("command names", () => {
  it.each([
    ["tables that agree", {}, []],
    [
      "a front-end name the back end lacks",
      { frontend: [...agreeing.frontend, "git_blame"] },
      [
        '"git_blame" is in the front end\'s command table, but the back end has no such command; list it in NOT_YET_BUILT until the back end has it',
      ],
    ],
    [
      "a not-yet-built name the back end has now",
      { backend: [...agreeing.backend, "git_status"] },
      ['"git_status" is in NOT_YET_BUILT, but the back end has it now; take it off the list'],
    ],
    [
      "a not-yet-built name outside the front end's table",
      { notYetBuilt: ["git_status", "git_blame"] },
      ['"git_blame" is in NOT_YET_BUILT, but not in the front end\'s command table'],
    ],
    [
      "a back-end name the front end lacks",
      { backend: [...agreeing.backend, "list_skills"] },
      ['the back end has "list_skills", which the front end\'s command table lacks'],
    ],
    [
      "the fake answering a name neither built nor listed",
      { fake: ["app_info", "e2e_echo"] },
      ['the browser-mode fake answers "e2e_echo", which the back end does not have and NOT_YET_BUILT does not list'],
    ],
    [
      "a shell command the shell does not permit",
      { shellPermits: { "plugin:opener|open_url": false } },
      ['the window\'s shell does not permit "plugin:opener|open_url", which the front end calls'],
    ],
    [
      "a shell command that is a back-end name",
      { shell: ["app_info"], shellPermits: { app_info: true } },
      ['"app_info" is listed as a shell command, but it is a back-end command name'],
    ],
  ])("finds %s", (_what, change, problems) => {
    expect(compareCommandNames({ ...agreeing, ...change })).toEqual(problems);
  });

  it("reads the names the fake is scripted with, and refuses names it cannot read", () => {
    const source = [
      'this.on("app_info", () => info);',
      "fake.on('open_workspace_path', ({ path }) => path);",
      'page.on("pageerror", () => {});',
      "fake.on(name, () => null);",
    ].join("\n");
    expect(scriptedCommandNames(source, "pages.test.mjs")).toEqual({
      names: ["app_info", "open_workspace_path"],
      problems: [
        "pages.test.mjs:4 scripts the fake with a command name that is not written out (name); write the name as a string so that the build can check it",
      ],
    });
  });
});
