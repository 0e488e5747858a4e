// Team data hooks shared by Home, Models and the team pages.
import { useCallback, useEffect, useEffectEvent, useRef, useState, useSyncExternalStore } from "react";
import { api, errorText, isUnreachable, onResync, subscribeEvents, useAppEvents, type AppEventType } from "../api";
import { requestCounter } from "../lib/counter";
import { shareRequest } from "../lib/share";
import type { ModelInfo, ModelProfile, ModelRef, Provider, Task, TeamActivity, TeamSetup, TrustRecord } from "../types";
import { chatModels, sameModel } from "./models";

export const emptyTeam: TeamSetup = { leader: null, workers: [], profiles: [] };

/** Counts resyncs, so that effects can depend on it. */
export function useResyncCount(): number {
  const [count, setCount] = useState(0);
  useEffect(() => onResync(() => setCount((n) => n + 1)), []);
  return count;
}

export function useTeam() {
  const [config, setConfig] = useState<TeamSetup>(emptyTeam);
  const [loaded, setLoaded] = useState(false);
  const [records, setRecords] = useState<TrustRecord[]>([]);
  const [running, setRunning] = useState<Task[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const refreshes = useRef(requestCounter());
  const leaderChanges = useRef(0);

  const refresh = useCallback(async () => {
    const ticket = refreshes.current.next();
    const leaderChangesBefore = leaderChanges.current;
    const [setup, trust, tasks] = await shareRequest("team", () =>
      Promise.allSettled([api.teamConfig(), api.trustRecords(), api.listTasks()]),
    );
    if (!refreshes.current.isLatest(ticket)) return;
    if (setup.status === "fulfilled") {
      if (leaderChanges.current === leaderChangesBefore) setConfig(setup.value);
      setLoaded(true);
    }
    if (trust.status === "fulfilled") setRecords(trust.value);
    if (tasks.status === "fulfilled") {
      setRunning(tasks.value.filter((task) => task.job_type && task.status === "running"));
    }
    const failed = [setup, trust, tasks].find((result) => result.status === "rejected");
    setLoadError(failed && failed.status === "rejected" ? errorText(failed.reason) : null);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useAppEvents((event) => {
    if (event.type === "team_changed" || event.type === "providers_changed") void refresh();
    else if (event.type === "task_updated") {
      const task = event.task;
      if (!task?.job_type) return;
      setRunning((list) => {
        const rest = list.filter((t) => t.id !== task.id);
        return task.status === "running" ? [...rest, task] : rest;
      });
    }
  });

  const isWorker = useCallback(
    (providerId: string, modelId: string) => config.workers.some((w) => sameModel(w, providerId, modelId)),
    [config],
  );

  const setLeader = useCallback(async (leader: ModelRef | null) => {
    setError(null);
    leaderChanges.current += 1;
    try {
      setConfig(await api.setTeamLeader(leader));
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  return { config, loaded, records, running, error, setError, loadError, refresh, isWorker, setLeader };
}

const ACTIVITY_DEBOUNCE_MS = 150;
const ACTIVITY_POLL_MS = 4000;
const ACTIVITY_EVENTS = new Set<AppEventType>([
  "team_changed",
  "task_updated",
  "tool_action_updated",
  "chat_message_started",
  "chat_finished",
]);

export function useTeamActivity(workspaceId: string | null | undefined): TeamActivity[] {
  const [activity, setActivity] = useState<TeamActivity[]>([]);
  const requests = useRef(requestCounter());
  const debounce = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(() => {
    const ticket = requests.current.next();
    if (!workspaceId) {
      setActivity([]);
      return;
    }
    api.teamActivity(workspaceId).then(
      (list) => {
        if (requests.current.isLatest(ticket)) setActivity(list);
      },
      () => {
        // A failed activity load keeps the previous list; the next event or poll loads again.
      },
    );
  }, [workspaceId]);

  useEffect(() => {
    load();
    return () => {
      if (debounce.current) clearTimeout(debounce.current);
    };
  }, [load]);

  useAppEvents((event) => {
    if (!ACTIVITY_EVENTS.has(event.type)) return;
    if (debounce.current) clearTimeout(debounce.current);
    debounce.current = setTimeout(load, ACTIVITY_DEBOUNCE_MS);
  });

  const busy = activity.some((entry) => entry.state !== "idle");
  useEffect(() => {
    if (!busy) return;
    const timer = setInterval(load, ACTIVITY_POLL_MS);
    return () => clearInterval(timer);
  }, [busy, load]);

  return activity;
}

// One page-wide cache of the model profiles.
let profiles: ModelProfile[] = [];
let profilesLoading = false;
let profilesSubscribed = false;
const profileListeners = new Set<() => void>();

function loadProfiles() {
  if (profilesLoading) return;
  profilesLoading = true;
  api
    .modelProfiles()
    .then((list) => {
      profiles = list;
      for (const listener of [...profileListeners]) listener();
    })
    .catch(() => {
      // A failed load leaves the cache as it was; the next user or event loads again.
    })
    .finally(() => {
      profilesLoading = false;
    });
}

function subscribeProfiles(listener: () => void) {
  profileListeners.add(listener);
  if (!profilesSubscribed) {
    profilesSubscribed = true;
    void subscribeEvents((event) => {
      if (event.type === "team_changed" || event.type === "providers_changed") loadProfiles();
    });
    loadProfiles();
  }
  return () => profileListeners.delete(listener);
}

export function useModelProfiles(): ModelProfile[] {
  return useSyncExternalStore(subscribeProfiles, () => profiles);
}

// One page-wide cache of each server's team_models answer. A server is asked once for its record
// as it is (its kind, address and key): again only when that record changes, after a resync,
// or, for a server whose listing failed, when the servers change; however many pages and
// workers show it.
const teamModels = new Map<string, ModelInfo[]>();
const offline = new Set<string>();
const askedFor = new Map<string, string>();
const teamModelListeners = new Set<() => void>();
let teamModelsVersion = 0;
let teamModelsResyncs = false;

function teamModelsChanged() {
  teamModelsVersion += 1;
  for (const listener of [...teamModelListeners]) listener();
}

function subscribeTeamModels(listener: () => void) {
  teamModelListeners.add(listener);
  if (!teamModelsResyncs) {
    teamModelsResyncs = true;
    // Events may have been missed: every server is asked again.
    onResync(() => askedFor.clear());
  }
  return () => teamModelListeners.delete(listener);
}

function serverRecord(provider: Provider): string {
  return `${provider.kind}\n${provider.base_url}\n${provider.has_api_key}`;
}

function askTeamModels(provider: Provider) {
  const id = provider.id;
  const record = serverRecord(provider);
  if (askedFor.get(id) === record) return;
  askedFor.set(id, record);
  shareRequest(`team-models:${id}`, () => api.teamModels(id)).then(
    (models) => {
      if (askedFor.get(id) !== record) return;
      teamModels.set(id, models);
      offline.delete(id);
      teamModelsChanged();
    },
    (error) => {
      if (askedFor.get(id) !== record) return;
      askedFor.delete(id);
      if (isUnreachable(error)) return;
      offline.add(id);
      teamModelsChanged();
    },
  );
}

export interface ServerModels {
  providerId: string;
  name: string;
  models: ModelInfo[] | null;
  offline: boolean;
}

export function useTeamModels(providers: Provider[]): ServerModels[] {
  useSyncExternalStore(subscribeTeamModels, () => teamModelsVersion);
  const resyncs = useResyncCount();
  const records = providers.map((p) => `${p.id}\n${serverRecord(p)}`).join("\n\n");
  const askAll = useEffectEvent(() => {
    for (const provider of providers) askTeamModels(provider);
  });

  useEffect(() => {
    askAll();
  }, [records, resyncs]);

  return providers.map((provider) => {
    const cached = teamModels.get(provider.id);
    const isOffline = offline.has(provider.id);
    return {
      providerId: provider.id,
      name: provider.name,
      models: cached ? chatModels(cached) : isOffline ? [] : null,
      offline: isOffline,
    };
  });
}
