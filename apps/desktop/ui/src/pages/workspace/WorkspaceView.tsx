// One open workspace as a small IDE: the file explorer, the Chat tab and one editor tab per open
// file. The shell keeps a view mounted for every open workspace, so nothing is lost on a switch.
import { PanelLeft, X } from "lucide-react";
import {
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useRef,
  useState,
  type ComponentType,
  type CSSProperties,
} from "react";
import { flushSync } from "react-dom";
import { useLocation, useNavigate } from "react-router-dom";
import { askConfirm } from "../../components/confirm";
import { ResizeHandle, useElementWidth, usePaneWidth } from "../../components/paneHooks";
import { fitPaneWidth } from "../../components/panes";
import { shortcutModifier } from "../../lib/platform";
import { readStored, removeStored, writeStored } from "../../lib/storage";
import { loadChunk } from "../../lib/chunks";
import { reportUnsavedFiles } from "../../state/unsaved";
import type { Gone } from "../../state/tabs";
import type { Workspace } from "../../types";
import { ChatPage } from "../chat/ChatPage";
import { answeredEarlyRead, dropEarlyRead, peekEarlyRead, readBeforeEditor, takeEarlyRead } from "../editor/earlyRead";
import { FirstScreen, rememberGeometry } from "../editor/FirstScreen";
import { afterNextPaint } from "../../lib/paint";
import type { EditorPaneProps } from "../editor/EditorPane";
import { FileExplorer } from "./FileExplorer";

// The editor's component once its chunk has loaded. A pane that comes after that renders it at
// once: going through `lazy` would show the fallback first and hold the pane back until React
// reveals the boundary again.
let loadedEditorPane: ComponentType<EditorPaneProps> | null = null;
const importEditorPane = () =>
  import("../editor/EditorPane").then((chunk) => {
    loadedEditorPane = chunk.default;
    return chunk;
  });
// Only for a chunk that failed to load: rendered, it fails again into the loading boundary.
const LazyEditorPane = lazy(() => loadChunk(importEditorPane));

/** The editor pane, chosen once for the pane's life so that it never mounts twice. Before the
 *  editor's code has loaded, the file's first screen stands in: the code is fetched only once the
 *  file's read is in and its lines are on screen, as running it holds the page for a while. */
function EditorPane(props: EditorPaneProps) {
  const [Pane, setPane] = useState<ComponentType<EditorPaneProps> | null>(() => loadedEditorPane);
  const [drawn, setDrawn] = useState(false);
  const onDrawn = useCallback(() => setDrawn(true), []);
  useEffect(() => {
    if (Pane || !drawn) return;
    let current = true;
    const stop = afterNextPaint(() => {
      loadChunk(importEditorPane).then(
        () => current && setPane(() => loadedEditorPane),
        () => current && setPane(() => LazyEditorPane),
      );
    });
    return () => {
      current = false;
      stop();
    };
  }, [Pane, drawn]);
  if (!Pane)
    return <EditorStandIn workspaceId={props.workspaceId} path={props.path} line={props.line} onDrawn={onDrawn} />;
  return <Pane {...props} firstAnswer={answeredEarlyRead(props.workspaceId, props.path)} />;
}

// The first screen's pieces, handed to the editor rather than imported by it, so that the
// editor's chunk shares no module with the workspace view's.
const firstScreenKit = { FirstScreen, afterNextPaint, rememberGeometry };

/** While the editor's code loads: the pane as the editor draws it, with the file's first screen
 *  once its early read is in, as plain lines. `onDrawn` once those lines are in the page, or once
 *  the read has shown there are none. */
function EditorStandIn({
  workspaceId,
  path,
  line,
  onDrawn,
}: {
  workspaceId: string;
  path: string;
  line?: number;
  onDrawn: () => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const holder = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    let current = true;
    const read = peekEarlyRead(workspaceId, path);
    if (!read) {
      onDrawn();
      return;
    }
    read.then(
      (answer) => {
        if (!current) return;
        const shown = answer.text !== null && !answer.protected && !answer.too_large && !answer.binary;
        // In the answer's own task, so that the next frame shows the lines.
        if (shown) flushSync(() => setText(answer.text));
        onDrawn();
      },
      () => current && onDrawn(),
    );
    return () => {
      current = false;
    };
  }, [workspaceId, path, onDrawn]);
  return (
    <div className="editor-pane">
      <div className="editor-toolbar">
        <span className="editor-path path" title={path}>
          {path}
        </span>
        <button type="button" className="primary" disabled title={`Review and save (${shortcutModifier()}S)`}>
          Save…
        </button>
      </div>
      <div className="editor-host">
        <FirstScreen text={text} line={line} holder={holder} />
      </div>
    </div>
  );
}

export const CHAT_TAB = "__chat__";
export const KEY_EXPLORER_HIDDEN = "praxle.pane.explorer.hidden";
const EXPLORER_DEFAULT_PX = 260;
const EXPLORER_MIN_PX = 160;
const EXPLORER_MAX_PX = 640;
const MAIN_MIN_PX = 520;

export interface OpenFile {
  path: string;
  line?: number;
  request: number;
}

/** The tab list after a request to open `path` at `line`. */
export function openFileTab(files: OpenFile[], path: string, line: number | undefined, request: number): OpenFile[] {
  const at = files.findIndex((f) => f.path === path);
  if (at < 0) return [...files, { path, line, request }];
  const next = files.slice();
  next[at] = { path, line, request };
  return next;
}

/** Whether a key press is the explorer shortcut: Ctrl+B (Cmd+B on Apple), no Shift or Alt. */
export function isExplorerShortcut(
  event: {
    key: string;
    ctrlKey: boolean;
    metaKey: boolean;
    shiftKey: boolean;
    altKey: boolean;
  },
  apple: boolean,
): boolean {
  if (event.key.toLowerCase() !== "b" || event.shiftKey || event.altKey) return false;
  return apple ? event.metaKey : event.ctrlKey;
}

export function WorkspaceView({
  workspace,
  selected,
  gone,
}: {
  workspace: Workspace;
  selected: boolean;
  gone: Gone | null;
}) {
  const location = useLocation();
  const navigate = useNavigate();
  const onRoute = location.pathname === "/workspace";
  const [openFiles, setOpenFiles] = useState<OpenFile[]>([]);
  const [activeTab, setActiveTab] = useState<string>(CHAT_TAB);
  const [dirtyPaths, setDirtyPaths] = useState<Set<string>>(() => new Set());
  const [chatOpenRequest, setChatOpenRequest] = useState<{ id: string; n: number } | null>(null);
  const requestCount = useRef(0);
  const [explorerShown, setExplorerShown] = useState(() => readStored(KEY_EXPLORER_HIDDEN) !== "1");
  const [overlayOpen, setOverlayOpen] = useState(false);

  const pane = usePaneWidth("explorer", EXPLORER_DEFAULT_PX, EXPLORER_MIN_PX, EXPLORER_MAX_PX);
  const [measure, width] = useElementWidth();
  const fitted = width > 0 ? fitPaneWidth(width, pane.width, EXPLORER_MIN_PX, MAIN_MIN_PX) : pane.width;
  const narrow = fitted === null;

  useEffect(() => {
    if (!narrow) setOverlayOpen(false);
  }, [narrow]);

  const openNow = useRef(openFiles);
  openNow.current = openFiles;
  const openFile = useCallback(
    (path: string, line?: number) => {
      if (!openNow.current.some((f) => f.path === path)) readBeforeEditor(workspace.id, path);
      requestCount.current += 1;
      const request = requestCount.current;
      setOpenFiles((files) => openFileTab(files, path, line, request));
      setActiveTab(path);
      setOverlayOpen(false);
    },
    [workspace.id],
  );

  // Navigation state from other pages acts once.
  const state = location.state as { open?: string; line?: number; session?: string } | null;
  useEffect(() => {
    if (!selected || !onRoute || !state) return;
    if (typeof state.open === "string") openFile(state.open, typeof state.line === "number" ? state.line : undefined);
    else if (typeof state.session === "string") {
      requestCount.current += 1;
      setChatOpenRequest({ id: state.session, n: requestCount.current });
      setActiveTab(CHAT_TAB);
    } else return;
    navigate(location.pathname + location.search + location.hash, { replace: true, state: null });
  }, [selected, onRoute, state, openFile, navigate, location.pathname, location.search, location.hash]);

  useEffect(() => reportUnsavedFiles(workspace.id, dirtyPaths.size), [workspace.id, dirtyPaths]);
  useEffect(() => () => reportUnsavedFiles(workspace.id, 0), [workspace.id]);

  const toggleExplorer = useCallback(() => {
    if (narrow) {
      setOverlayOpen((o) => !o);
      return;
    }
    setExplorerShown((shown) => {
      const next = !shown;
      if (next) removeStored(KEY_EXPLORER_HIDDEN);
      else writeStored(KEY_EXPLORER_HIDDEN, "1");
      return next;
    });
  }, [narrow]);

  useEffect(() => {
    if (!selected || !onRoute) return;
    const apple = shortcutModifier() !== "Ctrl+";
    const onKey = (event: KeyboardEvent) => {
      if (!isExplorerShortcut(event, apple)) return;
      event.preventDefault();
      toggleExplorer();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selected, onRoute, toggleExplorer]);

  const setDirty = useCallback((path: string, dirty: boolean) => {
    setDirtyPaths((set) => {
      if (set.has(path) === dirty) return set;
      const next = new Set(set);
      if (dirty) next.add(path);
      else next.delete(path);
      return next;
    });
  }, []);

  async function closeTab(path: string) {
    if (dirtyPaths.has(path)) {
      const yes = await askConfirm({
        title: "Close without saving?",
        message: path,
        detail: "Your unsaved changes to this file are lost.",
        confirmLabel: "Close without saving",
        danger: true,
      });
      if (!yes) return;
    }
    setOpenFiles((files) => files.filter((f) => f.path !== path));
    dropEarlyRead(workspace.id, path);
    setDirty(path, false);
    setActiveTab((tab) => (tab === path ? CHAT_TAB : tab));
  }

  const shown = narrow ? overlayOpen : explorerShown;
  const modifier = shortcutModifier();
  const style =
    !narrow && explorerShown ? ({ gridTemplateColumns: `${fitted}px minmax(0, 1fr)` } as CSSProperties) : undefined;
  return (
    <div ref={measure} className={`ide${narrow ? " narrow" : ""}${shown ? "" : " explorer-hidden"}`} style={style}>
      <div className={`ide-explorer${narrow ? " over" : ""}${shown ? "" : " hidden"}`}>
        <FileExplorer key={workspace.id} workspaceId={workspace.id} workspace={workspace} onOpen={openFile} />
      </div>
      {narrow && overlayOpen && (
        <button type="button" className="ide-backdrop" aria-label="Hide files" onClick={() => setOverlayOpen(false)} />
      )}
      {!narrow && explorerShown && (
        <ResizeHandle pane={{ ...pane, width: fitted ?? pane.width }} label="Resize the file explorer" />
      )}
      <div className="ide-main">
        {gone && (
          <p role="status" className="gone-bar">
            {gone === "closed"
              ? "Closed on another device. Save what you need, then close it."
              : "Removed on another device. Its edits can't be saved here any more: copy what you need, then close it."}
          </p>
        )}
        <div className="ide-tabs" role="tablist" aria-label="Open files">
          <button
            type="button"
            className="ide-tab explorer-toggle"
            aria-pressed={shown}
            aria-label={shown ? "Hide files" : "Show files"}
            title={shown ? `Hide files (${modifier}B)` : `Show files (${modifier}B)`}
            onClick={toggleExplorer}
          >
            <PanelLeft size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={activeTab === CHAT_TAB}
            className={`ide-tab${activeTab === CHAT_TAB ? " active" : ""}`}
            onClick={() => setActiveTab(CHAT_TAB)}
          >
            Chat
          </button>
          {openFiles.map((file) => {
            const name = file.path.split("/").at(-1) ?? file.path;
            return (
              <span key={file.path} className={`ide-tab file-tab${activeTab === file.path ? " active" : ""}`}>
                <button
                  type="button"
                  role="tab"
                  aria-selected={activeTab === file.path}
                  title={file.path}
                  onClick={() => setActiveTab(file.path)}
                >
                  {name}
                  {dirtyPaths.has(file.path) && (
                    <span className="unsaved-mark" title="Unsaved changes">
                      <span aria-hidden="true">●</span>
                      <span className="visually-hidden">(unsaved)</span>
                    </span>
                  )}
                </button>
                <button
                  type="button"
                  className="icon-button tab-close"
                  aria-label={`Close ${file.path}`}
                  onClick={() => void closeTab(file.path)}
                >
                  <X size={13} aria-hidden="true" />
                </button>
              </span>
            );
          })}
        </div>
        <div className={`ide-panel${activeTab === CHAT_TAB ? "" : " hidden"}`} role="tabpanel">
          <ChatPage
            key={workspace.id}
            workspaceId={workspace.id}
            openRequest={chatOpenRequest}
            visible={selected && onRoute && activeTab === CHAT_TAB}
          />
        </div>
        {openFiles.map((file) => (
          <div key={file.path} className={`ide-panel${activeTab === file.path ? "" : " hidden"}`} role="tabpanel">
            <Suspense fallback={<p className="hint">Loading editor…</p>}>
              <EditorPane
                workspaceId={workspace.id}
                path={file.path}
                line={file.line}
                revealRequest={file.request}
                visible={selected && onRoute && activeTab === file.path}
                onDirtyChange={setDirty}
                takeFirstRead={takeEarlyRead}
                firstScreenKit={firstScreenKit}
              />
            </Suspense>
          </div>
        ))}
      </div>
    </div>
  );
}
