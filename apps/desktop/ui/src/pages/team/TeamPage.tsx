// The Team page: the leader on top and its workers below as a tree of cards, each with its robot,
// what it is doing now, its trust, its jobs and its switches, and the pickers that build the team.
import { Crown, Pencil, Plus, Server } from "lucide-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
  type RefObject,
} from "react";
import { Link } from "react-router-dom";
import { api, errorText } from "../../api";
import { askConfirm } from "../../components/confirm";
import { EmptyState, ErrorAlert, Hero } from "../../components/feedback";
import { useElementWidth } from "../../components/paneHooks";
import { BotAvatar, type BotState } from "../../data/BotAvatar";
import { modelSummary, sameModel } from "../../data/models";
import { useTeam, useTeamActivity, useTeamModels, type ServerModels } from "../../data/team";
import { contextLabel, jobTypeLabel, modelKey, sizeTier, useNow, type SizeTier } from "../../data/teamDisplay";
import { useApp } from "../../state/AppProvider";
import type {
  JobType,
  ModelInfo,
  ModelProfile,
  ModelRef,
  Provider,
  TeamActivity,
  TeamBarrier,
  TrustRecord,
} from "../../types";
import "./TeamPage.css";
import {
  activityText,
  ADD_CARD_WIDTH_PX,
  barrierLine,
  CARD_WIDTH_PX,
  DELEGATION_LEVELS,
  delegationLevel,
  GAZE_LIMIT_PX,
  JOB_TYPES,
  JUST_DONE_MS,
  needsToolTest,
  NICKNAME_TOO_LONG,
  nicknameTooLong,
  sameJobs,
  statusTone,
  toggledJobs,
  treeLayout,
  trustFigures,
  trustMeter,
  trustStats,
  trustSummary,
  type TrustFigures,
} from "./teamRules";

const REMOVED_SERVER = "a removed server";

// ---- Shared lookups ----

type ServerStatus = "loading" | "known" | "offline";

interface RosterContext {
  status: ServerStatus;
  tokens: number | null;
}

/** The context window of each team model, through the shared per-server cache. */
function useRosterContext(models: ModelRef[], providers: Provider[]) {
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

function serverName(providers: Provider[], providerId: string): string {
  return providers.find((p) => p.id === providerId)?.name ?? REMOVED_SERVER;
}

function activityOf(activity: TeamActivity[], model: ModelRef): TeamActivity | undefined {
  return activity.find((a) => sameModel(a, model.provider_id, model.model_id));
}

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

/**
 * A value the user changes on the page before the back end confirms it: shown at once, rolled
 * back with the error on failure, and while a save is unconfirmed incoming data is adopted only
 * when it equals the value sent.
 */
function useOptimistic<T>(incoming: T, same: (a: T, b: T) => boolean) {
  const [shown, setShown] = useState(incoming);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sent = useRef<{ value: T } | null>(null);
  const [seen, setSeen] = useState(incoming);
  if (!same(seen, incoming)) {
    setSeen(incoming);
    if (sent.current === null) setShown(incoming);
    else if (same(sent.current.value, incoming)) {
      sent.current = null;
      setShown(incoming);
    }
  }
  const save = useCallback(
    async (value: T, send: () => Promise<unknown>) => {
      const before = shown;
      sent.current = { value };
      setShown(value);
      setSaving(true);
      setError(null);
      try {
        await send();
      } catch (failure) {
        sent.current = null;
        setShown(before);
        setError(errorText(failure));
      } finally {
        setSaving(false);
      }
    },
    [shown],
  );
  return { shown, saving, error, setError, save };
}

// ---- Model picker ----

function canUseTools(model: ModelInfo): boolean {
  return model.tool_test ? model.tool_test.passed : model.capabilities?.tools === "yes";
}

const PICK_SEPARATOR = "\u0000";

export function TeamModelPicker(props: {
  exclude: ModelRef[];
  action: string;
  busy: boolean;
  needsTools: boolean;
  onPick: (model: ModelRef, info: ModelInfo) => void;
  onCancel?: () => void;
}) {
  const { providers } = useApp();
  const servers = useTeamModels(providers);
  const [picked, setPicked] = useState("");
  const groups = servers.map((server: ServerModels) => {
    let models = (server.models ?? []).filter((m) => !props.exclude.some((e) => sameModel(e, server.providerId, m.id)));
    if (props.needsTools) models = [...models.filter(canUseTools), ...models.filter((m) => !canUseTools(m))];
    return { server, models };
  });
  const anyListed = groups.some((g) => g.models.length > 0);
  const anyLoading = servers.some((s) => s.models === null);
  const [pickedServer, pickedModel] = picked ? picked.split(PICK_SEPARATOR) : ["", ""];
  const pickedInfo = groups.find((g) => g.server.providerId === pickedServer)?.models.find((m) => m.id === pickedModel);
  const first = anyListed ? "Choose a model…" : anyLoading ? "Loading models…" : "No models to choose";
  return (
    <div className="team-picker">
      <select
        aria-label="Model"
        value={picked}
        disabled={props.busy || (!anyListed && !anyLoading)}
        onChange={(event) => setPicked(event.target.value)}
      >
        <option value="">{first}</option>
        {groups.map(({ server, models }) => (
          <optgroup
            key={server.providerId}
            label={
              server.models === null
                ? `${server.name} (loading…)`
                : server.offline
                  ? `${server.name} (not answering)`
                  : server.name
            }
          >
            {models.map((m) => {
              const summary = modelSummary(m);
              return (
                <option key={m.id} value={`${server.providerId}${PICK_SEPARATOR}${m.id}`}>
                  {summary ? `${m.id} (${summary})` : m.id}
                </option>
              );
            })}
          </optgroup>
        ))}
      </select>
      {props.needsTools && pickedInfo && !canUseTools(pickedInfo) && (
        <p className="hint warning-text">
          This model doesn&apos;t say it can use tools, so it may not manage the team&apos;s jobs.
        </p>
      )}
      <div className="team-actions">
        <button
          type="button"
          className="primary"
          disabled={props.busy || !pickedInfo}
          onClick={() => pickedInfo && props.onPick({ provider_id: pickedServer, model_id: pickedModel }, pickedInfo)}
        >
          {props.action}
        </button>
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}

// ---- Card parts ----

export function NicknameEditor(props: { model: ModelRef; nickname: string | null }) {
  const { model, nickname } = props;
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<{ value: string | null; base: string | null } | null>(null);
  const skipBlur = useRef(false);
  if (saved && saved.base !== nickname) setSaved(null);
  const shownName = saved ? saved.value : nickname;

  function start() {
    setDraft(shownName ?? "");
    setError(null);
    skipBlur.current = false;
    setEditing(true);
  }

  async function commit() {
    if (skipBlur.current) {
      skipBlur.current = false;
      return;
    }
    const text = draft.trim();
    if (text === (shownName ?? "")) {
      setEditing(false);
      return;
    }
    if (nicknameTooLong(text)) {
      setError(NICKNAME_TOO_LONG);
      return;
    }
    setSaving(true);
    try {
      await api.setModelNickname(model, text === "" ? null : text);
      setSaved({ value: text === "" ? null : text, base: nickname });
      setError(null);
      setEditing(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="nickname-editor">
      {editing ? (
        <input
          className="nickname-input"
          autoFocus
          value={draft}
          placeholder={model.model_id}
          aria-label={`Nickname for ${model.model_id}`}
          aria-invalid={nicknameTooLong(draft)}
          disabled={saving}
          onChange={(event) => setDraft(event.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.nativeEvent.isComposing) event.currentTarget.blur();
            else if (event.key === "Escape") {
              skipBlur.current = true;
              setError(null);
              setEditing(false);
            }
          }}
        />
      ) : (
        <span className="team-name">
          <span className={shownName ? "" : "muted"}>{shownName ?? model.model_id}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={shownName ? `Rename ${shownName}` : `Give ${model.model_id} a nickname`}
            title={shownName ? "Rename" : "Give it a nickname"}
            onClick={start}
          >
            <Pencil size={13} />
          </button>
        </span>
      )}
      {error && <ErrorAlert className="team-card-error" message={error} />}
    </div>
  );
}

export function WorkerJobs(props: { model: ModelRef; name: string; assigned: JobType[] | null }) {
  const { model } = props;
  const jobs = useOptimistic<JobType[] | null>(props.assigned, sameJobs);
  const [picking, setPicking] = useState(false);
  const list = jobs.shown ?? [];
  const any = jobs.shown === null && !picking;

  function setAny(on: boolean) {
    if (!on) {
      setPicking(true);
      return;
    }
    setPicking(false);
    if (jobs.shown !== null) void jobs.save(null, () => api.setWorkerJobs(model, null));
  }

  function toggle(job: JobType, on: boolean) {
    const next = toggledJobs(list, job, on);
    if (!next) return;
    setPicking(false);
    void jobs.save(next, () => api.setWorkerJobs(model, next));
  }

  const onlyOne = !any && list.length === 1;
  return (
    <fieldset className="worker-jobs" disabled={jobs.saving}>
      <legend className="visually-hidden">Jobs for {props.name}</legend>
      <label className="check">
        <input type="checkbox" checked={any} onChange={(event) => setAny(event.target.checked)} />
        Takes any job
      </label>
      {!any && (
        <>
          {jobs.shown === null && <p className="hint">Pick the jobs it takes.</p>}
          <div className="worker-job-list">
            {JOB_TYPES.map((job) => {
              const checked = list.includes(job);
              const last = onlyOne && checked;
              return (
                <label
                  key={job}
                  className="check"
                  title={last ? "A worker needs at least one job; tick “Takes any job” instead" : undefined}
                >
                  <input
                    type="checkbox"
                    checked={checked}
                    disabled={last}
                    onChange={(event) => toggle(job, event.target.checked)}
                  />
                  {jobTypeLabel(job)}
                </label>
              );
            })}
          </div>
        </>
      )}
      {jobs.error && <ErrorAlert className="team-card-error" message={jobs.error} />}
    </fieldset>
  );
}

export function DirectEditsToggle(props: { model: ModelRef; on: boolean; needsTest: boolean }) {
  const { model } = props;
  const direct = useOptimistic(props.on, (a, b) => a === b);
  const blocked = props.needsTest && !direct.shown;
  const hint = blocked
    ? "Needs the tool test first."
    : "Its code tasks land in your project without the leader checking them first.";
  return (
    <div className="direct-edits">
      <label className="check" title={blocked ? hint : undefined}>
        <input
          type="checkbox"
          checked={direct.shown}
          disabled={blocked || direct.saving}
          onChange={(event) => {
            const on = event.target.checked;
            void direct.save(on, () => api.setWorkerDirect(model, on));
          }}
        />
        Can change files directly
      </label>
      <p className="hint">{hint}</p>
      {direct.error && <ErrorAlert className="team-card-error" message={direct.error} />}
    </div>
  );
}

export function ResetShareButton(props: {
  model: ModelRef;
  name: string;
  records: TrustFigures[];
  refresh: () => Promise<void>;
  onError: (text: string | null) => void;
}) {
  const [busy, setBusy] = useState(false);
  if (!props.records.some((r) => r.share < 100)) return null;
  async function reset() {
    const yes = await askConfirm({
      title: `Give ${props.name} its full share of every job type?`,
      detail: "It goes back on probation; its counts stay.",
      confirmLabel: "Reset share",
    });
    if (!yes) return;
    setBusy(true);
    props.onError(null);
    try {
      await api.resetTrust(props.model);
      await props.refresh();
    } catch (failure) {
      props.onError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }
  return (
    <button
      type="button"
      className="link-button"
      disabled={busy}
      title="Give it the full share of every job type again, on probation (the counts stay)"
      onClick={() => void reset()}
    >
      Reset share
    </button>
  );
}

export function DelegationControl() {
  const { settings, updateSettings } = useApp();
  const [error, setError] = useState<string | null>(null);
  if (!settings) return null;
  const value = delegationLevel(settings.team_delegation);
  const hint = DELEGATION_LEVELS.find((level) => level.value === value)?.hint;
  return (
    <div className="delegation-control">
      <label>
        Delegation
        <select
          value={value}
          onChange={(event) => {
            setError(null);
            updateSettings({ team_delegation: event.target.value }).catch((failure) => setError(errorText(failure)));
          }}
        >
          {DELEGATION_LEVELS.map((level) => (
            <option key={level.value} value={level.value}>
              {level.label}
            </option>
          ))}
        </select>
      </label>
      <p className="hint">{hint}</p>
      {error && <ErrorAlert message={error} />}
    </div>
  );
}

function TrustList({ records, stats }: { records: TrustFigures[]; stats: ReturnType<typeof trustStats> | null }) {
  return (
    <>
      {stats && (
        <dl className="trust-stats">
          <div>
            <dt>{stats.jobs.replace(/^\d+ /, "")}</dt>
            <dd>{stats.jobs.split(" ")[0]}</dd>
          </div>
          <div>
            <dt>used</dt>
            <dd>{stats.used}</dd>
          </div>
          <div>
            <dt>average</dt>
            <dd>{stats.average}</dd>
          </div>
        </dl>
      )}
      {records.length === 0 ? (
        <p className="hint">No jobs yet; every job starts on probation.</p>
      ) : (
        <ul className="trust-list">
          {records.map((record) => {
            const meter = trustMeter(record);
            return (
              <li key={record.job_type} title={trustSummary(record)}>
                <span>
                  {jobTypeLabel(record.job_type)} · {record.level}
                  {record.share < 100 ? ` · ${record.share}%` : ""}
                </span>
                <span className={`trust-meter ${meter.tone}`}>
                  <span style={{ width: `${meter.percent}%` }} />
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

// ---- The card ----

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

function ChooseLeaderCard({ team }: { team: ReturnType<typeof useTeam> }) {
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

function AddWorkerCard({ team, exclude }: { team: ReturnType<typeof useTeam>; exclude: ModelRef[] }) {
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

// ---- The tree ----

interface TreeItem {
  key: string;
  width: number;
  busy: boolean;
  node: ReactNode;
}

export function TeamTree({ root, items }: { root: ReactNode; items: TreeItem[] }) {
  const [measure, width] = useElementWidth();
  const layout = treeLayout(
    width,
    items.map((i) => i.width),
    items.map((i) => i.busy),
  );
  if (layout.kind === "list") {
    return (
      <div ref={measure} className="team-tree list">
        <div className="team-root">{root}</div>
        <div className="team-list">
          {items.map((item) => (
            <div key={item.key} className={`team-list-item${item.busy ? " busy" : ""}`}>
              {item.node}
            </div>
          ))}
        </div>
      </div>
    );
  }
  const style = {
    gridTemplateColumns: `repeat(${2 * layout.columns}, ${layout.halfWidth}px)`,
  } as CSSProperties;
  return (
    <div ref={measure} className="team-tree grid">
      <div className={`team-root${layout.rootBusy ? " busy" : ""}`}>{root}</div>
      <div className="team-grid" style={style}>
        {layout.rows.map((row, r) => (
          <div
            key={`lines-${r}`}
            className={`team-lines${row.drawTrunk ? " trunk" : ""}${row.trunkBusy ? " trunk-busy" : ""}`}
            style={
              {
                gridRow: r + 1,
                gridColumn: "1 / -1",
                "--bar-from": `${row.barFrom}px`,
                "--bar-width": `${row.barWidth}px`,
                "--trunk": `${row.trunk}px`,
                ...(row.flow ? { "--flow-from": `${row.flow.from}px`, "--flow-width": `${row.flow.width}px` } : {}),
              } as CSSProperties
            }
            data-flow={row.flow ? "on" : undefined}
          >
            {row.flow && <span className="team-flow" />}
          </div>
        ))}
        {items.map((item, i) => {
          const place = layout.items[i];
          return (
            <div
              key={item.key}
              className={`team-item${item.busy ? " busy" : ""}`}
              data-key={item.key}
              style={{ gridRow: place.row + 1, gridColumn: `${place.halfColumn} / span 2` }}
            >
              {item.node}
            </div>
          );
        })}
      </div>
    </div>
  );
}

/** Idle workers look towards the leader during their awe moment. */
function useLeaderGaze(root: RefObject<HTMLDivElement | null>) {
  const frame = useRef(0);
  const update = useCallback(() => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      const page = root.current;
      const leader = page?.querySelector(".team-node.leader .bot-avatar");
      if (!page || !leader) return;
      const box = leader.getBoundingClientRect();
      const center = box.left + box.width / 2;
      for (const avatar of page.querySelectorAll<HTMLElement>(".bot-avatar.awe")) {
        const own = avatar.getBoundingClientRect();
        if (own.width <= 0) continue;
        const offset = (((center - (own.left + own.width / 2)) * 100) / own.width / 4).toFixed(1);
        const px = Math.min(GAZE_LIMIT_PX, Math.max(-GAZE_LIMIT_PX, Number(offset)));
        avatar.style.setProperty("--gaze-x", `${px.toFixed(1)}px`);
      }
    });
  }, [root]);
  useLayoutEffect(update);
  useEffect(() => {
    if (!root.current) return;
    const observer = new ResizeObserver(update);
    observer.observe(root.current);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, [root, update]);
}

// ---- The page ----

export function TeamPage() {
  const { providers, active } = useApp();
  const team = useTeam();
  const activity = useTeamActivity(active?.id);
  const [barriers, setBarriers] = useState<TeamBarrier[]>([]);
  const page = useRef<HTMLDivElement>(null);
  useLeaderGaze(page);
  const { config } = team;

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
