// One workspace file in the code editor. Saving shows the change against the version on disk now
// and applies it against that version's hash, so a change made on disk meanwhile is refused and
// never overwritten; the file's own line endings are kept.
import Editor, { DiffEditor, type OnMount } from "@monaco-editor/react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, errorText, isCommandError, useAppEvents } from "../../api";
import { Modal } from "../../components/Modal";
import { shortcutModifier } from "../../lib/platform";
import { useApp } from "../../state/AppProvider";
import type { FileDiff, FileRead } from "../../types";
import { guardFindWidgets } from "./findWidget";
import type { FirstScreenKit } from "./FirstScreen";
import { restoreLineEndings } from "./lineEndings";
import type { monaco } from "./monacoSetup";
import "./monacoSetup";

type DiskAlert = "noticed" | "deleted" | "refused" | null;
const DELETED = "deleted";

interface Review {
  preview: FileDiff | null;
  diskText: string;
  diskHash: string | null;
  changed: boolean;
}

export function modelAddress(scheme: string, workspaceId: string, path: string): string {
  return `${scheme}://${encodeURIComponent(workspaceId)}/${path.split("/").map(encodeURIComponent).join("/")}`;
}

export interface EditorPaneProps {
  workspaceId: string;
  path: string;
  line?: number;
  revealRequest: number;
  visible: boolean;
  onDirtyChange: (path: string, dirty: boolean) => void;
  /** The read started as the file's tab opened, taken once; null when there is none. Handed in
   *  rather than imported, so that the editor's chunk shares no module with the workspace view's. */
  takeFirstRead?: (workspaceId: string, path: string) => Promise<FileRead> | null;
  /** The plain first screen shown until the code editor is live; handed in like the read. */
  firstScreenKit?: FirstScreenKit;
  /** That read's answer when it is already in: the pane starts with it rather than empty for a
   *  frame, where the workspace view's stand-in showed the file. */
  firstAnswer?: FileRead | null;
}

function useDarkTheme(): boolean {
  const { settings } = useApp();
  const theme = settings?.theme ?? "system";
  const query = useMemo(
    () => (typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null),
    [],
  );
  const [systemDark, setSystemDark] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const changed = () => setSystemDark(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, [query]);
  return theme === "dark" || (theme === "system" && systemDark);
}

function SaveReview({
  path,
  review,
  saveText,
  keepBom,
  hasBom,
  working,
  theme,
  onCancel,
  onApply,
  reviewEditor,
}: {
  reviewEditor: { current: monaco.editor.IStandaloneDiffEditor | null };
  path: string;
  review: Review;
  saveText: string;
  keepBom: boolean;
  hasBom: boolean;
  working: boolean;
  theme: string;
  onCancel: () => void;
  onApply: () => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const exists = review.diskHash !== null;
  const title = !review.changed ? `Review changes to ${path}` : exists ? `Overwrite ${path}?` : `Write again: ${path}`;
  const file = review.preview;
  return (
    <Modal
      label={`Review changes to ${path}`}
      className="save-review"
      onClose={working ? undefined : onCancel}
      initialFocus={review.changed ? cancel : primary}
    >
      <header className="review-head">
        <h2>{title}</h2>
        <span className="additions">+{file?.additions ?? 0}</span>{" "}
        <span className="deletions">−{file?.deletions ?? 0}</span>
      </header>
      {review.changed && exists && (
        <p className="warning-text">
          This file changed on disk since you opened it. The left side is the version on disk now: applying replaces it
          with your text, and any change there that isn't in your text is lost.
        </p>
      )}
      {review.changed && !exists && (
        <p className="warning-text">
          This file was deleted from disk since you opened it. Applying writes it again with your text.
        </p>
      )}
      {file?.read_only && (
        <p className="warning-text">
          This file is read-only, so applying is refused. Make it writable first, then apply.
        </p>
      )}
      {hasBom && !keepBom && <p className="hint">The byte order mark is removed from the start of the file.</p>}
      <div className="review-diff">
        <DiffEditor
          original={review.diskText}
          modified={saveText}
          originalModelPath={modelAddress("praxle-review-original", "review", path)}
          modifiedModelPath={modelAddress("praxle-review-modified", "review", path)}
          keepCurrentOriginalModel
          keepCurrentModifiedModel
          theme={theme}
          options={{ readOnly: true, minimap: { enabled: false }, automaticLayout: true, renderSideBySide: true }}
          onMount={(editor) => {
            reviewEditor.current = editor;
          }}
        />
      </div>
      <footer className="modal-footer">
        <button type="button" ref={cancel} disabled={working} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" ref={primary} className="primary" disabled={working} onClick={onApply}>
          {!review.changed ? "Apply changes" : exists ? "Overwrite the disk version" : "Write it again"}
        </button>
      </footer>
    </Modal>
  );
}

/** Detaches the review's two models from the diff view, then disposes the disk side and the saved side. */
export function disposeReviewModels(editor: monaco.editor.IStandaloneDiffEditor | null): void {
  if (!editor) return;
  const models = editor.getModel();
  editor.setModel(null);
  models?.original.dispose();
  models?.modified.dispose();
}

export default function EditorPane({
  workspaceId,
  path,
  line,
  revealRequest,
  visible,
  onDirtyChange,
  takeFirstRead,
  firstScreenKit,
  firstAnswer = null,
}: EditorPaneProps) {
  const [file, setFile] = useState<FileRead | null>(firstAnswer);
  const [openError, setOpenError] = useState<string | null>(null);
  const [baseText, setBaseText] = useState(firstAnswer?.text ?? "");
  const [editorText, setEditorText] = useState(firstAnswer?.text ?? "");
  const [baseHash, setBaseHash] = useState<string | null>(firstAnswer?.hash ?? null);
  const [hasBom, setHasBom] = useState(firstAnswer?.bom ?? false);
  const [keepBom, setKeepBom] = useState(firstAnswer?.bom ?? false);
  const [review, setReview] = useState<Review | null>(null);
  const [toolbarError, setToolbarError] = useState<string | null>(null);
  const [diskAlert, setDiskAlert] = useState<DiskAlert>(null);
  const lastDiskHash = useRef<string | null>(null);
  const dismissedDiskHash = useRef<string | null>(null);
  const [working, setWorking] = useState(false);
  const workingNow = useRef(false);
  const readCount = useRef(0);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  // The review's diff editor, so that closing the review can take its models down in order.
  const reviewEditor = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);
  // Until the code editor has drawn its first frame, the file's first screen stands in as plain
  // lines over it; the editor itself starts once those lines are painted.
  const [editorStarted, setEditorStarted] = useState(false);
  const [editorLive, setEditorLive] = useState(false);
  const firstScreen = useRef<HTMLDivElement | null>(null);
  const dark = useDarkTheme();
  const theme = dark ? "vs-dark" : "vs";

  const saveText = useMemo(() => restoreLineEndings(baseText, editorText), [baseText, editorText]);
  const dirty = file !== null && file.text !== null && (saveText !== baseText || keepBom !== hasBom);
  const now = useRef({ dirty, baseHash, file, diskAlert });
  now.current = { dirty, baseHash, file, diskAlert };

  useEffect(() => onDirtyChange(path, dirty), [path, dirty, onDirtyChange]);
  useEffect(() => () => onDirtyChange(path, false), [path, onDirtyChange]);

  const take = useCallback((read: FileRead) => {
    const text = read.text ?? "";
    setFile(read);
    setOpenError(null);
    setBaseText(text);
    setEditorText(text);
    setBaseHash(read.hash);
    setHasBom(read.bom);
    setKeepBom(read.bom);
  }, []);

  const load = useCallback(
    (quiet = false) => {
      if (!quiet) setOpenError(null);
      setDiskAlert(null);
      setToolbarError(null);
      const ticket = ++readCount.current;
      // The first read may have started as the tab opened.
      (takeFirstRead?.(workspaceId, path) ?? api.readFile(workspaceId, path)).then(
        (read) => {
          if (ticket === readCount.current) take(read);
        },
        (failure) => {
          if (ticket === readCount.current) setOpenError(errorText(failure));
        },
      );
    },
    [workspaceId, path, take, takeFirstRead],
  );

  useEffect(() => load(), [load]);

  const hasText = file !== null && file.text !== null && !file.protected && !file.too_large && !file.binary;
  useEffect(() => {
    if (!hasText || editorStarted) return;
    if (!firstScreenKit) {
      setEditorStarted(true);
      return;
    }
    return firstScreenKit.afterNextPaint(() => setEditorStarted(true));
  }, [hasText, editorStarted, firstScreenKit]);

  const watch = useCallback(() => {
    if (!now.current.file) {
      load(true);
      return;
    }
    const ticket = ++readCount.current;
    api.readFile(workspaceId, path).then(
      (read) => {
        if (ticket !== readCount.current) return;
        if (dismissedDiskHash.current === DELETED) dismissedDiskHash.current = null;
        setDiskAlert((alert) => (alert === "deleted" ? null : alert));
        if (read.hash === now.current.baseHash || workingNow.current) return;
        if (now.current.dirty) {
          if (read.hash === dismissedDiskHash.current) return;
          lastDiskHash.current = read.hash;
          setDiskAlert((alert) => alert ?? "noticed");
        } else {
          setDiskAlert(null);
          setToolbarError(null);
          take(read);
        }
      },
      (failure) => {
        if (ticket !== readCount.current) return;
        if (!(isCommandError(failure) && failure.code === "not_found")) return;
        if (workingNow.current || dismissedDiskHash.current === DELETED) return;
        lastDiskHash.current = DELETED;
        setDiskAlert((alert) => (alert === "refused" ? alert : "deleted"));
      },
    );
  }, [workspaceId, path, load, take]);

  useAppEvents((event) => {
    if (event.type === "files_changed" && event.workspace_id === workspaceId && event.paths.includes(path)) watch();
    else if (event.type === "git_changed" && event.workspace_id === workspaceId) watch();
  });
  useEffect(() => {
    window.addEventListener("focus", watch);
    return () => window.removeEventListener("focus", watch);
  }, [watch]);

  const setWorkingBoth = (on: boolean) => {
    workingNow.current = on;
    setWorking(on);
  };

  const change = (expectedHash: string | null) => ({
    path,
    expected_hash: expectedHash,
    new_content: saveText,
    ...(keepBom !== hasBom ? { byte_order_mark: keepBom } : {}),
  });

  const startSave = async () => {
    if (!now.current.dirty || workingNow.current) return;
    setWorkingBoth(true);
    setToolbarError(null);
    try {
      let read: FileRead | null = null;
      try {
        read = await api.readFile(workspaceId, path);
      } catch (failure) {
        if (!(isCommandError(failure) && failure.code === "not_found")) throw failure;
      }
      const diskHash = read ? read.hash : null;
      const answer = await api.previewPatch(workspaceId, [change(diskHash)], false);
      setReview({
        preview: answer.files[0] ?? null,
        diskText: read?.text ?? "",
        diskHash,
        changed: diskHash !== baseHash,
      });
    } catch (failure) {
      setToolbarError(errorText(failure));
    } finally {
      setWorkingBoth(false);
    }
  };
  const saveRef = useRef(startSave);
  saveRef.current = startSave;

  const closeReview = () => {
    disposeReviewModels(reviewEditor.current);
    reviewEditor.current = null;
    setReview(null);
  };

  const apply = async () => {
    if (!review) return;
    setWorkingBoth(true);
    setToolbarError(null);
    // A read under way saw the disk before this write.
    readCount.current++;
    try {
      const answer = await api.applyPatch(workspaceId, [change(review.diskHash)], false);
      const written = answer.hashes[0] ?? null;
      // The write's own files_changed comes before this answer, and the read it starts may be
      // answered before the next render: it must already find the hash this save wrote.
      now.current = { ...now.current, baseHash: written };
      setBaseHash(written);
      setBaseText(saveText);
      setHasBom(keepBom);
      closeReview();
      setDiskAlert(null);
    } catch (failure) {
      closeReview();
      if (isCommandError(failure) && failure.code === "conflict") setDiskAlert("refused");
      else setToolbarError(errorText(failure));
    } finally {
      setWorkingBoth(false);
    }
  };

  const reveal = useCallback(() => {
    const editor = editorRef.current;
    if (!editor || !line) return;
    editor.revealLineInCenter(line);
    editor.setPosition({ lineNumber: line, column: 1 });
  }, [line]);
  useEffect(() => reveal(), [reveal, revealRequest]);
  useEffect(() => {
    if (visible) editorRef.current?.layout();
  }, [visible]);

  const onMount: OnMount = (editor, api) => {
    editorRef.current = editor;
    guardFindWidgets();
    editor.addAction({
      id: "praxle.save",
      label: "Save",
      keybindings: [api.KeyMod.CtrlCmd | api.KeyCode.KeyS],
      run: () => void saveRef.current(),
    });
    try {
      editor.updateOptions({ hover: { enabled: "on" } });
    } catch (failure) {
      console.error("Could not set up the editor's hovers", failure);
    }
    reveal();
    const font = editor.getOption(api.editor.EditorOption.fontInfo);
    const layout = editor.getLayoutInfo();
    firstScreenKit?.rememberGeometry({
      lineHeight: editor.getOption(api.editor.EditorOption.lineHeight),
      contentLeft: layout.contentLeft,
      numbersRight: layout.lineNumbersLeft + layout.lineNumbersWidth,
      fontFamily: font.fontFamily,
      fontSize: font.fontSize,
    });
    // The editor draws its lines in the next frame, before this callback runs in it.
    requestAnimationFrame(() => {
      if (firstScreen.current && firstScreen.current === document.activeElement) editor.focus();
      setEditorLive(true);
    });
  };

  const modifier = shortcutModifier();
  let body;
  if (openError !== null) {
    body = (
      <div className="editor-notice">
        <h3>Could not open this file</h3>
        <p>{openError}</p>
      </div>
    );
  } else if (!file) {
    body = null;
  } else if (file.protected) {
    body = (
      <div className="editor-notice">
        <h3>Protected file</h3>
        <p>
          This file may contain secrets (for example API keys), so Praxle does not open it. Use your own editor for it.
        </p>
      </div>
    );
  } else if (file.too_large) {
    body = (
      <div className="editor-notice">
        <h3>File too large</h3>
        <p>{(file.size / 1024 / 1024).toFixed(1)} MB is more than the editor opens.</p>
      </div>
    );
  } else if (file.binary || file.text === null) {
    body = (
      <div className="editor-notice">
        <h3>Binary file</h3>
        <p>This file is not text, so it can't be edited here.</p>
      </div>
    );
  } else {
    body = (
      <div className={`editor-host${dark ? " dark" : ""}`}>
        {editorStarted && (
          <Editor
            path={modelAddress("praxle", workspaceId, path)}
            value={editorText}
            theme={theme}
            onChange={(value) => setEditorText(value ?? "")}
            onMount={onMount}
            options={{ minimap: { enabled: false }, fontSize: 13, scrollBeyondLastLine: false, automaticLayout: true }}
          />
        )}
        {!editorLive && firstScreenKit && (
          <firstScreenKit.FirstScreen text={editorText} line={line} holder={firstScreen} />
        )}
      </div>
    );
  }

  const alertText =
    diskAlert === "refused"
      ? "This file changed on disk after you opened it, so your save was not applied."
      : diskAlert === "deleted"
        ? "This file was deleted from disk. What you see here is the last version Praxle read."
        : diskAlert === "noticed"
          ? "This file changed on disk while you were editing it. Your edits aren't saved yet."
          : null;
  return (
    <div className="editor-pane">
      <div className="editor-toolbar">
        <span className="editor-path path" title={path}>
          {path}
        </span>
        {toolbarError && (
          <span role="alert" className="alert editor-error">
            {toolbarError}
          </span>
        )}
        {file?.text !== null && file?.text !== undefined && hasBom && (
          <button
            type="button"
            disabled={working}
            title={
              keepBom
                ? "This file starts with a UTF-8 byte order mark (BOM). Remove it with the next save."
                : "The byte order mark is removed with the next save. Keep it instead."
            }
            onClick={() => setKeepBom((k) => !k)}
          >
            {keepBom ? "Remove BOM" : "Keep BOM"}
          </button>
        )}
        <button
          type="button"
          className="primary"
          disabled={!dirty || working}
          title={`Review and save (${modifier}S)`}
          onClick={() => void startSave()}
        >
          Save…
        </button>
      </div>
      {alertText && (
        <div role="alert" className={`disk-alert status-${diskAlert}`}>
          <span>{alertText}</span>
          <button
            type="button"
            disabled={working || !dirty}
            title={!dirty ? "There are no edits to write" : undefined}
            onClick={() => void startSave()}
          >
            {diskAlert === "deleted" ? "Write it again…" : "Review and overwrite…"}
          </button>
          {diskAlert !== "deleted" && (
            <button type="button" onClick={() => load()}>
              Reload from disk (drop my edits)
            </button>
          )}
          <button
            type="button"
            onClick={() => {
              dismissedDiskHash.current = lastDiskHash.current;
              setDiskAlert(null);
            }}
          >
            Keep editing
          </button>
        </div>
      )}
      {body}
      {review && (
        <SaveReview
          path={path}
          review={review}
          saveText={saveText}
          keepBom={keepBom}
          hasBom={hasBom}
          working={working}
          theme={theme}
          onCancel={closeReview}
          onApply={() => void apply()}
          reviewEditor={reviewEditor}
        />
      )}
    </div>
  );
}
