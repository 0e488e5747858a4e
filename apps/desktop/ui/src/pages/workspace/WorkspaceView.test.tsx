// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, useNavigate } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../test/backend";
import type { Workspace } from "../../types";
import { KEY_EXPLORER_HIDDEN, WorkspaceView } from "./WorkspaceView";

vi.mock("../chat/ChatPage", () => ({ ChatPage: () => <div>chat</div> }));
vi.mock("./FileExplorer", () => ({
  FileExplorer: ({ onOpen }: { onOpen: (path: string) => void }) => (
    <button type="button" onClick={() => onOpen("src/a.rs")}>
      open a.rs
    </button>
  ),
}));
// The editor's chunk loads when the first test lets it.
const editorChunk = vi.hoisted(() => {
  let release = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  return { gate, release: () => release() };
});
vi.mock("../editor/EditorPane", async () => {
  await editorChunk.gate;
  return { default: EditorMock };
});
const EditorMock = vi.hoisted(
  () =>
    ({
      path,
      line,
      onDirtyChange,
    }: {
      path: string;
      line?: number;
      onDirtyChange: (p: string, d: boolean) => void;
    }) => (
      <button type="button" onClick={() => onDirtyChange(path, true)}>
        edit {path} at {String(line)}
      </button>
    ),
);
vi.mock("../../components/confirm", () => ({ askConfirm: vi.fn(async () => false) }));

const workspace = (id: string) => ({ id, name: id, root_path: `/${id}` }) as Workspace;

let go: (state: unknown) => void = () => {};
function Navigator() {
  const navigate = useNavigate();
  go = (state) => navigate("/workspace", { state });
  return null;
}

function shown(selected = true) {
  return render(
    <MemoryRouter initialEntries={["/workspace"]}>
      <Navigator />
      <WorkspaceView workspace={workspace("w")} selected={selected} gone={null} />
    </MemoryRouter>,
  );
}

const ctrlB = (extra: object = {}) => fireEvent.keyDown(window, { key: "b", ctrlKey: true, ...extra });

beforeEach(() => window.localStorage.clear());

describe("the workspace view", () => {
  // First: the editor's chunk has not loaded before it.
  it("shows a file's first lines while the editor's code loads, and a later pane at once", async () => {
    backend.on("read_file", () => ({
      text: "fn main() {}\nlet x = 1;\n",
      binary: false,
      too_large: false,
      protected: false,
      size: 23,
      hash: "h",
      bom: false,
    }));
    const { unmount } = shown();
    // The document lays nothing out: give the stand-in two lines of height.
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(36);
    try {
      act(() => fireEvent.click(screen.getByRole("button", { name: "open a.rs" })));
      expect(screen.getByText("Loading editor…")).toBeTruthy();
      const lines = await screen.findByText((_, node) => node?.classList.contains("first-screen-text") ?? false);
      await waitFor(() => expect(lines.textContent).toBe("fn main() {}\nlet x = 1;\n"));
    } finally {
      height.mockRestore();
    }
    await act(async () => editorChunk.release());
    expect(await screen.findByRole("button", { name: "edit src/a.rs at undefined" })).toBeTruthy();
    expect(document.querySelector(".first-screen")).toBeNull();

    // Once the editor's code is in, a pane opened afterwards has no stand-in.
    unmount();
    shown();
    act(() => fireEvent.click(screen.getByRole("button", { name: "open a.rs" })));
    expect(screen.queryByText("Loading editor…")).toBeNull();
    expect(screen.getByRole("button", { name: "edit src/a.rs at undefined" })).toBeTruthy();
  });
  it("toggles the explorer with Ctrl+B and remembers it, but not with Shift or Alt", () => {
    const { container } = shown();
    const explorer = () => container.querySelector(".ide-explorer")!;
    ctrlB({ shiftKey: true });
    ctrlB({ altKey: true });
    expect(explorer().classList.contains("hidden")).toBe(false);
    ctrlB();
    expect(explorer().classList.contains("hidden")).toBe(true);
    expect(window.localStorage.getItem(KEY_EXPLORER_HIDDEN)).toBe("1");
    fireEvent.keyDown(window, { key: "B", ctrlKey: true });
    expect(window.localStorage.getItem(KEY_EXPLORER_HIDDEN)).toBeNull();
  });

  it("leaves Ctrl+B alone while another workspace is selected", () => {
    const { container } = shown(false);
    ctrlB();
    expect(container.querySelector(".ide-explorer")!.classList.contains("hidden")).toBe(false);
  });

  it("opens a file asked for by navigation once, and asks before closing a dirty tab", async () => {
    shown();
    await act(async () => go({ open: "src/lib.rs", line: 42 }));
    expect(await screen.findByText("edit src/lib.rs at 42")).toBeTruthy();
    fireEvent.click(screen.getByText("open a.rs"));
    expect(await screen.findByText("edit src/a.rs at undefined")).toBeTruthy();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Chat", "lib.rs", "a.rs"]);
    fireEvent.click(screen.getByText("edit src/a.rs at undefined"));
    expect(screen.getByTitle("Unsaved changes")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close src/a.rs" })));
    expect(screen.getAllByRole("tab")).toHaveLength(3);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close src/lib.rs" })));
    expect(screen.getAllByRole("tab")).toHaveLength(2);
    expect(screen.getByRole("tab", { name: "a.rs (unsaved)" })).toBeTruthy();
  });
});
