// The state every page shares: start-up load, application facts, settings, workspaces, the open
// tabs and the selected one, and the model servers; kept current from app events and resyncs.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, errorText, isCommandError, onResync, subscribeEvents, type AppEvent } from "../api";
import { requestCounter } from "../lib/counter";
import { clearDraft, commitMessageDraftKey } from "../lib/drafts";
import { KEY_SELECTED_WORKSPACE, readStored, removeStored, writeStored } from "../lib/storage";
import type { AppInfo, AppSettings, Provider, SettingsPatch, Workspace } from "../types";
import {
  addOrReplace,
  goneElsewhere,
  markRemoved,
  noTabs,
  rebuild,
  removeTab,
  replaceWorkspace,
  startSelection,
  type Gone,
  type OpenTab,
  type TabState,
} from "./tabs";
import { chatDrafts, confirmLeaveUnsaved, hasUnsavedWork } from "./unsaved";

export interface AppValue {
  ready: boolean;
  loadError: string | null;
  loadProgress: number;
  info: AppInfo | null;
  settings: AppSettings | null;
  workspaces: Workspace[];
  tabs: OpenTab[];
  active: Workspace | null;
  activeGone: Gone | null;
  providers: Provider[];
  selectWorkspace: (id: string) => void;
  pickWorkspace: () => Promise<Workspace | null>;
  openWorkspace: (id: string) => Promise<Workspace>;
  openWorkspacePath: (path: string) => Promise<Workspace>;
  closeWorkspace: (id: string) => Promise<boolean>;
  removeWorkspace: (id: string) => Promise<void>;
  updateSettings: (patch: Partial<AppSettings> | SettingsPatch) => Promise<AppSettings>;
}

const AppContext = createContext<AppValue | null>(null);

export function useApp(): AppValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used inside <AppProvider>");
  return value;
}

const START_REQUESTS = 5;

/** The requests of the start-up load, each under way. */
export interface StartupLoad {
  appInfo: Promise<AppInfo>;
  settings: Promise<AppSettings>;
  workspaces: Promise<Workspace[]>;
  open: Promise<Workspace[]>;
  providers: Promise<Provider[]>;
}

/**
 * Sends the start-up load's requests. The page sends them before its first render, so the back
 * end answers while the first screen is built; a failure is taken up where the load is used.
 */
export function startStartupLoad(): StartupLoad {
  const load: StartupLoad = {
    appInfo: api.appInfo(),
    settings: api.getSettings(),
    workspaces: api.listWorkspaces(),
    open: api.openWorkspaces(),
    providers: api.listProviders(),
  };
  for (const request of Object.values(load) as Promise<unknown>[]) request.catch(() => undefined);
  return load;
}

function forgetWorkspaceDrafts(id: string) {
  chatDrafts.clear(id);
  clearDraft(commitMessageDraftKey(id));
}

/** The shared state; `startup` is the start-up load when the page already sent it. */
export function AppProvider({ children, startup }: { children: ReactNode; startup?: StartupLoad }) {
  const [ready, setReady] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [succeeded, setSucceeded] = useState(0);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  const [providers, setProviders] = useState<Provider[]>([]);
  const [tabState, setTabStateValue] = useState<TabState>(noTabs);

  // The tab state is also kept in a ref so that async actions always work on the newest list.
  const tabRef = useRef<TabState>(noTabs);
  const setTabs = useCallback((change: (state: TabState) => TabState) => {
    tabRef.current = change(tabRef.current);
    setTabStateValue(tabRef.current);
  }, []);

  const workspaceCounter = useRef(requestCounter());
  const providerCounter = useRef(requestCounter());

  const refreshWorkspaces = useCallback(async (rethrow = false) => {
    const ticket = workspaceCounter.current.next();
    try {
      const list = await api.listWorkspaces();
      if (workspaceCounter.current.isLatest(ticket)) setWorkspaces(list);
    } catch (error) {
      if (rethrow) throw error;
      console.error("Could not refresh the workspaces", error);
    }
  }, []);

  const refreshProviders = useCallback(async () => {
    const ticket = providerCounter.current.next();
    try {
      const list = await api.listProviders();
      if (providerCounter.current.isLatest(ticket)) setProviders(list);
    } catch (error) {
      console.error("Could not refresh the model servers", error);
    }
  }, []);

  // Start-up load.
  useEffect(() => {
    let live = true;
    const workspaceTicket = workspaceCounter.current.next();
    const providerTicket = providerCounter.current.next();
    const counted = <T,>(request: Promise<T>) =>
      request.then((value) => {
        if (live) setSucceeded((n) => n + 1);
        return value;
      });
    const load = startup ?? startStartupLoad();
    Promise.all([
      counted(load.appInfo),
      counted(load.settings),
      counted(load.workspaces),
      counted(load.open),
      counted(load.providers),
    ]).then(
      ([appInfo, appSettings, all, open, servers]) => {
        if (!live) return;
        setInfo(appInfo);
        setSettings(appSettings);
        if (workspaceCounter.current.isLatest(workspaceTicket)) setWorkspaces(all);
        if (providerCounter.current.isLatest(providerTicket)) setProviders(servers);
        setTabs((state) => {
          let next = state;
          for (const workspace of open) next = addOrReplace(next, workspace);
          return { ...next, selected: startSelection(next.tabs, readStored(KEY_SELECTED_WORKSPACE)) };
        });
        setReady(true);
      },
      (error) => {
        if (live) setLoadError(errorText(error));
      },
    );
    return () => {
      live = false;
    };
  }, [setTabs, startup]);

  // Remember the selected tab once the start is done.
  useEffect(() => {
    if (!ready) return;
    if (tabState.selected) writeStored(KEY_SELECTED_WORKSPACE, tabState.selected);
    else removeStored(KEY_SELECTED_WORKSPACE);
  }, [ready, tabState.selected]);

  useEffect(() => {
    if (settings) document.documentElement.dataset.theme = settings.theme;
  }, [settings]);

  // App events.
  useEffect(() => {
    const handle = (event: AppEvent) => {
      switch (event.type) {
        case "workspace_opened": {
          // Opened by a command from outside this page: with nothing shown, show it.
          const id = event.workspace.id;
          setTabs((state) => {
            const next = addOrReplace(state, event.workspace);
            return next.selected ? next : { ...next, selected: id };
          });
          void refreshWorkspaces();
          break;
        }
        case "workspace_closed": {
          const id = event.id;
          setTabs((state) => goneElsewhere(state, id, "closed", hasUnsavedWork(id)));
          break;
        }
        case "workspace_updated": {
          const workspace = event.workspace;
          setTabs((state) => replaceWorkspace(state, workspace));
          setWorkspaces((list) => list.map((w) => (w.id === workspace.id ? workspace : w)));
          break;
        }
        case "workspace_removed": {
          const id = event.id;
          setTabs((state) => goneElsewhere(state, id, "removed", hasUnsavedWork(id)));
          setWorkspaces((list) => list.filter((w) => w.id !== id));
          forgetWorkspaceDrafts(id);
          break;
        }
        case "settings_changed":
          setSettings(event.settings);
          break;
        case "providers_changed":
          void refreshProviders();
          break;
      }
    };
    const subscription = subscribeEvents(handle);
    return () => {
      void subscription.then((stop) => stop());
    };
  }, [setTabs, refreshWorkspaces, refreshProviders]);

  // After a lost remote connection came back.
  useEffect(
    () =>
      onResync(() => {
        const heldBefore = tabRef.current.tabs.map((tab) => tab.workspace.id);
        api
          .openWorkspaces()
          .then(async (open) => {
            setTabs((state) => rebuild(state, open, hasUnsavedWork));
            const openIds = new Set(open.map((w) => w.id));
            const missing = heldBefore.filter((id) => !openIds.has(id));
            if (!missing.length) return;
            const found = new Set((await api.findWorkspaces(missing)).map((w) => w.id));
            for (const id of missing) {
              if (found.has(id)) continue;
              setTabs((state) => markRemoved(state, id));
              forgetWorkspaceDrafts(id);
            }
          })
          .catch(() => {
            // The next event or resync tries again.
          });
        void refreshWorkspaces();
        api.getSettings().then(setSettings, () => {
          // A failed re-read keeps the settings held; the next event or resync reads them again.
        });
        void refreshProviders();
      }),
    [setTabs, refreshWorkspaces, refreshProviders],
  );

  const opened = useCallback(
    async (request: Promise<Workspace>): Promise<Workspace> => {
      const workspace = await request;
      setTabs((state) => ({ ...addOrReplace(state, workspace), selected: workspace.id }));
      await refreshWorkspaces(true);
      return workspace;
    },
    [setTabs, refreshWorkspaces],
  );

  const selectWorkspace = useCallback(
    (id: string) => {
      setTabs((state) => (state.tabs.some((tab) => tab.workspace.id === id) ? { ...state, selected: id } : state));
    },
    [setTabs],
  );

  const pickWorkspace = useCallback(async () => {
    try {
      return await opened(api.pickWorkspace());
    } catch (error) {
      if (isCommandError(error) && error.code === "cancelled") return null;
      throw error;
    }
  }, [opened]);

  const openWorkspace = useCallback((id: string) => opened(api.openWorkspace(id)), [opened]);
  const openWorkspacePath = useCallback((path: string) => opened(api.openWorkspacePath(path)), [opened]);

  const closeWorkspace = useCallback(
    async (id: string) => {
      if (!(await confirmLeaveUnsaved(id))) return false;
      const tab = tabRef.current.tabs.find((t) => t.workspace.id === id);
      if (tab && tab.gone === null) await api.closeWorkspace(id);
      setTabs((state) => removeTab(state, id));
      if (tab?.gone === "removed") forgetWorkspaceDrafts(id);
      return true;
    },
    [setTabs],
  );

  const removeWorkspace = useCallback(
    async (id: string) => {
      const hasTab = tabRef.current.tabs.some((t) => t.workspace.id === id);
      if (hasTab && !(await confirmLeaveUnsaved(id))) return;
      await api.removeWorkspace(id);
      setTabs((state) => removeTab(state, id));
      setWorkspaces((list) => list.filter((w) => w.id !== id));
      forgetWorkspaceDrafts(id);
    },
    [setTabs],
  );

  const updateSettings = useCallback(async (patch: SettingsPatch) => {
    const next = await api.updateSettings(patch);
    setSettings(next);
    return next;
  }, []);

  const value = useMemo<AppValue>(() => {
    const activeTab = tabState.tabs.find((tab) => tab.workspace.id === tabState.selected) ?? null;
    return {
      ready,
      loadError,
      loadProgress: succeeded / START_REQUESTS,
      info,
      settings,
      workspaces,
      tabs: tabState.tabs,
      active: activeTab?.workspace ?? null,
      activeGone: activeTab?.gone ?? null,
      providers,
      selectWorkspace,
      pickWorkspace,
      openWorkspace,
      openWorkspacePath,
      closeWorkspace,
      removeWorkspace,
      updateSettings,
    };
  }, [
    ready,
    loadError,
    succeeded,
    info,
    settings,
    workspaces,
    tabState,
    providers,
    selectWorkspace,
    pickWorkspace,
    openWorkspace,
    openWorkspacePath,
    closeWorkspace,
    removeWorkspace,
    updateSettings,
  ]);

  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
