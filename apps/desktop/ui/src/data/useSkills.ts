// The skill catalog and the skill actions, for the Skills page and the chat's skills menu. One
// action runs at a time; an action's catalog replaces the catalog, and a listing that started
// before it is dropped when it answers later.
import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { api, errorText, onResync } from "../api";
import type { SkillCatalog, SkillInfo, SkillUpdate } from "../types";
import { ESSENTIALS_PACK } from "./skillLibrary";

/** The comparison of the essentials pack never takes less than this. */
export const ESSENTIALS_CHECK_MIN_MS = 500;

export type PackUpdateState =
  { state: "checking" } | { state: "checked"; result: SkillUpdate } | { state: "updated"; pulled: number };

export type EssentialsState = "unknown" | "current" | "outdated" | "updated";

export interface SkillsHook {
  catalog: SkillCatalog | null;
  skills: SkillInfo[];
  reload: () => void;
  error: string | null;
  loadError: string | null;
  busy: string | null;
  updates: Record<string, PackUpdateState>;
  checkUpdates: (names: string[]) => void;
  install: (url: string) => Promise<boolean>;
  installEssentials: () => Promise<boolean>;
  essentials: EssentialsState;
  checkingEssentials: boolean;
  checkEssentials: () => void;
  update: (name: string) => Promise<boolean>;
  remove: (name: string) => Promise<boolean>;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * `watch` (the page): load on mount and after every resync, and compare the essentials pack
 * whenever it appears in the catalog. Without it (the skills menu) the catalog loads on request.
 */
export function useSkills({ watch = true }: { watch?: boolean } = {}): SkillsHook {
  const [catalog, setCatalog] = useState<SkillCatalog | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [updates, setUpdates] = useState<Record<string, PackUpdateState>>({});
  const [essentials, setEssentials] = useState<EssentialsState>("unknown");
  const [checkingEssentials, setCheckingEssentials] = useState(false);
  // Bumped by every listing and by every catalog an action brings: a listing applies its answer
  // only while it is the newest of both.
  const catalogTicket = useRef(0);
  const running = useRef<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(() => {
    const ticket = ++catalogTicket.current;
    setLoadError(null);
    api.listSkills().then(
      (answer) => {
        if (ticket === catalogTicket.current) setCatalog(answer);
      },
      (failure) => {
        if (ticket === catalogTicket.current) setLoadError(errorText(failure));
      },
    );
  }, []);

  const replaceCatalog = useCallback((next: SkillCatalog) => {
    catalogTicket.current += 1;
    setCatalog(next);
  }, []);

  const run = useCallback(
    async (key: string, work: () => Promise<SkillCatalog>): Promise<boolean> => {
      if (running.current !== null) return false;
      running.current = key;
      setBusy(key);
      setError(null);
      try {
        replaceCatalog(await work());
        return true;
      } catch (failure) {
        setError(errorText(failure));
        return false;
      } finally {
        running.current = null;
        setBusy(null);
      }
    },
    [replaceCatalog],
  );

  const install = useCallback((url: string) => run(`install:${url}`, () => api.installSkillPack(url)), [run]);
  const remove = useCallback((name: string) => run(`remove:${name}`, () => api.removeSkillPack(name)), [run]);
  const update = useCallback(
    (name: string) =>
      run(`update:${name}`, async () => {
        const answer = await api.updateSkillPack(name);
        setUpdates((all) => ({ ...all, [name]: { state: "updated", pulled: answer.pulled } }));
        return answer.catalog;
      }),
    [run],
  );
  const installEssentials = useCallback(async () => {
    const done = await run("install:essentials", () => api.installEssentials());
    if (done) setEssentials("updated");
    return done;
  }, [run]);

  const checkUpdates = useCallback((names: string[]) => {
    if (names.length === 0) return;
    setUpdates((all) => {
      const next = { ...all };
      for (const name of names) next[name] = { state: "checking" };
      return next;
    });
    api.checkSkillUpdates().then(
      (results) => {
        setUpdates((all) => {
          const next = { ...all };
          for (const result of results) next[result.name] = { state: "checked", result };
          return next;
        });
      },
      (failure) => {
        const text = errorText(failure);
        setUpdates((all) => {
          const next = { ...all };
          for (const name of names) next[name] = { state: "checked", result: { name, behind: null, error: text } };
          return next;
        });
      },
    );
  }, []);

  const checkEssentials = useCallback(() => {
    setCheckingEssentials(true);
    Promise.all([api.essentialsCurrent(), pause(ESSENTIALS_CHECK_MIN_MS)]).then(
      ([current]) => {
        if (!mounted.current) return;
        setEssentials(current ? "current" : "outdated");
        setCheckingEssentials(false);
      },
      (failure) => {
        if (!mounted.current) return;
        setError(errorText(failure));
        setCheckingEssentials(false);
      },
    );
  }, []);

  useEffect(() => {
    if (!watch) return;
    reload();
    return onResync(reload);
  }, [watch, reload]);

  const hasEssentials = catalog?.packs.some((pack) => pack.name === ESSENTIALS_PACK) ?? false;
  const compareEssentials = useEffectEvent(() => checkEssentials());
  useEffect(() => {
    if (!watch) return;
    if (hasEssentials) compareEssentials();
    else setEssentials("unknown");
  }, [watch, hasEssentials]);

  const skills = useMemo(() => (catalog?.packs ?? []).flatMap((pack) => pack.skills), [catalog]);

  return {
    catalog,
    skills,
    reload,
    error,
    loadError,
    busy,
    updates,
    checkUpdates,
    install,
    installEssentials,
    essentials,
    checkingEssentials,
    checkEssentials,
    update,
    remove,
  };
}
