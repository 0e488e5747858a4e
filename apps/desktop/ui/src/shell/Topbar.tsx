import { Folder, FolderGit2, Plus, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { errorText, remoteMode } from "../api";
import type { ContextMenuItem } from "../components/ContextMenu";
import { useContextMenu } from "../components/ContextMenu";
import { pathMenuItems } from "../components/pathMenu";
import { useApp } from "../state/AppProvider";
import type { OpenTab } from "../state/tabs";
import { useUnsavedFileCount } from "../state/unsaved";
import { routeTitle, WORKSPACE_ROUTES } from "./routes";

const GONE_TEXT = {
  closed: "Closed on another device; kept here for its unsaved work",
  removed: "Removed on another device; kept here for its unsaved work",
};

function WorkspaceTab({
  tab,
  selected,
  onSelect,
  onClose,
  onMenu,
}: {
  tab: OpenTab;
  selected: boolean;
  onSelect: () => void;
  onClose: () => void;
  onMenu: (event: React.MouseEvent) => void;
}) {
  const unsaved = useUnsavedFileCount(tab.workspace.id);
  const { workspace, gone } = tab;
  return (
    <div
      role="tab"
      data-workspace={workspace.id}
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className={`workspace-tab${selected ? " selected" : ""}${gone ? " gone" : ""}`}
      title={gone ? `${GONE_TEXT[gone]}: ${workspace.root_path}` : workspace.root_path}
      onClick={onSelect}
      onMouseDown={(event) => {
        if (event.button === 1) event.preventDefault();
      }}
      onAuxClick={(event) => {
        if (event.button === 1) onClose();
      }}
      onContextMenu={onMenu}
    >
      {workspace.is_git_repo ? <FolderGit2 size={14} /> : <Folder size={14} />}
      <span className="workspace-tab-name">{workspace.name}</span>
      {unsaved > 0 && (
        <span className="unsaved-dot" title="Unsaved changes">
          <span className="visually-hidden">(unsaved)</span>
        </span>
      )}
      <button
        type="button"
        className="tab-close"
        aria-label={`Close ${workspace.name}`}
        tabIndex={-1}
        onClick={(event) => {
          event.stopPropagation();
          onClose();
        }}
      >
        <X size={13} />
      </button>
    </div>
  );
}

export function Topbar() {
  const app = useApp();
  const location = useLocation();
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const menu = useContextMenu();
  const list = useRef<HTMLDivElement>(null);
  const plus = useRef<HTMLButtonElement>(null);

  useEffect(() => setError(null), [location.pathname]);

  const fail = (failure: unknown) => setError(errorText(failure));
  const selectedId = app.active?.id ?? null;

  async function close(id: string) {
    try {
      const wasOnly = app.tabs.length === 1;
      const closed = await app.closeWorkspace(id);
      if (closed && wasOnly && WORKSPACE_ROUTES.has(location.pathname)) navigate("/");
    } catch (failure) {
      fail(failure);
    }
  }

  function onTabKey(event: KeyboardEvent<HTMLDivElement>) {
    const count = app.tabs.length;
    if (!count) return;
    const at = Math.max(
      0,
      app.tabs.findIndex((tab) => tab.workspace.id === selectedId),
    );
    let next: number | null = null;
    if (event.key === "ArrowRight") next = (at + 1) % count;
    else if (event.key === "ArrowLeft") next = (at - 1 + count) % count;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = count - 1;
    if (next === null) return;
    event.preventDefault();
    const id = app.tabs[next].workspace.id;
    app.selectWorkspace(id);
    requestAnimationFrame(() =>
      list.current?.querySelector<HTMLElement>(`[data-workspace="${CSS.escape(id)}"]`)?.focus(),
    );
  }

  function openMenu() {
    const button = plus.current;
    if (!button) return;
    const tabbed = new Set(app.tabs.map((tab) => tab.workspace.id));
    const items: ContextMenuItem[] = app.workspaces
      .filter((w) => !tabbed.has(w.id))
      .map((w) => ({
        label: w.name,
        icon: w.is_git_repo ? <FolderGit2 size={15} /> : <Folder size={15} />,
        onSelect: () => {
          app.openWorkspace(w.id).then(() => navigate("/workspace"), fail);
        },
      }));
    items.push({
      label: "Open a folder…",
      icon: <Plus size={15} />,
      onSelect: () => {
        if (remoteMode) {
          navigate("/");
          return;
        }
        app.pickWorkspace().then((workspace) => {
          if (workspace) navigate("/workspace");
        }, fail);
      },
    });
    const box = button.getBoundingClientRect();
    menu.openAt(box.left, box.bottom, items, false, button);
  }

  return (
    <header className="topbar">
      <h2 className="topbar-title">{routeTitle(location.pathname)}</h2>
      <div className="workspace-tabs" role="tablist" aria-label="Open workspaces" ref={list} onKeyDown={onTabKey}>
        {app.tabs.map((tab) => (
          <WorkspaceTab
            key={tab.workspace.id}
            tab={tab}
            selected={tab.workspace.id === selectedId}
            onSelect={() => app.selectWorkspace(tab.workspace.id)}
            onClose={() => void close(tab.workspace.id)}
            onMenu={(event) => menu.open(event, pathMenuItems(tab.workspace, "", setError))}
          />
        ))}
      </div>
      <button
        type="button"
        ref={plus}
        className="icon-button topbar-add"
        aria-label="Open a workspace"
        title="Open a workspace"
        onClick={openMenu}
      >
        <Plus size={16} />
      </button>
      {error && (
        <div className="alert topbar-error" role="alert" title={error}>
          <span className="topbar-error-text">{error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss the error" onClick={() => setError(null)}>
            <X size={14} />
          </button>
        </div>
      )}
      {menu.menu}
    </header>
  );
}
