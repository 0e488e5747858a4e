import { describe, expect, it } from "vitest";
import { statusEntry as entry } from "../../test/records";
import type { StatusEntry } from "../../types";
import {
  changeLetter,
  commitButtonText,
  fileLists,
  gitErrorText,
  lfsPointerNotice,
  secretConfirmTexts,
  stageAllHint,
  unstagePaths,
  workspacePath,
} from "./gitRules";

describe("the Git page's rules", () => {
  it("letters a row from its own side; conflicts beat untracked, untracked beats the kind", () => {
    const cases: Array<[Partial<StatusEntry>, "staged" | "changes", string, string]> = [
      [{ conflicted: true, untracked: true, unstaged: "added" }, "changes", "!", "danger"],
      [{ untracked: true, unstaged: "deleted" }, "changes", "U", "success"],
      [{ staged: "added", unstaged: "deleted" }, "staged", "A", "success"],
      [{ staged: "added", unstaged: "deleted" }, "changes", "D", "danger"],
      [{ staged: "renamed" }, "staged", "R", "warning"],
      [{ staged: "copied" }, "staged", "C", "warning"],
      [{ unstaged: "type_changed" }, "changes", "T", "warning"],
      [{ unstaged: "modified" }, "changes", "M", "warning"],
      [{}, "staged", "M", "warning"],
    ];
    for (const [over, side, letter, tone] of cases) {
      expect(changeLetter(entry("f", over), side), JSON.stringify(over)).toEqual({ letter, tone });
    }
  });

  it("derives the lists; a partly staged file is in both, protected changes stay out of the plain ones", () => {
    const files = [
      entry("both", { staged: "modified", unstaged: "modified" }),
      entry(".env", { staged: "added", protection: "may contain secrets" }),
      entry("new", { untracked: true }),
      entry("key.pem", { untracked: true, protection: "may contain secrets" }),
      entry("fight", { conflicted: true }),
    ];
    const lists = fileLists(files);
    const names = (list: StatusEntry[]) => list.map((e) => e.path);
    expect(names(lists.staged)).toEqual(["both", ".env"]);
    expect(names(lists.changes)).toEqual(["both", "new", "key.pem", "fight"]);
    expect(names(lists.protectedStaged)).toEqual([".env"]);
    expect(names(lists.protectedChanges)).toEqual(["key.pem"]);
    expect(names(lists.plainChanges)).toEqual(["both", "new", "fight"]);
  });

  it("unstages a rename's source too, each path once", () => {
    expect(
      unstagePaths([
        entry("new.rs", { orig_path: "old.rs" }),
        entry("copy.rs", { orig_path: "old.rs" }),
        entry("a.txt"),
        entry("a.txt"),
      ]),
    ).toEqual(["new.rs", "old.rs", "copy.rs", "a.txt"]);
  });

  it("cleans Git's error texts", () => {
    const cases: Array<[unknown, string]> = [
      [{ code: "git", message: "fatal: a branch named 'x' already exists" }, "A branch named x already exists."],
      [{ code: "git", message: "fatal: a branch named 'it's' already exists" }, "A branch named it's already exists."],
      [{ code: "git", message: "error: pathspec 'a' did not match" }, "pathspec 'a' did not match"],
      [{ code: "git", message: "hint: error: kept" }, "hint: error: kept"],
      [
        { code: "busy", message: "a chat or task is changing this workspace" },
        "a chat or task is changing this workspace",
      ],
      ["Command git_status not found", "Command git_status not found"],
    ];
    for (const [error, text] of cases) expect(gitErrorText(error)).toBe(text);
  });

  it("words buttons, hints and notices", () => {
    expect([0, 1, 2].map(commitButtonText)).toEqual(["Commit", "Commit 1 file", "Commit 2 files"]);
    expect(stageAllHint(0)).toBeNull();
    expect(stageAllHint(1)).toBe(
      "Stage all skips the file marked “secrets?”. Add it to .gitignore, or stage it by itself if you really mean to.",
    );
    expect(stageAllHint(3)).toBe(
      "Stage all skips the 3 files marked “secrets?”. Add them to .gitignore, or stage them one by one if you really mean to.",
    );
    expect(lfsPointerNotice("lfs.example", "the origin")).toBe(
      "Its Git LFS files were left as pointers: they would download from lfs.example, not from the origin. Run `git lfs pull` in a terminal if you trust it.",
    );
    expect(secretConfirmTexts("stage", 1).title).toBe("Stage this file?");
    expect(secretConfirmTexts("commit", 1)).toMatchObject({ title: "Commit this file?", confirm: "Commit anyway" });
    expect(secretConfirmTexts("commit", 2)).toEqual({
      title: "Commit these files?",
      text: "These files look like they may hold secrets. Once committed and pushed, anyone who can read the repository can read them.",
      confirm: "Commit anyway",
    });
    expect([workspacePath("app/src/a.rs", "app/"), workspacePath("docs/x.md", "app/"), workspacePath("a", "")]).toEqual(
      ["src/a.rs", null, "a"],
    );
  });
});
