// What the Team page looks up for its cards: the context window of each member through the shared
// per-server cache, the server's name, the member's current activity and the jobs each worker
// cannot take.
import { useCallback, useEffect, useMemo, useState } from "react";
import { api } from "../../api";
import { sameModel } from "../../data/models";
import { useTeamModels } from "../../data/team";
import { sizeTier, type SizeTier } from "../../data/teamDisplay";
import type { ModelRef, Provider, TeamActivity, TeamBarrier, TeamSetup } from "../../types";

const REMOVED_SERVER = "a removed server";

type ServerStatus = "loading" | "known" | "offline";

export interface RosterContext {
  status: ServerStatus;
  tokens: number | null;
}

/** The context window of each team model, through the shared per-server cache. */
export function useRosterContext(models: ModelRef[], providers: Provider[]) {
  const ids = [...new Set(models.map((m) => m.provider_id))].sort();
  const key = ids.join("\n");
  const servers = useMemo(
    () =>
      (key ? key.split("\n") : []).map(
        (id) => providers.find((p) => p.id === id) ?? ({ id, name: REMOVED_SERVER } as Provider),
      ),
    [key, providers],
  );
  const lists = useTeamModels(servers);
  return useCallback(
    (model: ModelRef): RosterContext => {
      const server = lists.find((s) => s.providerId === model.provider_id);
      if (!server || server.models === null) return { status: "loading", tokens: null };
      if (server.offline) return { status: "offline", tokens: null };
      const info = server.models.find((m) => m.id === model.model_id);
      return { status: "known", tokens: info?.context_length ?? null };
    },
    [lists],
  );
}

/** The tier of a card: medium while its server loads and its window is unknown. */
export function cardTier(context: RosterContext): SizeTier {
  if (context.status === "loading" && context.tokens === null) return "medium";
  return sizeTier(context.tokens);
}

export function serverName(providers: Provider[], providerId: string): string {
  return providers.find((p) => p.id === providerId)?.name ?? REMOVED_SERVER;
}

export function activityOf(activity: TeamActivity[], model: ModelRef): TeamActivity | undefined {
  return activity.find((a) => sameModel(a, model.provider_id, model.model_id));
}

/** The jobs each worker cannot take, asked again whenever the team changes; none when that fails. */
export function useTeamBarriers(config: TeamSetup): TeamBarrier[] {
  const [barriers, setBarriers] = useState<TeamBarrier[]>([]);
  useEffect(() => {
    let current = true;
    api.teamBarriers().then(
      (list) => {
        if (current) setBarriers(list);
      },
      () => {
        if (current) setBarriers([]);
      },
    );
    return () => {
      current = false;
    };
  }, [config]);
  return barriers;
}
