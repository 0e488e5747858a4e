// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, failure } from "../../test/backend";
import type { FileRead } from "../../types";
import { SaveDesignDialog } from "./SaveDesignDialog";

const read = (over: Partial<FileRead> = {}): FileRead => ({
  text: "old\n",
  binary: false,
  too_large: false,
  protected: false,
  size: 4,
  hash: "h1",
  bom: false,
  ...over,
});

const diff = (is_new: boolean) => ({
  files: [{ path: "p", is_new, diff: "@@\n+x\n", additions: 1, deletions: 0, read_only: false }],
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-14T12:00:00Z"));
  backend.reset();
});
afterEach(() => vi.useRealTimers());

async function settle(ms = 300) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe("saving a design", () => {
  it("previews 300 ms after the last change and saves a new file", async () => {
    backend
      .on("read_file", () => Promise.reject(failure("not_found", "no such file")))
      .on("preview_patch", () => diff(true))
      .on("apply_patch", () => ({ hashes: ["h"] }));
    render(<SaveDesignDialog workspaceId="w" title="Cache plan" content="# Plan" onClose={() => {}} />);
    const field = screen.getByLabelText("File (relative to the workspace)") as HTMLInputElement;
    expect(field.value).toBe("docs/designs/2026-12-14-cache-plan.md");
    expect(screen.getByRole("status").textContent).toBe("Checking docs/designs/2026-12-14-cache-plan.md…");
    await settle(299);
    expect(backend.called("read_file")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "docs/plan.md" } });
    await settle();
    expect(backend.called("read_file")).toEqual([{ workspaceId: "w", path: "docs/plan.md" }]);
    expect(backend.called("preview_patch")[0]).toEqual({
      workspaceId: "w",
      changes: [{ path: "docs/plan.md", expected_hash: null, new_content: "# Plan\n" }],
      createFolders: true,
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    expect(screen.getByText("Saved to docs/plan.md.")).toBeTruthy();
  });

  it.each([
    [read({ protected: true, text: null }), "docs/x.md may contain secrets, so Praxle won't write it."],
    [read({ binary: true, text: null }), "docs/x.md exists and isn't a text file Praxle can replace."],
    [read({ too_large: true, text: null }), "docs/x.md exists and isn't a text file Praxle can replace."],
  ])("refuses %j", async (answer, message) => {
    backend.on("read_file", () => answer);
    render(<SaveDesignDialog workspaceId="w" title="t" content="c" onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText("File (relative to the workspace)"), { target: { value: "docs/x.md" } });
    await settle();
    expect(screen.getByRole("alert").textContent?.trim()).toBe(message);
    expect(backend.called("preview_patch")).toHaveLength(0);
  });

  it("replaces an existing file, and after a conflict says so and previews again", async () => {
    backend
      .on("read_file", () => read())
      .on("preview_patch", () => diff(false))
      .on("apply_patch", () =>
        Promise.reject(failure("conflict", "docs/x.md changed on disk since the patch was made")),
      );
    render(<SaveDesignDialog workspaceId="w" title="t" content={"c\n"} onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText("File (relative to the workspace)"), { target: { value: "docs/x.md" } });
    await settle();
    expect(screen.getByText(/^Replaces/)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Replace file" })));
    expect(backend.called("apply_patch")[0].changes).toEqual([
      { path: "docs/x.md", expected_hash: "h1", new_content: "c\n" },
    ]);
    expect(screen.getByRole("alert").textContent?.trim()).toBe(
      "docs/x.md changed while you were reviewing. Check the preview again before saving.",
    );
    await settle();
    expect(backend.called("preview_patch")).toHaveLength(2);
  });
});
