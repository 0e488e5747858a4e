// @vitest-environment jsdom
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, failure } from "../../test/backend";
import type { DirEntry, Workspace } from "../../types";
import { checkFolder, useFolderGone } from "../../state/folderGone";
import { FileExplorer } from "./FileExplorer";

const entry = (path: string, is_dir = false, isProtected = false): DirEntry => ({
  name: path.split("/").at(-1)!,
  path,
  is_dir,
  protected: isProtected,
});
const workspace = { id: "w", root_path: "/home/ada/shop" } as Workspace;

let folders: Record<string, DirEntry[]>;
beforeEach(() => {
  backend.reset();
  folders = {
    "": [entry("src", true), entry(".env", false, true), entry("README.md")],
    src: [entry("src/deep", true), entry("src/main.rs")],
    "src/deep": [entry("src/deep/x.rs")],
  };
  backend.on("list_dir", ({ path }) => folders[String(path)] ?? Promise.reject(failure("not_found", "no such folder")));
});

async function shown(onOpen = vi.fn()) {
  render(<FileExplorer workspaceId="w" workspace={workspace} onOpen={onOpen} />);
  await act(async () => {});
  return onOpen;
}

const row = (name: string) => screen.getByText(name).closest("[role=treeitem]") as HTMLElement;
const listed = (path: string) => backend.called("list_dir").filter((a) => a.path === path).length;

describe("the file explorer", () => {
  it("notes a protected file and never opens it; other files open", async () => {
    const onOpen = await shown();
    fireEvent.click(row(".env"));
    expect(
      screen.getByText(".env may contain secrets, so Praxle doesn't open it. Use your own editor for it."),
    ).toBeTruthy();
    expect(onOpen).not.toHaveBeenCalled();
    fireEvent.click(row("README.md"));
    expect(onOpen).toHaveBeenCalledWith("README.md");
    expect(screen.queryByText(/may contain secrets, so/)).toBeNull();
    expect(row(".env").getAttribute("title")).toBe("May contain secrets; Praxle won't open it");
  });

  it("reloads only the nearest loaded ancestor of changed paths, and forgets a vanished folder", async () => {
    await shown();
    await act(async () => fireEvent.click(row("src")));
    expect(row("src").getAttribute("aria-expanded")).toBe("true");
    await act(async () =>
      backend.emit({ type: "files_changed", workspace_id: "w", paths: ["src/deep/x.rs", "src/new.rs", "other/y"] }),
    );
    expect([listed(""), listed("src"), listed("src/deep")]).toEqual([2, 2, 0]);
    delete folders.src;
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "w" }));
    expect(row("src").getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByText("main.rs")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("lists nothing once the workspace's folder is gone, and lists it again when it is back", async () => {
    const gone = renderHook(() => useFolderGone("w"));
    await shown();
    await act(async () => fireEvent.click(row("src")));
    const saved = folders;
    folders = {};
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh files" })));
    expect(screen.queryAllByRole("treeitem")).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(gone.result.current).toBe(true);
    folders = saved;
    await act(async () => checkFolder("w"));
    expect(gone.result.current).toBe(false);
    expect(screen.getByText("README.md")).toBeTruthy();
  });

  it("has one tab stop and moves through the tree by keyboard", async () => {
    await shown();
    const stops = () => [...document.querySelectorAll("[role=treeitem][tabindex='0']")].map((e) => e.textContent);
    expect(stops()).toEqual(["src"]);
    row("src").focus();
    await act(async () => fireEvent.keyDown(row("src"), { key: "ArrowRight" }));
    expect(row("src").getAttribute("aria-expanded")).toBe("true");
    fireEvent.keyDown(row("src"), { key: "ArrowRight" });
    expect(document.activeElement).toBe(row("deep"));
    fireEvent.keyDown(row("deep"), { key: "ArrowLeft" });
    expect(document.activeElement).toBe(row("src"));
    fireEvent.keyDown(row("src"), { key: "End" });
    expect(document.activeElement).toBe(row("README.md"));
    expect(stops()).toEqual(["README.md"]);
  });

  it("searches 250 ms after the last keystroke and opens a match at its line", async () => {
    vi.useFakeTimers();
    try {
      backend.on("search_files", () => ({
        matches: [{ path: "src/main.rs", line: 7, text: "fn main()" }],
        truncated: true,
      }));
      const onOpen = await shown();
      const box = screen.getByLabelText("Search files");
      fireEvent.change(box, { target: { value: "ma" } });
      await act(async () => vi.advanceTimersByTimeAsync(200));
      fireEvent.change(box, { target: { value: "main" } });
      await act(async () => vi.advanceTimersByTimeAsync(250));
      expect(backend.called("search_files")).toEqual([{ workspaceId: "w", query: "main" }]);
      expect(screen.getByText("Showing the first matches only.")).toBeTruthy();
      const match = screen.getByText("fn main()").closest("button")!;
      expect(match.getAttribute("title")).toBe("src/main.rs:7\nfn main()");
      fireEvent.click(match);
      expect(onOpen).toHaveBeenCalledWith("src/main.rs", 7);
    } finally {
      vi.useRealTimers();
    }
  });
});
