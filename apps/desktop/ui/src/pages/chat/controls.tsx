// The controls below the composer and in the chat header: thinking level, skills, the team line
// and the context ring.
import { Users } from "lucide-react";
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { useContextMenu, type ContextMenuItem } from "../../components/ContextMenu";
import { ErrorAlert } from "../../components/feedback";
import { usePressOutside } from "../../components/menuKeys";
import { BotAvatar, type BotState } from "../../data/BotAvatar";
import { modelLabel, sameModel } from "../../data/models";
import { jobTypeLabel } from "../../data/teamDisplay";
import { useSkills } from "../../data/useSkills";
import { useTeamActivity } from "../../data/team";
import type { Access, ContextState, ModelRef, SkillInfo, Task, TeamActivity, TeamSetup, Thinking } from "../../types";
import { contextName, contextText, contextTooltip, contextView } from "./contextView";

export const THINKING_LEVELS: Array<{ value: Thinking; label: string }> = [
  { value: "default", label: "Default" },
  { value: "off", label: "Off" },
  { value: "low", label: "Low" },
  { value: "medium", label: "Medium" },
  { value: "high", label: "High" },
];

export function ThinkingPicker({ value, onChange }: { value: Thinking; onChange: (value: Thinking) => void }) {
  return (
    <label
      className="thinking-picker"
      title="How much the model may think before it answers. Default leaves it to the model."
    >
      <span className="visually-hidden">Thinking</span>
      <select aria-label="Thinking" value={value} onChange={(event) => onChange(event.target.value as Thinking)}>
        {THINKING_LEVELS.map((level) => (
          <option key={level.value} value={level.value}>
            {`Thinking: ${level.label}`}
          </option>
        ))}
      </select>
    </label>
  );
}

const BRAINSTORMING = "brainstorming";

export function SkillsMenu({
  chatKey,
  attached,
  onChange,
}: {
  chatKey: string;
  attached: string[];
  onChange: (skills: string[]) => Promise<boolean>;
}) {
  const skills = useSkills({ watch: false });
  const [open, setOpen] = useState(false);
  const [selection, setSelection] = useState<string[]>(attached);
  const sent = useRef<string | null>(null);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const shownKey = useRef(chatKey);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const changedChat = shownKey.current !== chatKey;
    shownKey.current = chatKey;
    if (changedChat || sent.current === null || JSON.stringify(attached) === sent.current) {
      setSelection(attached);
      sent.current = null;
    }
  }, [chatKey, attached]);

  usePressOutside(open, [popover, button], () => setOpen(false));

  function toggle(id: string) {
    const next = selection.includes(id) ? selection.filter((s) => s !== id) : [...selection, id];
    const before = attached;
    const key = chatKey;
    const text = JSON.stringify(next);
    setSelection(next);
    sent.current = text;
    chain.current = chain.current.then(async () => {
      const applied = await onChange(next);
      if (!applied && sent.current === text) {
        sent.current = null;
        if (shownKey.current === key) setSelection(before);
      }
    });
  }

  const listed: SkillInfo[] = (skills.catalog?.packs ?? [])
    .flatMap((pack) => pack.skills)
    .filter((skill) => skill.name !== BRAINSTORMING || selection.includes(skill.id));
  return (
    <span className="skills-menu">
      <button
        ref={button}
        type="button"
        aria-expanded={open}
        onClick={() => {
          if (!open) skills.reload();
          setOpen((o) => !o);
        }}
      >
        Skills{selection.length ? ` · ${selection.length}` : ""}
      </button>
      {open && (
        <div
          ref={popover}
          className="skills-popover"
          role="dialog"
          aria-label="Skills for this chat"
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.preventDefault();
              setOpen(false);
              button.current?.focus();
            }
          }}
        >
          {skills.loadError !== null ? (
            <ErrorAlert message={`Could not read the skills: ${skills.loadError}`} retry={skills.reload} />
          ) : !skills.catalog ? (
            <p className="hint">Loading skills…</p>
          ) : listed.length === 0 ? (
            <p className="hint">
              No skills installed. Get some on the <Link to="/skills">Skills</Link> page.
            </p>
          ) : (
            listed.map((skill) => (
              <label key={skill.id} className="skill-option" title={skill.description}>
                <input type="checkbox" checked={selection.includes(skill.id)} onChange={() => toggle(skill.id)} />
                <span className="skill-name">{skill.name}</span>
                <span className="skill-description">{skill.description}</span>
              </label>
            ))
          )}
        </div>
      )}
    </span>
  );
}

function activityText(entry: TeamActivity | undefined): string {
  if (!entry || entry.state === "idle") return "idle";
  if (entry.state === "waiting") return "waiting for a slot";
  if (entry.state === "waiting_on_workers") return "waiting on workers";
  if (entry.job_type) return `working on ${jobTypeLabel(entry.job_type).toLowerCase()}`;
  return "working";
}

export function TeamStatus({
  workspaceId,
  team,
  running,
  access,
}: {
  workspaceId: string;
  team: TeamSetup;
  running: Task[];
  model: ModelRef | null;
  access: Access;
}) {
  const activity = useTeamActivity(workspaceId);
  const workers = team.workers.filter((w) => !(team.leader && sameModel(team.leader, w.provider_id, w.model_id)));
  if (!team.leader && workers.length === 0) return null;
  const teamLink = <Link to="/team">Team</Link>;
  if (!team.leader) {
    return <span className="team-status hint">Workers are set up, but the team has no leader yet ({teamLink}).</span>;
  }
  if (workers.length === 0) return <span className="team-status">Leader, but no workers yet ({teamLink}).</span>;
  if (access === "none") {
    return <span className="team-status hint">No delegation in No files mode: workers need the workspace.</span>;
  }
  const labels = workers.map((w) => modelLabel(team.profiles, w));
  const entries = workers.map((w) => activity.find((a) => sameModel(a, w.provider_id, w.model_id)));
  // Every running worker job counts, whichever workspace it works in.
  const jobs = running.length;
  const described = workers.map((_, i) => `${labels[i]}: ${activityText(entries[i])}`);
  return (
    <span className="team-status active" title={`Can hand jobs to: ${labels.join(", ")}`}>
      <Users size={14} aria-hidden="true" />
      {` Leading ${workers.length} worker${workers.length === 1 ? "" : "s"}`}
      {jobs > 0 && ` · ${jobs} worker job${jobs === 1 ? "" : "s"} running`}{" "}
      <Link to="/team" className="team-avatars" aria-label={`Open the Team page. ${described.join("; ")}`}>
        {workers.map((worker, i) => (
          <BotAvatar
            key={`${worker.provider_id}/${worker.model_id}`}
            model={worker}
            tier="small"
            size={18}
            state={(entries[i]?.state ?? "idle") as BotState}
            title={described[i]}
          />
        ))}
      </Link>
    </span>
  );
}

export function ContextRing({
  state,
  onCompact,
  onStop,
  running,
}: {
  state: ContextState;
  onCompact: () => void;
  onStop?: () => void;
  running: boolean;
}) {
  const view = contextView(state);
  const menu = useContextMenu();
  const button = useRef<HTMLButtonElement>(null);
  const openRef = useRef(false);
  openRef.current = menu.isOpen;
  // A press on the button while the menu is open only closes it.
  const pressedOpen = useRef(false);

  const items = (): ContextMenuItem[] => {
    const list: ContextMenuItem[] = [{ label: contextText(state), onSelect: () => {}, disabled: true }];
    if (state.error)
      list.push({
        label: `Couldn't compact: ${state.error}`,
        onSelect: () => {},
        disabled: true,
        tone: "warning",
        wrap: true,
      });
    if (state.pending) list.push({ label: "Compacting at the next step", onSelect: () => {}, disabled: true });
    else if (running && !state.compacting)
      list.push({ label: "Takes effect at the next step", onSelect: () => {}, disabled: true });
    list.push({ label: "Compact now", onSelect: onCompact, disabled: state.compacting || !state.can_compact });
    if (state.compacting && onStop) list.push({ label: "Stop compacting", onSelect: onStop });
    return list;
  };

  const place = () => {
    const box = button.current?.getBoundingClientRect();
    if (box) menu.openAt(box.left, box.top, items(), true, button.current);
  };

  // While the menu is open it follows the state.
  const follow = useEffectEvent(() => {
    if (openRef.current) place();
  });
  useEffect(() => follow(), [state, running]);

  const percent = Math.min(100, Math.max(0, view.percent ?? 0));
  return (
    <>
      <button
        ref={button}
        type="button"
        className={`context-ring ${view.kind}${state.error ? " failed" : ""}`}
        aria-label={contextName(state)}
        title={contextTooltip(state)}
        onMouseDown={() => {
          pressedOpen.current = menu.isOpen;
        }}
        onClick={() => {
          const wasOpen = pressedOpen.current || menu.isOpen;
          pressedOpen.current = false;
          if (!wasOpen) place();
        }}
      >
        <svg viewBox="0 0 24 24" width={18} height={18} aria-hidden="true">
          {view.kind === "unknown" ? (
            <circle className="ring-dashed" cx={12} cy={12} r={9.5} fill="none" strokeDasharray="2 2" />
          ) : (
            <circle className="ring-track" cx={12} cy={12} r={9.5} fill="none" />
          )}
          {view.kind === "compacting" && (
            <circle
              className="ring-running"
              cx={12}
              cy={12}
              r={9.5}
              fill="none"
              pathLength={100}
              strokeDasharray="25 75"
            />
          )}
          {view.percent !== null && (
            <circle
              className="ring-fill"
              cx={12}
              cy={12}
              r={9.5}
              fill="none"
              pathLength={100}
              strokeDasharray={`${percent} 100`}
              transform="rotate(-90 12 12)"
            />
          )}
        </svg>
        <span className="context-ring-label">{view.label}</span>
      </button>
      {menu.menu}
    </>
  );
}
