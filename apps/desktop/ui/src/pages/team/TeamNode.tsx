// A member's card: its robot, name, server, status, context, and the leader's or a worker's
// controls; and the cards that choose a leader and add a worker.
import { Crown, Plus } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, errorText } from "../../api";
import { askConfirm } from "../../components/confirm";
import { ErrorAlert } from "../../components/feedback";
import { BotAvatar, type BotState } from "../../data/BotAvatar";
import { sameModel } from "../../data/models";
import type { useTeam } from "../../data/team";
import { contextLabel, modelKey } from "../../data/teamDisplay";
import type { ModelProfile, ModelRef, Provider, TeamActivity, TeamBarrier, TrustRecord } from "../../types";
import { DelegationControl } from "./DelegationControl";
import { NicknameEditor } from "./NicknameEditor";
import { TeamModelPicker } from "./TeamModelPicker";
import {
  activityText,
  ADD_CARD_WIDTH_PX,
  barrierLine,
  CARD_WIDTH_PX,
  JUST_DONE_MS,
  needsToolTest,
  statusTone,
  trustFigures,
  trustStats,
} from "./teamRules";
import { ResetShareButton, TrustList } from "./TrustList";
import { cardTier, serverName, type RosterContext } from "./useRosterContext";
import { DirectEditsToggle, WorkerJobs } from "./workerSwitches";

/** True for 1600 ms after the state turns idle from another state; never on the first render. */
function useJustDone(state: BotState): boolean {
  const [flash, setFlash] = useState(false);
  const previous = useRef(state);
  useEffect(() => {
    const before = previous.current;
    previous.current = state;
    if (state !== "idle") {
      setFlash(false);
      return;
    }
    if (before === "idle") return;
    setFlash(true);
    const timer = setTimeout(() => setFlash(false), JUST_DONE_MS);
    return () => clearTimeout(timer);
  }, [state]);
  return flash;
}

interface NodeProps {
  model: ModelRef;
  leader?: boolean;
  context: RosterContext;
  largest: number;
  activity: TeamActivity | undefined;
  now: number;
  profiles: ModelProfile[];
  providers: Provider[];
  records: TrustRecord[];
  barriers: TeamBarrier[];
  team: ReturnType<typeof useTeam>;
}

export function TeamNode(props: NodeProps) {
  const { model, leader = false, context, team } = props;
  const tier = cardTier(context);
  const state: BotState = props.activity?.state ?? "idle";
  const justDone = useJustDone(state);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [changing, setChanging] = useState(false);
  const profile = props.profiles.find((p) => sameModel(p, model.provider_id, model.model_id));
  const nickname = profile?.nickname ?? null;
  const server = serverName(props.providers, model.provider_id);
  const name = nickname ?? model.model_id;
  const status = activityText(props.activity, leader, props.now);
  const records = props.records.filter((r) => sameModel(r, model.provider_id, model.model_id)).map(trustFigures);
  const barriers = props.barriers.filter((b) => sameModel(b, model.provider_id, model.model_id));

  async function remove() {
    const yes = await askConfirm({
      title: leader ? "Remove the leader?" : "Remove from the team?",
      detail: leader
        ? "Workspace chats go back to the model picked in each chat, and nothing is delegated."
        : "It takes no more jobs. You can add it back at any time.",
      message: `${name} on ${server}`,
      confirmLabel: "Remove",
    });
    if (!yes) return;
    setBusy(true);
    setError(null);
    try {
      if (leader) await team.setLeader(null);
      else {
        await api.setTeamWorker(model.provider_id, model.model_id, false);
        await team.refresh();
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  let contextText: ReactNode;
  if (context.status === "loading") contextText = "…";
  else if (context.tokens === null)
    contextText = (
      <span title="Treated as 4K for its size">
        {context.status === "offline" ? "server offline" : "context unknown"}
      </span>
    );
  else contextText = contextLabel(context.tokens) + (context.status === "offline" ? " · server offline" : "");

  const classes = [
    "card",
    "team-node",
    `tier-${tier}`,
    `state-${state}`,
    leader ? "leader" : "",
    justDone ? "just-done" : "",
  ].filter(Boolean);
  return (
    <div className={classes.join(" ")} style={{ width: CARD_WIDTH_PX[tier] }} data-model={modelKey(model)}>
      <BotAvatar
        model={model}
        tier={tier}
        state={state}
        leader={leader}
        awe={!leader && state === "idle"}
        title={`${name}: ${status}`}
      />
      <div className="team-node-body">
        <NicknameEditor model={model} nickname={nickname} />
        <div className="team-node-server">
          {nickname ? <code>{`${model.model_id} · ${server}`}</code> : `on ${server}`}
        </div>
        <span className={`badge ${statusTone(state)}`}>{status}</span>
        <div className="team-node-context">
          {contextText}
          {context.tokens !== null && props.largest > 0 && (
            <span className="context-meter" title={`${contextLabel(context.tokens)}, against the team's largest`}>
              <span style={{ width: `${Math.max(4, (100 * context.tokens) / props.largest)}%` }} />
            </span>
          )}
        </div>
        {leader ? (
          <>
            {changing ? (
              <TeamModelPicker
                exclude={[model]}
                action="Make leader"
                busy={busy}
                needsTools
                onPick={(pick) => {
                  setChanging(false);
                  void team.setLeader(pick);
                }}
                onCancel={() => setChanging(false)}
              />
            ) : (
              <div className="team-actions">
                <button type="button" className="link-button" disabled={busy} onClick={() => setChanging(true)}>
                  Change leader
                </button>
                <button
                  type="button"
                  className="link-button"
                  disabled={busy}
                  aria-label={`Stop using ${name} on ${server} as the leader`}
                  title="Workspace chats go back to the model picked in each chat, and nothing is delegated"
                  onClick={() => void remove()}
                >
                  Remove leader
                </button>
              </div>
            )}
            {error && <ErrorAlert className="team-card-error" message={error} />}
          </>
        ) : (
          <>
            <TrustList records={records} stats={records.length > 0 ? trustStats(records) : null} />
            {barriers.length > 0 && <p className="hint team-barriers">Can&apos;t take: {barrierLine(barriers)}</p>}
            <ResetShareButton model={model} name={name} records={records} refresh={team.refresh} onError={setError} />
            <WorkerJobs model={model} name={name} assigned={profile?.assigned_jobs ?? null} />
            <DirectEditsToggle model={model} on={profile?.direct_edits ?? false} needsTest={needsToolTest(barriers)} />
            <div className="team-actions">
              <button
                type="button"
                className="link-button"
                disabled={busy}
                aria-label={`Remove ${name} on ${server} from the team`}
                onClick={() => void remove()}
              >
                Remove from team
              </button>
            </div>
            {error && <ErrorAlert className="team-card-error" message={error} />}
          </>
        )}
      </div>
      {leader && <DelegationControl />}
    </div>
  );
}

export function ChooseLeaderCard({ team }: { team: ReturnType<typeof useTeam> }) {
  return (
    <div className="card team-node team-choose-leader" style={{ width: CARD_WIDTH_PX.large }}>
      <Crown size={28} aria-hidden="true" />
      <h3>Choose a leader</h3>
      <p className="hint">Workspace chats run on it, and it hands jobs to the workers.</p>
      <TeamModelPicker
        exclude={[]}
        action="Make leader"
        busy={false}
        needsTools
        onPick={(m) => void team.setLeader(m)}
      />
    </div>
  );
}

export function AddWorkerCard({ team, exclude }: { team: ReturnType<typeof useTeam>; exclude: ModelRef[] }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!open)
    return (
      <button
        type="button"
        className="card team-add"
        style={{ width: ADD_CARD_WIDTH_PX }}
        onClick={() => setOpen(true)}
      >
        <Plus size={22} aria-hidden="true" />
        <span>Add worker</span>
        <span className="hint">Any chat model on your servers.</span>
      </button>
    );
  return (
    <div className="card team-add open" style={{ width: ADD_CARD_WIDTH_PX }}>
      <h3>Add a worker</h3>
      <TeamModelPicker
        exclude={exclude}
        action="Add"
        busy={busy}
        needsTools={false}
        onPick={async (model) => {
          team.setError(null);
          setBusy(true);
          try {
            await api.setTeamWorker(model.provider_id, model.model_id, true);
            await team.refresh();
            setOpen(false);
          } catch (failure) {
            team.setError(errorText(failure));
          } finally {
            setBusy(false);
          }
        }}
        onCancel={() => setOpen(false)}
      />
    </div>
  );
}
