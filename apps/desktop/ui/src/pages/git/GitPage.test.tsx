// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import { statusEntry as entry } from "../../test/records";
import type { GitStatus, Workspace } from "../../types";
import { GitPage } from "./GitPage";

const workspace = { id: "w", name: "shop", root_path: "/home/ada/shop", git_enabled: true } as Workspace;

let status: GitStatus;
beforeEach(() => {
  backend.reset();
  status = {
    is_repo: true,
    prefix: "",
    branch: "main",
    upstream: "origin/main",
    ahead: 1,
    behind: 0,
    files: [
      entry("src/new.rs", { orig_path: "src/old.rs", staged: "renamed" }),
      entry("a.txt", { staged: "modified", unstaged: "modified" }),
      entry(".env", { untracked: true, protection: "may contain secrets" }),
      entry("gone.txt", { unstaged: "deleted" }),
    ],
  };
  backend.on("git_status", () => status);
  backend.on("git_branches", () => [
    { name: "main", current: true, upstream: "origin/main" },
    { name: "side", current: false, upstream: null },
  ]);
  backend.on("git_log", () => [
    { hash: "a".repeat(40), short_hash: "aaaaaaa", subject: "First", author: "Ada", date: new Date().toISOString() },
  ]);
  backend.on("git_diff", ({ path, staged }) => `diff of ${String(path)} ${staged ? "staged" : "unstaged"}`);
  backend.on("git_stage", () => null);
  backend.on("git_unstage", () => null);
  backend.on("git_commit", () => ({}));
  backend.on("git_switch_branch", () => null);
});
afterEach(() => vi.restoreAllMocks());

// The browser's event stream is not there in these tests; its resync is called by hand.
const resync = vi.hoisted(() => ({ listeners: new Set<() => void>() }));
vi.mock("../../api", async (original) => ({
  ...(await original<typeof import("../../api")>()),
  onResync: (listener: () => void) => {
    resync.listeners.add(listener);
    return () => resync.listeners.delete(listener);
  },
}));

let opened: unknown = null;
function Workspace() {
  opened = useLocation().state;
  return null;
}

async function shown() {
  const view = render(
    <MemoryRouter initialEntries={["/git"]}>
      <Routes>
        <Route path="/git" element={<GitPage workspace={workspace} />} />
        <Route path="/workspace" element={<Workspace />} />
      </Routes>
    </MemoryRouter>,
  );
  await act(async () => {});
  return view;
}

// Plain queries: role queries are slow enough in jsdom to matter on a loaded machine.
const section = (title: RegExp) => screen.getByText(title, { selector: "h3" }).closest("section") as HTMLElement;
/** The row's own button, which selects the file. */
const rowButton = (scope: HTMLElement, path: string) =>
  within(scope).getByText(path, { selector: ".git-file-path" }).closest("button") as HTMLElement;
const dialog = (title: string) => document.querySelector(`[role=dialog][aria-label="${title}"]`) as HTMLElement;
const rowOf = (list: HTMLElement, path: string) => within(list).getByText(path).closest("li") as HTMLElement;
const diffPane = () => document.querySelector(".git-diff-pane") as HTMLElement;

describe("the Git page", () => {
  it("shows both lists with their letters and badges, the upstream counts and the commits", async () => {
    await shown();
    const staged = section(/^Staged \(2\)$/);
    const changes = section(/^Changes \(3\)$/);
    const letters = (list: HTMLElement) =>
      [...list.querySelectorAll(".git-letter")].map((e) => `${e.textContent}:${e.className.split(" ")[1]}`);
    expect(letters(staged)).toEqual(["R:code-R", "M:code-M"]);
    expect(letters(changes)).toEqual(["M:code-M", "U:code-U", "D:code-D"]);
    const badge = within(rowOf(changes, ".env")).getByText("secrets?");
    expect(badge.getAttribute("title")).toBe("may contain secrets");
    expect(rowButton(staged, "src/new.rs").getAttribute("title")).toBe("src/old.rs → src/new.rs");
    expect(screen.getByText("↑1 ↓0 origin/main")).toBeTruthy();
    expect(screen.getByText("First")).toBeTruthy();
    expect(backend.called("git_log")).toEqual([{ workspaceId: "w", limit: 20 }]);
    expect((screen.getByLabelText("Branch") as HTMLSelectElement).value).toBe("main");
  });

  it("reloads on its own workspace's events, on focus and on resync, never for another workspace", async () => {
    await shown();
    const loads = () => backend.called("git_status").length;
    expect(loads()).toBe(1);
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "other" }));
    await act(async () => backend.emit({ type: "files_changed", workspace_id: "other", paths: ["a.txt"] }));
    expect(loads()).toBe(1);
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "w" }));
    await act(async () => backend.emit({ type: "files_changed", workspace_id: "w", paths: ["a.txt"] }));
    expect(loads()).toBe(3);
    await act(async () => void window.dispatchEvent(new Event("focus")));
    expect(loads()).toBe(4);
    await act(async () => resync.listeners.forEach((listener) => listener()));
    expect(loads()).toBe(5);
  });

  it("moves the shown diff with its file to the other side on Stage and Unstage", async () => {
    await shown();
    fireEvent.click(rowButton(section(/^Staged/), "a.txt"));
    expect(await within(diffPane()).findByText("diff of a.txt staged")).toBeTruthy();
    expect(within(diffPane()).getByText("staged")).toBeTruthy();

    await act(async () => fireEvent.click(screen.getByLabelText("Unstage a.txt")));
    expect(backend.called("git_unstage").at(-1)).toEqual({ workspaceId: "w", paths: ["a.txt"] });
    expect(within(diffPane()).getByText("diff of a.txt unstaged")).toBeTruthy();
    expect(rowOf(section(/^Changes/), "a.txt").classList.contains("selected")).toBe(true);
    expect(rowOf(section(/^Staged/), "a.txt").classList.contains("selected")).toBe(false);

    await act(async () => fireEvent.click(screen.getByLabelText("Stage a.txt")));
    expect(backend.called("git_stage").at(-1)).toEqual({ workspaceId: "w", paths: ["a.txt"], allowProtected: false });
    expect(within(diffPane()).getByText("diff of a.txt staged")).toBeTruthy();
  });

  it("unstages a rename with its source, and all staged files each once", async () => {
    await shown();
    await act(async () => fireEvent.click(screen.getByLabelText("Unstage src/new.rs")));
    expect(backend.called("git_unstage").at(-1)).toEqual({ workspaceId: "w", paths: ["src/new.rs", "src/old.rs"] });
    await act(async () => fireEvent.click(screen.getByText("Unstage all", { selector: "button" })));
    expect(backend.called("git_unstage").at(-1)?.paths).toEqual(["src/new.rs", "src/old.rs", "a.txt"]);
  });

  it("drops a diff that answers after the selection moved on", async () => {
    const slow = deferred<string>();
    backend.on("git_diff", ({ path }) => (path === "gone.txt" ? slow.promise : `diff of ${String(path)}`));
    await shown();
    fireEvent.click(rowButton(section(/^Changes/), "gone.txt"));
    expect(within(diffPane()).getByText("Loading…")).toBeTruthy();
    fireEvent.click(rowButton(section(/^Changes/), ".env"));
    expect(await within(diffPane()).findByText("diff of .env")).toBeTruthy();
    await act(async () => slow.resolve("late diff of gone.txt"));
    expect(within(diffPane()).queryByText("late diff of gone.txt")).toBeNull();
    expect(backend.called("git_diff").at(-1)).toEqual({
      workspaceId: "w",
      path: ".env",
      staged: false,
      untracked: true,
    });
    expect(within(diffPane()).getByText("new file")).toBeTruthy();
    expect(within(diffPane()).getByText("Not opened in Praxle: may contain secrets")).toBeTruthy();
    expect(within(diffPane()).queryByText("Open in editor")).toBeNull();
  });

  it("stages all but the secret file, and stages that one only after asking", async () => {
    await shown();
    expect(
      screen.getByText(
        "Stage all skips the file marked “secrets?”. Add it to .gitignore, or stage it by itself if you really mean to.",
      ),
    ).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Stage all", { selector: "button" })));
    expect(backend.called("git_stage")).toEqual([
      { workspaceId: "w", paths: ["a.txt", "gone.txt"], allowProtected: false },
    ]);

    fireEvent.click(screen.getByLabelText("Stage .env"));
    const asking = dialog("Stage this file?");
    expect(within(asking).getByText(".env")).toBeTruthy();
    fireEvent.click(within(asking).getByText("Cancel"));
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(backend.called("git_stage")).toHaveLength(1);

    fireEvent.click(screen.getByLabelText("Stage .env"));
    await act(async () => fireEvent.click(screen.getByText("Stage anyway", { selector: "button" })));
    expect(backend.called("git_stage").at(-1)).toEqual({ workspaceId: "w", paths: [".env"], allowProtected: true });
  });

  it("commits with Ctrl+Enter, asks first for a secret staged file, and clears the draft", async () => {
    await shown();
    const message = screen.getByLabelText("Commit message") as HTMLTextAreaElement;
    expect(message.placeholder).toBe("Commit message (Ctrl+Enter to commit)");
    const commit = screen.getByText("Commit 2 files", { selector: "button" }) as HTMLButtonElement;
    expect(commit.disabled).toBe(true);
    fireEvent.keyDown(message, { key: "Enter", ctrlKey: true });
    fireEvent.change(message, { target: { value: "   " } });
    fireEvent.keyDown(message, { key: "Enter", ctrlKey: true });
    expect(backend.called("git_commit")).toEqual([]);

    fireEvent.change(message, { target: { value: "Move the module" } });
    await act(async () => fireEvent.keyDown(message, { key: "Enter", ctrlKey: true }));
    expect(backend.called("git_commit")).toEqual([
      { workspaceId: "w", message: "Move the module", allowProtected: false },
    ]);
    expect(message.value).toBe("");

    status = { ...status, files: [entry("deploy.pem", { staged: "added", protection: "may contain secrets" })] };
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "w" }));
    fireEvent.change(message, { target: { value: "Add the key" } });
    fireEvent.click(screen.getByText("Commit 1 file", { selector: "button" }));
    await act(async () => fireEvent.click(within(dialog("Commit this file?")).getByText("Commit anyway")));
    expect(backend.called("git_commit").at(-1)).toEqual({
      workspaceId: "w",
      message: "Add the key",
      allowProtected: true,
    });
  });

  it("creates and switches branches, showing Git's refusal in plain words and the LFS notice", async () => {
    await shown();
    const name = screen.getByLabelText("New branch name") as HTMLInputElement;
    const create = screen.getByText("Create branch", { selector: "button" }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    backend.on("git_switch_branch", () =>
      Promise.reject(failure("git", "fatal: a branch named 'side' already exists")),
    );
    fireEvent.change(name, { target: { value: " side " } });
    await act(async () => fireEvent.click(create));
    expect(backend.called("git_switch_branch")).toEqual([{ workspaceId: "w", name: "side", create: true }]);
    expect(document.querySelector("[role=alert]")!.textContent).toBe("A branch named side already exists.");
    expect(name.value).toBe(" side ");

    backend.on("git_switch_branch", () => "lfs.example");
    await act(async () => fireEvent.change(screen.getByLabelText("Branch"), { target: { value: "side" } }));
    expect(backend.called("git_switch_branch").at(-1)).toEqual({ workspaceId: "w", name: "side", create: false });
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(
      screen.getByText(
        "Switched to side. Its Git LFS files were left as pointers: they would download from lfs.example, not from the origin. Run `git lfs pull` in a terminal if you trust it.",
      ),
    ).toBeTruthy();
  });

  it("shows one pane below 700 px, with Back to the lists, and opens workspace files in the editor", async () => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 699 } as DOMRect);
    status = {
      ...status,
      prefix: "app/",
      files: [entry("app/src/a.rs", { unstaged: "modified" }), entry("docs/x.md", { unstaged: "modified" })],
    };
    await shown();
    expect(diffPane()).toBeNull();
    fireEvent.click(rowButton(document.body, "docs/x.md"));
    expect(screen.queryByText(/^Changes/, { selector: "h3" })).toBeNull();
    expect(within(diffPane()).queryByText("Open in editor")).toBeNull();
    fireEvent.click(screen.getByText("Back", { selector: "button" }));
    fireEvent.click(rowButton(document.body, "app/src/a.rs"));
    fireEvent.click(screen.getByText("Open in editor", { selector: "button" }));
    expect(opened).toEqual({ open: "src/a.rs" });
  });

  it("says when the folder is not a repository, and when the repository cannot be read", async () => {
    status = { ...status, is_repo: false, files: [] };
    const view = await shown();
    expect(screen.getByText("shop is not inside a Git repository.")).toBeTruthy();
    expect(backend.called("git_branches")).toEqual([]);
    view.unmount();

    backend.on("git_status", () => Promise.reject(failure("git", "Git is not installed or not on PATH")));
    await shown();
    expect(document.querySelector("[role=alert]")!.textContent).toBe(
      "Could not read the repository: Git is not installed or not on PATH Retry",
    );
    expect((screen.getByLabelText("Branch") as HTMLSelectElement).options[0].textContent).toBe("Unknown");
  });
});
