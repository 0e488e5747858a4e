// The Team page: the leader on top and its workers below as a tree of cards, each with its robot,
// what it is doing now, its trust, its jobs and its switches, and the pickers that build the team.
import { Server } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { Link } from "react-router-dom";
import { EmptyState, ErrorAlert, Hero } from "../../components/feedback";
import { sameModel } from "../../data/models";
import { useTeam, useTeamActivity } from "../../data/team";
import { modelKey, useNow } from "../../data/teamDisplay";
import { useApp } from "../../state/AppProvider";
import "./TeamPage.css";
import { ADD_CARD_WIDTH_PX, CARD_WIDTH_PX } from "./teamRules";
import { AddWorkerCard, ChooseLeaderCard, TeamNode } from "./TeamNode";
import { TeamTree, type TreeItem } from "./TeamTree";
import { useLeaderGaze } from "./useLeaderGaze";
import { activityOf, cardTier, useRosterContext, useTeamBarriers } from "./useRosterContext";

export function TeamPage() {
  const { providers, active } = useApp();
  const team = useTeam();
  const activity = useTeamActivity(active?.id);
  const page = useRef<HTMLDivElement>(null);
  useLeaderGaze(page);
  const { config } = team;
  const barriers = useTeamBarriers(config);

  const leader = config.leader;
  const workers = config.workers.filter((w) => !sameModel(leader, w.provider_id, w.model_id));
  const members = leader ? [leader, ...workers] : workers;
  const contextOf = useRosterContext(members, providers);
  const largest = Math.max(0, ...members.map((m) => contextOf(m).tokens ?? 0));
  const now = useNow(activity.some((a) => a.state !== "idle"));

  const hero = (
    <Hero title="Team" folded={!!leader && workers.length > 0} summary="How a team works">
      <p>
        Let several models work together. The leader is the model your workspace chats run on; it hands well-defined
        jobs (summaries, tests, docstrings, small edits, reviews) to its workers and checks what they send back. A team
        is optional; without one, chats use the model you pick in them.
      </p>
      <ol className="team-steps">
        <Step done={!!leader} n={1}>
          Choose a leader: your strongest model that can use tools.
        </Step>
        <Step done={workers.length > 0} n={2}>
          Add workers: smaller or faster models, on any server.
        </Step>
        <Step done={false} n={3}>
          Optionally, give them nicknames, pick each worker&apos;s jobs and how much the leader hands out.
        </Step>
      </ol>
    </Hero>
  );

  if (providers.length === 0) {
    return (
      <div className="page page-narrow team-page">
        {hero}
        <EmptyState icon={<Server size={32} />} title="Add a model server first">
          The team is made of models on your servers. Add one on the <Link to="/models">Models</Link> page.
        </EmptyState>
      </div>
    );
  }
  if (!team.loaded) {
    return (
      <div className="page team-page">
        {hero}
        {team.loadError ? (
          <ErrorAlert message={team.loadError} retry={() => void team.refresh()} />
        ) : (
          <p className="hint">Loading the team…</p>
        )}
      </div>
    );
  }

  const shared = {
    now,
    largest,
    profiles: config.profiles,
    providers,
    records: team.records,
    barriers,
    team,
  };
  const items: TreeItem[] = workers.map((worker) => {
    const entry = activityOf(activity, worker);
    const context = contextOf(worker);
    return {
      key: modelKey(worker),
      width: CARD_WIDTH_PX[cardTier(context)],
      busy: entry?.state === "running" && !entry.elsewhere,
      node: <TeamNode {...shared} model={worker} context={context} activity={entry} />,
    };
  });
  items.push({
    key: "add",
    width: ADD_CARD_WIDTH_PX,
    busy: false,
    node: <AddWorkerCard team={team} exclude={members} />,
  });
  const root = leader ? (
    <TeamNode
      {...shared}
      model={leader}
      leader
      context={contextOf(leader)}
      activity={activityOf(activity, leader)}
      barriers={[]}
    />
  ) : (
    <ChooseLeaderCard team={team} />
  );
  const error = team.error ?? team.loadError;
  return (
    <div ref={page} className="page team-page">
      {hero}
      <TeamTree root={root} items={items} />
      {error && <ErrorAlert message={error} />}
    </div>
  );
}

function Step({ done, n, children }: { done: boolean; n: number; children: ReactNode }) {
  return (
    <li className={done ? "done" : undefined}>
      <span className="team-step-mark" aria-hidden="true">
        {done ? "✓" : `${n}.`}
      </span>
      {done && <span className="visually-hidden">Done: </span>}
      {children}
    </li>
  );
}
