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
import { dropEarlyRead, peekEarlyRead, readBeforeEditor, takeEarlyRead } from "../editor/earlyRead";
import { afterNextPaint, FirstScreen, rememberGeometry } from "../editor/FirstScreen";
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
const LazyEditorPane = lazy(() => loadChunk(importEditorPane));

/** The editor pane, chosen once for the pane's life so that it never mounts twice. Before the
 *  editor's code has loaded, the file's first screen comes first: the code is fetched only once
 *  the file's read is in and its lines are painted, as running it holds the page for a while. */
function EditorPane(props: EditorPaneProps) {
  const [Pane, setPane] = useState<ComponentType<EditorPaneProps> | null>(() => loadedEditorPane);
  const { workspaceId, path } = props;
  useEffect(() => {
    if (Pane) return;
    let stop = () => {};
    let current = true;
    void (peekEarlyRead(workspaceId, path) ?? Promise.resolve())
      .catch(() => {})
      .then(() => {
        if (current) stop = afterNextPaint(() => setPane(() => LazyEditorPane));
      });
    return () => {
      current = false;
      stop();
    };
  }, [Pane, workspaceId, path]);
  // The stand-in the Suspense shows has taken its text by the time this runs.
  useEffect(() => {
    const at = `${workspaceId}\n${path}`;
    if (Pane) shownTexts.delete(at);
    return () => void shownTexts.delete(at);
  }, [Pane, workspaceId, path]);
  if (!Pane) return <EditorStandIn workspaceId={workspaceId} path={path} line={props.line} />;
  return <Pane {...props} />;
}

// The texts the stand-ins have shown, so that the one Suspense shows next draws at once.
const shownTexts = new Map<string, string>();

// The first screen's pieces, handed to the editor rather than imported by it, so that the
// editor's chunk shares no module with the workspace view's.
const firstScreenKit = { FirstScreen, afterNextPaint, rememberGeometry };

/** While the editor's code loads: the file's first screen once its early read is in, as plain
 *  lines, or a note until then. */
function EditorStandIn({ workspaceId, path, line }: { workspaceId: string; path: string; line?: number }) {
  const at = `${workspaceId}\n${path}`;
  const [text, setText] = useState<string | null>(() => shownTexts.get(at) ?? null);
  const holder = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    let current = true;
    peekEarlyRead(workspaceId, path)?.then(
      (read) => {
        if (!current || read.text === null || read.protected || read.too_large || read.binary) return;
        shownTexts.set(at, read.text);
        setText(read.text);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [at, workspaceId, path]);
  if (text === null) return <p className="hint">Loading editor…</p>;
  return (
    <div className="editor-host">
      <FirstScreen text={text} line={line} holder={holder} />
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
            <Suspense fallback={<EditorStandIn workspaceId={workspace.id} path={file.path} line={file.line} />}>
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
