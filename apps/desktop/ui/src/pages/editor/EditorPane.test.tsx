// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, failure } from "../../test/backend";
import type { FileRead } from "../../types";

// Monaco stands in as a text area; the review's diff editor records what is done to its models.
const order: string[] = [];
vi.mock("./monacoSetup", () => ({ monaco: {} }));
vi.mock("../../state/AppProvider", () => ({ useApp: () => ({ settings: { theme: "light" } }) }));
vi.mock("@monaco-editor/react", () => ({
  default: ({
    value,
    onChange,
    onMount,
  }: {
    value: string;
    onChange: (v: string) => void;
    onMount: (e: unknown, m: unknown) => void;
  }) => {
    const editor = {
      addAction: vi.fn(),
      updateOptions: vi.fn(),
      revealLineInCenter: vi.fn(),
      setPosition: vi.fn(),
      layout: vi.fn(),
      focus: vi.fn(),
      getOption: (option: string) => (option === "font" ? { fontFamily: "monospace", fontSize: 13 } : 18),
      getLayoutInfo: () => ({ contentLeft: 62, lineNumbersLeft: 0, lineNumbersWidth: 36 }),
    };
    return (
      <textarea
        aria-label="editor"
        value={value}
        ref={(node) => {
          if (node && !node.dataset.mounted) {
            node.dataset.mounted = "1";
            onMount(editor, {
              KeyMod: { CtrlCmd: 1 },
              KeyCode: { KeyS: 2 },
              editor: { EditorOption: { fontInfo: "font", lineHeight: "height" } },
            });
          }
        }}
        onChange={(event) => onChange(event.target.value)}
      />
    );
  },
  DiffEditor: ({ onMount }: { onMount: (e: unknown) => void }) => {
    const model = (side: string) => ({ dispose: () => order.push(`dispose ${side}`) });
    const models = { original: model("disk"), modified: model("saved") };
    return (
      <div
        ref={(node) => {
          if (node && !node.dataset.mounted) {
            node.dataset.mounted = "1";
            onMount({ getModel: () => models, setModel: (m: unknown) => order.push(m === null ? "detach" : "attach") });
          }
        }}
      />
    );
  },
}));

const { default: EditorPane } = await import("./EditorPane");
const { dropEarlyRead, readBeforeEditor, takeEarlyRead } = await import("./earlyRead");
const { FirstScreen, rememberGeometry } = await import("./FirstScreen");
const { afterNextPaint } = await import("../../lib/paint");

const file = (text: string, over: Partial<FileRead> = {}): FileRead => ({
  text,
  binary: false,
  too_large: false,
  protected: false,
  size: text.length,
  hash: `hash:${text}`,
  bom: false,
  ...over,
});

let onDisk: FileRead | null;
beforeEach(() => {
  backend.reset();
  order.length = 0;
  onDisk = file("a\r\nb\nc\r\n");
  backend
    .on("read_file", () => (onDisk ? onDisk : Promise.reject(failure("not_found", "gone"))))
    .on("preview_patch", () => ({
      files: [{ path: "x.txt", is_new: false, diff: "", additions: 1, deletions: 1, read_only: false }],
    }));
});

async function open(onDirty = vi.fn()) {
  render(
    <EditorPane
      workspaceId="w"
      path="x.txt"
      revealRequest={1}
      visible
      onDirtyChange={onDirty}
      takeFirstRead={takeEarlyRead}
    />,
  );
  // The code editor starts once the file's first screen is painted; a file it does not edit
  // gets its notice instead.
  await waitFor(() => expect(screen.queryByLabelText("editor") ?? screen.queryByRole("heading")).not.toBeNull());
  return onDirty;
}

const type = (text: string) => fireEvent.change(screen.getByLabelText("editor"), { target: { value: text } });
const press = async (name: string) => act(async () => fireEvent.click(screen.getByRole("button", { name })));

describe("the editor pane", () => {
  it("takes the read started as its tab opened, once, and reads afresh after a closed tab's read was dropped", async () => {
    onDisk = file("read as the tab opened");
    readBeforeEditor("w", "x.txt");
    readBeforeEditor("w", "x.txt");
    onDisk = file("newer");
    await open();
    expect(backend.called("read_file")).toEqual([{ workspaceId: "w", path: "x.txt" }]);
    expect((screen.getByLabelText("editor") as HTMLTextAreaElement).value).toBe("read as the tab opened");

    // A tab closed before its editor came leaves nothing behind for the next open.
    readBeforeEditor("w", "y.txt");
    dropEarlyRead("w", "y.txt");
    render(
      <EditorPane
        workspaceId="w"
        path="y.txt"
        revealRequest={1}
        visible
        onDirtyChange={vi.fn()}
        takeFirstRead={takeEarlyRead}
      />,
    );
    await act(async () => {});
    expect(backend.called("read_file")).toHaveLength(3);
  });

  it("saves only the edited line's text, keeping every ending, after a review that cleans up its models", async () => {
    const onDirty = await open();
    type("a\nb\nc\n");
    expect(onDirty).toHaveBeenLastCalledWith("x.txt", false);
    type("a\nB\nc\n");
    expect(onDirty).toHaveBeenLastCalledWith("x.txt", true);
    await press("Save…");
    expect(screen.getByRole("heading").textContent).toBe("Review changes to x.txt");
    backend.on("apply_patch", () => ({ hashes: ["hash:new"] }));
    await press("Apply changes");
    expect(backend.called("apply_patch")[0].changes).toEqual([
      { path: "x.txt", expected_hash: "hash:a\r\nb\nc\r\n", new_content: "a\r\nB\nc\r\n" },
    ]);
    expect(order).toEqual(["detach", "dispose disk", "dispose saved"]);
    expect(onDirty).toHaveBeenLastCalledWith("x.txt", false);
  });

  it("asks to overwrite a changed file, and a conflict raises the refused bar with nothing written", async () => {
    await open();
    type("mine\n");
    onDisk = file("theirs\n");
    await press("Save…");
    expect(screen.getByRole("heading").textContent).toBe("Overwrite x.txt?");
    expect(document.activeElement?.textContent).toBe("Cancel");
    backend.on("apply_patch", () =>
      Promise.reject(failure("conflict", "x.txt changed on disk since the patch was made")),
    );
    await press("Overwrite the disk version");
    expect(backend.called("apply_patch")[0].changes[0].expected_hash).toBe("hash:theirs\n");
    expect(screen.getByRole("alert").textContent).toContain(
      "This file changed on disk after you opened it, so your save was not applied.",
    );
  });

  it("offers to write a deleted file again", async () => {
    await open();
    type("mine\n");
    onDisk = null;
    await press("Save…");
    expect(screen.getByRole("heading").textContent).toBe("Write again: x.txt");
    expect(backend.called("preview_patch")[0].changes[0].expected_hash).toBeNull();
  });

  it("notices a change on disk while dirty once per disk version, and reloads a clean buffer silently", async () => {
    await open();
    type("mine\n");
    onDisk = file("v2\n");
    await act(async () => backend.emit({ type: "files_changed", workspace_id: "w", paths: ["x.txt"] }));
    expect(screen.getByRole("alert").textContent).toContain("This file changed on disk while you were editing it.");
    await press("Keep editing");
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "w" }));
    expect(screen.queryByRole("alert")).toBeNull();
    onDisk = file("v3\n");
    await act(async () => backend.emit({ type: "git_changed", workspace_id: "w" }));
    expect(screen.getByRole("alert")).toBeTruthy();
    await press("Reload from disk (drop my edits)");
    expect((screen.getByLabelText("editor") as HTMLTextAreaElement).value).toBe("v3\n");
    onDisk = file("v4\n");
    await act(async () => window.dispatchEvent(new Event("focus")));
    expect((screen.getByLabelText("editor") as HTMLTextAreaElement).value).toBe("v4\n");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("takes its own write for what it is: no disk alert from the change event the save causes", async () => {
    await open();
    type("mine\n");
    // As the window does, the write's files_changed reaches the page before the answer.
    // and the read that event starts may be answered before the page renders the save.
    backend.on("apply_patch", (args) => {
      const written = file((args as { changes: Array<{ new_content: string }> }).changes[0].new_content);
      onDisk = written;
      backend.on("read_file", () => new Promise((resolve) => setTimeout(() => resolve(written), 5)));
      backend.emit({ type: "files_changed", workspace_id: "w", paths: ["x.txt"] });
      return { hashes: [written.hash] };
    });
    await press("Save…");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Apply changes" }));
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect(onDisk?.text).toBe("mine\n");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Save…" }).hasAttribute("disabled")).toBe(true);
  });

  it("saves a byte-order-mark toggle alone with byte_order_mark false", async () => {
    onDisk = file("text\n", { bom: true });
    const onDirty = await open();
    await press("Remove BOM");
    expect(onDirty).toHaveBeenLastCalledWith("x.txt", true);
    await press("Save…");
    expect(screen.getByText("The byte order mark is removed from the start of the file.")).toBeTruthy();
    expect(backend.called("preview_patch")[0].changes[0]).toEqual({
      path: "x.txt",
      expected_hash: "hash:text\n",
      new_content: "text\n",
      byte_order_mark: false,
    });
  });

  it.each([
    [file("", { text: null, protected: true }), "Protected file"],
    [file("", { text: null, too_large: true, size: 3 * 1024 * 1024 }), "File too large"],
    [file("", { text: null, binary: true }), "Binary file"],
  ])("shows no editor for %j", async (answer, title) => {
    onDisk = answer;
    await open();
    expect(screen.getByRole("heading").textContent).toBe(title);
    expect(screen.queryByLabelText("editor")).toBeNull();
  });

  it("starts with a read already answered, its lines in its first frame", async () => {
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(40);
    try {
      render(
        <EditorPane
          workspaceId="w"
          path="x.txt"
          revealRequest={1}
          visible
          onDirtyChange={vi.fn()}
          firstScreenKit={{ FirstScreen, afterNextPaint, rememberGeometry }}
          firstAnswer={file("one\ntwo")}
        />,
      );
      expect(document.querySelector(".first-screen-text")?.textContent).toBe("one\ntwo");
      await screen.findByLabelText("editor");
    } finally {
      height.mockRestore();
    }
  });

  it("hands the focus from one first screen to the one that replaces it, and to no later one", () => {
    const holder = { current: null };
    const { rerender } = render(<FirstScreen key="stand-in" text="a" holder={holder} />);
    (document.querySelector(".first-screen") as HTMLElement).focus();
    rerender(<FirstScreen key="editor" text="a" holder={holder} />);
    expect(document.activeElement).toBe(document.querySelector(".first-screen"));
    rerender(<></>);
    return Promise.resolve().then(() => {
      rerender(<FirstScreen key="later" text="a" holder={holder} />);
      expect(document.activeElement).toBe(document.body);
    });
  });

  it("shows the first screen as plain lines until the editor is live, refusing keys visibly", async () => {
    onDisk = file("one\r\ntwo\rthree\nfour\nfive\nsix");
    // Lines are drawn for the height the pane has (two lines and a part of one, so four); the
    // test's document lays nothing out.
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(40);
    try {
      render(
        <EditorPane
          workspaceId="w"
          path="x.txt"
          revealRequest={1}
          visible
          onDirtyChange={vi.fn()}
          firstScreenKit={{ FirstScreen, afterNextPaint, rememberGeometry }}
        />,
      );
      const lines = await screen.findByText((_, node) => node?.textContent === "one\ntwo\nthree\nfour");
      const first = lines.closest(".first-screen") as HTMLElement;
      expect(first.querySelector(".first-screen-text")!.textContent!.split("\n")).toEqual([
        "one",
        "two",
        "three",
        "four",
      ]);
      expect(screen.queryByLabelText("editor")).toBeNull();
      first.focus();
      fireEvent.keyDown(first, { key: "x" });
      expect(screen.getByRole("status").textContent).toBe("Loading editor…");

      // The live editor takes the pane over.
      const editor = await screen.findByLabelText("editor");
      await waitFor(() => expect(document.querySelector(".first-screen")).toBeNull());
      expect((editor as HTMLTextAreaElement).value.split(/\r\n|\r|\n/)).toHaveLength(6);
    } finally {
      height.mockRestore();
    }
  });
});
