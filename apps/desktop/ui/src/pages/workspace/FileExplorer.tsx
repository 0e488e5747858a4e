// The workspace's files as a tree, with search; protected files are listed but never opened.
import { ChevronDown, ChevronRight, File, Folder, Lock, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { api, errorText, isCommandError, onResync, useAppEvents } from "../../api";
import { useContextMenu, type ContextMenuItem } from "../../components/ContextMenu";
import { pathMenuItems } from "../../components/pathMenu";
import { reportFolderGone, rootMissing, useFolderGone } from "../../state/folderGone";
import type { DirEntry, SearchResult, Workspace } from "../../types";
import { foldersToReload, moreText, SHOW_STEP, treeRows, withoutHidden, type Row } from "./explorerTree";

const SEARCH_DELAY_MS = 250;
const MENU_OFFSET_PX = 16;

export function FileExplorer({
  workspaceId,
  workspace,
  onOpen,
}: {
  workspaceId: string;
  workspace: Workspace;
  onOpen: (path: string, line?: number) => void;
}) {
  const [listings, setListings] = useState(() => new Map<string, DirEntry[]>());
  const [expanded, setExpanded] = useState(() => new Set<string>([""]));
  const [loaded, setLoaded] = useState(() => new Set<string>());
  const [shownCount, setShownCount] = useState(() => new Map<string, number>());
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SearchResult | null>(null);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const current = useRef(workspaceId);
  current.current = workspaceId;
  const loadedNow = useRef(loaded);
  loadedNow.current = loaded;
  const tree = useRef<HTMLDivElement>(null);
  const focusAfter = useRef<string | null>(null);
  const rowElement = (key: string) =>
    [...(tree.current?.querySelectorAll<HTMLElement>("[data-key]") ?? [])].find((e) => e.dataset.key === key);
  const menu = useContextMenu();

  const loadFolder = useCallback(
    (folder: string) => {
      const asked = workspaceId;
      api.listDir(asked, folder).then(
        (entries) => {
          if (current.current !== asked) return;
          if (folder === "") reportFolderGone(asked, false);
          setListings((m) => new Map(m).set(folder, withoutHidden(entries)));
          setLoaded((s) => (s.has(folder) ? s : new Set(s).add(folder)));
        },
        (failure) => {
          if (current.current !== asked) return;
          // The workspace's folder is gone: nothing of it is listed any more, and the shell
          // says so on every page of the workspace.
          if (folder === "" && rootMissing(failure)) {
            setListings(new Map());
            setLoaded(new Set());
            setExpanded(new Set([""]));
            reportFolderGone(asked, true);
            return;
          }
          if (isCommandError(failure) && failure.code === "not_found" && folder !== "") {
            setListings((m) => {
              const next = new Map(m);
              next.delete(folder);
              return next;
            });
            setLoaded((s) => {
              const next = new Set(s);
              next.delete(folder);
              return next;
            });
            setExpanded((s) => {
              const next = new Set(s);
              next.delete(folder);
              return next;
            });
            return;
          }
          setError(errorText(failure));
        },
      );
    },
    [workspaceId],
  );

  useEffect(() => {
    setListings(new Map());
    setLoaded(new Set());
    setShownCount(new Map());
    setExpanded(new Set([""]));
    setError(null);
    loadFolder("");
  }, [workspaceId, loadFolder]);

  const refresh = useCallback(() => {
    setError(null);
    const folders = loadedNow.current.size ? [...loadedNow.current] : [""];
    for (const folder of folders) loadFolder(folder);
  }, [loadFolder]);

  useEffect(() => onResync(refresh), [refresh]);
  // The folder found again elsewhere (the shell's "Check again"): list it.
  const gone = useFolderGone(workspaceId);
  const wasGone = useRef(gone);
  useEffect(() => {
    if (wasGone.current && !gone && !loadedNow.current.has("")) refresh();
    wasGone.current = gone;
  }, [gone, refresh]);
  useAppEvents((event) => {
    if (event.type === "git_changed" && event.workspace_id === workspaceId) refresh();
    else if (event.type === "files_changed" && event.workspace_id === workspaceId) {
      for (const folder of foldersToReload(event.paths, loadedNow.current)) loadFolder(folder);
    }
  });

  // Search, 250 ms after the last keystroke; an older answer is dropped.
  const searches = useRef(0);
  useEffect(() => {
    const wanted = query.trim();
    const ticket = ++searches.current;
    if (wanted === "") {
      setResults(null);
      setSearchError(null);
      setSearching(false);
      return;
    }
    const timer = setTimeout(() => {
      setSearching(true);
      setSearchError(null);
      api.searchFiles(workspaceId, wanted).then(
        (answer) => {
          if (ticket !== searches.current) return;
          setResults(answer);
          setSearching(false);
        },
        (failure) => {
          if (ticket !== searches.current) return;
          setResults(null);
          setSearchError(errorText(failure));
          setSearching(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, workspaceId]);

  const rows = useMemo(() => treeRows(listings, expanded, shownCount), [listings, expanded, shownCount]);
  const tabStop = rows.some((r) => r.key === focusKey) ? focusKey : (rows[0]?.key ?? null);

  useEffect(() => {
    const key = focusAfter.current;
    if (!key) return;
    focusAfter.current = null;
    rowElement(key)?.focus();
  }, [rows]);

  const toggle = (path: string) => {
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
    if (!loadedNow.current.has(path)) loadFolder(path);
  };

  const activate = (entry: DirEntry) => {
    setNote(
      entry.protected && !entry.is_dir
        ? `${entry.name} may contain secrets, so Praxle doesn't open it. Use your own editor for it.`
        : null,
    );
    if (entry.is_dir) toggle(entry.path);
    else if (!entry.protected) onOpen(entry.path);
  };

  const showMore = (row: Extract<Row, { kind: "more" }>) => {
    const entries = listings.get(row.folder) ?? [];
    const nextCount = row.shown + SHOW_STEP;
    setShownCount((m) => new Map(m).set(row.folder, nextCount));
    if (nextCount >= entries.length) {
      const first = entries[row.shown];
      if (first) {
        focusAfter.current = `row:${first.path}`;
        setFocusKey(`row:${first.path}`);
      }
    }
  };

  const itemsFor = (row: Row): ContextMenuItem[] => {
    if (row.kind === "more") return pathMenuItems(workspace, row.folder, setError);
    const base = pathMenuItems(workspace, row.entry.path, setError);
    if (row.entry.is_dir || row.entry.protected) return base;
    return [{ label: "Open", onSelect: () => onOpen(row.entry.path) }, ...base];
  };

  const focusRow = (key: string | undefined) => {
    if (!key) return;
    setFocusKey(key);
    rowElement(key)?.focus();
  };

  const onKeyDown = (event: KeyboardEvent, row: Row, index: number) => {
    const key = event.key;
    let handled = true;
    if (key === "ArrowDown") focusRow(rows[index + 1]?.key);
    else if (key === "ArrowUp") focusRow(rows[index - 1]?.key);
    else if (key === "Home") focusRow(rows[0]?.key);
    else if (key === "End") focusRow(rows.at(-1)?.key);
    else if (key === "ArrowRight" && row.kind === "entry" && row.entry.is_dir) {
      if (!expanded.has(row.entry.path)) toggle(row.entry.path);
      else if (rows[index + 1] && rows[index + 1].depth > row.depth) focusRow(rows[index + 1].key);
    } else if (key === "ArrowLeft") {
      if (row.kind === "entry" && row.entry.is_dir && expanded.has(row.entry.path)) toggle(row.entry.path);
      else {
        const parent = row.kind === "more" ? row.folder : row.parent;
        if (parent !== "") focusRow(`row:${parent}`);
      }
    } else if (key === "ContextMenu" || (key === "F10" && event.shiftKey)) {
      const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
      menu.openAt(box.left + MENU_OFFSET_PX, box.bottom, itemsFor(row), false, event.currentTarget as HTMLElement);
    } else if (key === "Enter" || key === " ") {
      if (row.kind === "more") showMore(row);
      else activate(row.entry);
    } else handled = false;
    if (handled) event.preventDefault();
  };

  return (
    <div className="file-explorer">
      <div className="explorer-search">
        <input
          type="search"
          aria-label="Search files"
          placeholder="Search files"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        {query !== "" && (
          <button type="button" className="icon-button" aria-label="Clear search" onClick={() => setQuery("")}>
            <X size={14} aria-hidden="true" />
          </button>
        )}
        <button type="button" className="icon-button" aria-label="Refresh files" title="Refresh" onClick={refresh}>
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </div>
      {error && (
        <p role="alert" className="alert">
          {error}
        </p>
      )}
      {note && <p className="hint explorer-note">{note}</p>}
      {query.trim() !== "" ? (
        <div className="search-results">
          {searchError ? (
            <p role="alert" className="alert">
              Could not search: {searchError}
            </p>
          ) : searching || !results ? (
            <p className="hint">Searching…</p>
          ) : results.matches.length === 0 ? (
            <p className="hint">No matches.</p>
          ) : (
            <>
              {results.matches.map((match, index) => (
                <button
                  key={`${match.path}:${match.line}:${index}`}
                  type="button"
                  className="search-match"
                  title={match.line === null ? match.path : `${match.path}:${match.line}\n${match.text}`}
                  onClick={() => onOpen(match.path, match.line ?? undefined)}
                >
                  <span className="search-path">
                    {match.path}
                    {match.line !== null && `:${match.line}`}
                  </span>
                  {match.line !== null && <span className="search-text">{match.text}</span>}
                </button>
              ))}
              {results.truncated && <p className="hint">Showing the first matches only.</p>}
            </>
          )}
        </div>
      ) : (
        <div
          ref={tree}
          className="explorer-tree"
          role="tree"
          aria-label="Files"
          onContextMenu={(event) => {
            if (event.target === event.currentTarget) menu.open(event, pathMenuItems(workspace, "", setError));
          }}
        >
          {rows.map((row, index) => {
            const indent = { paddingLeft: 8 + 14 * row.depth };
            const common = {
              "data-key": row.key,
              tabIndex: row.key === tabStop ? 0 : -1,
              onFocus: () => setFocusKey(row.key),
              onKeyDown: (event: KeyboardEvent) => onKeyDown(event, row, index),
              onContextMenu: (event: React.MouseEvent) => menu.open(event, itemsFor(row)),
            };
            if (row.kind === "more") {
              return (
                <div
                  key={row.key}
                  role="treeitem"
                  aria-level={row.depth + 1}
                  className="tree-row tree-more"
                  style={indent}
                  onClick={() => showMore(row)}
                  {...common}
                >
                  {moreText(row.left)}
                </div>
              );
            }
            const { entry } = row;
            const open = entry.is_dir && expanded.has(entry.path);
            return (
              <div
                key={row.key}
                role="treeitem"
                aria-level={row.depth + 1}
                aria-expanded={entry.is_dir ? open : undefined}
                className={`tree-row${entry.is_dir ? " folder" : ""}${entry.protected ? " protected" : ""}`}
                style={indent}
                title={entry.protected ? "May contain secrets; Praxle won't open it" : entry.path}
                onClick={() => {
                  setFocusKey(row.key);
                  activate(entry);
                }}
                {...common}
              >
                <span className="tree-fold" aria-hidden="true">
                  {entry.is_dir ? open ? <ChevronDown size={13} /> : <ChevronRight size={13} /> : null}
                </span>
                <span className="tree-icon" aria-hidden="true">
                  {entry.is_dir ? <Folder size={14} /> : entry.protected ? <Lock size={14} /> : <File size={14} />}
                </span>
                <span className={`tree-name${entry.protected ? " muted" : ""}`}>{entry.name}</span>
              </div>
            );
          })}
        </div>
      )}
      {menu.menu}
    </div>
  );
}
