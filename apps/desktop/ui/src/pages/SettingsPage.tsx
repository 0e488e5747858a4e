import { Check } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useLocation } from "react-router-dom";
import { api, errorText, openExternal, remoteMode } from "../api";
import { Logo } from "../components/Logo";
import { CopyButton, Wordmark } from "../components/feedback";
import { ProblemReports } from "../data/problems";
import { useApp } from "../state/AppProvider";
import type { AppSettings, RemoteStatus } from "../types";
import { commitNumber, jobTimeOptions, stepOptions } from "./settingsRules";

const SAVED_MS = 1800;
const NAV_SCROLL_QUIET_MS = 800;
const REMOTE_STARTING_POLL_MS = 1000;
const REMOTE_ERROR_POLL_MS = 5000;
const TEAM_MAX_JOBS = 8;
const QUEUE_MAX = 10;
const PORT_MIN = 1024;
const PORT_MAX = 65535;

type Save = (patch: Record<string, unknown>) => Promise<void>;

interface Feedback {
  saved: { row: string; serial: number } | null;
  failed: { row: string; text: string } | null;
}

function SavedMark({ serial }: { serial: number }) {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    setShown(true);
    const timer = setTimeout(() => setShown(false), SAVED_MS);
    return () => clearTimeout(timer);
  }, [serial]);
  if (!shown) return null;
  return (
    <span key={serial} className="saved-mark" role="status">
      <Check size={13} />
      Saved
    </span>
  );
}

function SettingRow(props: {
  id: string;
  title: string;
  description?: ReactNode;
  more?: ReactNode;
  control: ReactNode;
  feedback: Feedback;
  touch: (row: string) => void;
}) {
  const { feedback } = props;
  return (
    <div
      className={`field setting-row${props.description || props.more ? "" : " setting-row-single"}`}
      onChangeCapture={() => props.touch(props.id)}
    >
      <div className="setting-text">
        <label htmlFor={props.id} className="setting-title">
          {props.title}
        </label>
        {props.description && <p className="hint setting-description">{props.description}</p>}
        {props.more && (
          <details className="setting-more">
            <summary>More</summary>
            <p className="hint">{props.more}</p>
          </details>
        )}
        {feedback.failed?.row === props.id && (
          <p className="alert setting-failed" role="alert">
            Not saved: {feedback.failed.text}
          </p>
        )}
      </div>
      <div className="setting-control">
        {feedback.saved?.row === props.id && <SavedMark serial={feedback.saved.serial} />}
        {props.control}
      </div>
    </div>
  );
}

function Toggle({
  id,
  checked,
  onChange,
  disabled,
}: {
  id: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <input
      id={id}
      type="checkbox"
      role="switch"
      className="toggle"
      checked={checked}
      disabled={disabled}
      onChange={(event) => onChange(event.target.checked)}
    />
  );
}

export function NumberSetting(props: {
  id: string;
  value: number;
  min: number;
  max: number;
  correct: boolean;
  onCommit: (value: number) => void;
}) {
  const [text, setText] = useState(String(props.value));
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => setText(String(props.value)), [props.value]);

  function commit() {
    const outcome = commitNumber(text, props.value, props.min, props.max, props.correct);
    setText(String(outcome.shown));
    setNote(outcome.note);
    if (outcome.save !== null) props.onCommit(outcome.save);
  }

  return (
    <span className="number-setting">
      <input
        id={props.id}
        type="text"
        inputMode="numeric"
        className="number-input"
        value={text}
        onChange={(event) => {
          setText(event.target.value);
          setNote(null);
        }}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") event.currentTarget.blur();
        }}
      />
      {note && (
        <span className="hint number-note" role="status">
          {note}
        </span>
      )}
    </span>
  );
}

function SettingsGroup({
  id,
  title,
  intro,
  children,
}: {
  id: string;
  title: string;
  intro?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section id={id} className="settings-group" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`} className="section-title">
        {title}
      </h2>
      {intro && <p className="hint settings-intro">{intro}</p>}
      <div className="card settings-card">{children}</div>
    </section>
  );
}

function RemoteAccessSettings({
  settings,
  save,
  feedback,
  touch,
}: {
  settings: AppSettings;
  save: Save;
  feedback: Feedback;
  touch: (row: string) => void;
}) {
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [reads, setReads] = useState(0);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    api.remoteStatus().then(
      (answer) => {
        if (!live) return;
        setStatus(answer);
        const wait = answer.starting ? REMOTE_STARTING_POLL_MS : answer.error ? REMOTE_ERROR_POLL_MS : null;
        if (wait !== null) timer = setTimeout(() => setReads((n) => n + 1), wait);
      },
      () => {
        // A failed status read is ignored: the section keeps what it shows until the next read.
      },
    );
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [settings.remote_access, settings.remote_port, reads]);

  return (
    <>
      <SettingRow
        id="remote-access"
        title="Use Praxle from my other devices"
        description="Open Praxle in a browser on your phone or another computer, over Tailscale."
        more="It only listens on this computer's Tailscale address and only lets in devices signed in to Tailscale as you. It is full control, the same as sitting here: each chat's Mode and approvals still apply."
        control={
          <Toggle
            id="remote-access"
            checked={settings.remote_access}
            onChange={(on) => void save({ remote_access: on })}
          />
        }
        feedback={feedback}
        touch={touch}
      />
      <SettingRow
        id="remote-port"
        title="Port"
        description="The port remote access listens on (1024–65535)."
        control={
          <NumberSetting
            id="remote-port"
            value={settings.remote_port}
            min={PORT_MIN}
            max={PORT_MAX}
            correct={false}
            onCommit={(port) => void save({ remote_port: port })}
          />
        }
        feedback={feedback}
        touch={touch}
      />
      {settings.remote_access && status && (
        <div className="remote-status">
          {status.starting ? (
            <span className="hint">Starting…</span>
          ) : status.url ? (
            <span className="remote-url">
              Open on your device:{" "}
              <a
                href={status.url}
                onClick={(event) => {
                  event.preventDefault();
                  openExternal(status.url!);
                }}
              >
                {status.url}
              </a>{" "}
              <CopyButton text={status.url} label="Copy link" title="Copy link" />
            </span>
          ) : status.error ? (
            <span className="alert">Not available: {status.error}</span>
          ) : null}
        </div>
      )}
    </>
  );
}

const SECTIONS: Array<[string, string]> = [
  ["general", "General"],
  ["agent", "Chat & agent"],
  ["team", "Team"],
  ["queue", "Queue"],
  ["workspace", "This workspace"],
  ["remote", "Remote access"],
  ["problems", "Problem reports"],
  ["about", "About"],
];

export function SettingsPage() {
  const { settings, info, updateSettings, active } = useApp();
  const location = useLocation();
  const [feedback, setFeedback] = useState<Feedback>({ saved: null, failed: null });
  const [pageError, setPageError] = useState<string | null>(null);
  const [current, setCurrent] = useState("general");
  const touched = useRef<string | null>(null);
  const serial = useRef(0);
  const quietUntil = useRef(0);
  const body = useRef<HTMLDivElement>(null);
  const hasSettings = settings !== null;

  const touch = useCallback((row: string) => {
    touched.current = row;
  }, []);

  const report = useCallback(async (run: () => Promise<unknown>) => {
    setPageError(null);
    setFeedback((f) => ({ ...f, failed: null }));
    const row = touched.current;
    try {
      await run();
      if (row) setFeedback({ saved: { row, serial: ++serial.current }, failed: null });
    } catch (failure) {
      const text = errorText(failure);
      if (row) setFeedback({ saved: null, failed: { row, text } });
      else setPageError(text);
    }
  }, []);

  const save: Save = useCallback((patch) => report(() => updateSettings(patch)), [report, updateSettings]);

  // Open at the section named after "#" in the route once the settings are there.
  useEffect(() => {
    if (!hasSettings) return;
    const id = location.hash.replace(/^#/, "");
    if (!id) return;
    const frame = requestAnimationFrame(() => {
      const section = document.getElementById(id);
      if (!section) return;
      quietUntil.current = performance.now() + NAV_SCROLL_QUIET_MS;
      section.scrollIntoView({ block: "start" });
      setCurrent(id);
    });
    return () => cancelAnimationFrame(frame);
  }, [hasSettings, location.hash]);

  // The current section follows the scrolling.
  useEffect(() => {
    if (!hasSettings || !body.current) return;
    const visible = new Set<string>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) visible.add(entry.target.id);
          else visible.delete(entry.target.id);
        }
        if (performance.now() < quietUntil.current) return;
        const top = SECTIONS.find(([id]) => visible.has(id));
        if (top) setCurrent(top[0]);
      },
      { rootMargin: "0px 0px -70% 0px" },
    );
    body.current.querySelectorAll(".settings-group").forEach((section) => observer.observe(section));
    return () => observer.disconnect();
  }, [hasSettings, active?.id]);

  if (!settings) return null;
  const sections = SECTIONS.filter(([id]) => id !== "workspace" || active);
  const jobTime = jobTimeOptions(settings.team_job_timeout_secs);
  const row = (id: string) => ({ id, feedback, touch });

  return (
    <div className="page settings-page">
      <header className="settings-header">
        <h1>Settings</h1>
        <p className="hint">Changes are saved as you make them.</p>
      </header>
      {pageError && (
        <div className="alert" role="alert">
          {pageError}
        </div>
      )}
      <div className="settings-layout">
        <nav className="settings-nav" aria-label="Settings sections">
          {sections.map(([id, label]) => (
            <a
              key={id}
              href={`#/settings#${id}`}
              className={`settings-nav-item${current === id ? " active" : ""}`}
              aria-current={current === id ? "true" : undefined}
              onClick={(event) => {
                event.preventDefault();
                quietUntil.current = performance.now() + NAV_SCROLL_QUIET_MS;
                document.getElementById(id)?.scrollIntoView({ block: "start", behavior: "smooth" });
                setCurrent(id);
              }}
            >
              {label}
            </a>
          ))}
        </nav>
        <div className="settings-body" ref={body}>
          <SettingsGroup id="general" title="General">
            <SettingRow
              {...row("theme")}
              title="Theme"
              control={
                <select id="theme" value={settings.theme} onChange={(e) => void save({ theme: e.target.value })}>
                  <option value="system">Match system</option>
                  <option value="light">Light</option>
                  <option value="dark">Dark</option>
                </select>
              }
            />
            <SettingRow
              {...row("restore-last-workspace")}
              title="Reopen the last workspaces"
              description="When Praxle starts, reopen the tabs you had open."
              control={
                <Toggle
                  id="restore-last-workspace"
                  checked={settings.restore_last_workspace}
                  onChange={(on) => void save({ restore_last_workspace: on })}
                />
              }
            />
          </SettingsGroup>

          <SettingsGroup id="agent" title="Chat & agent">
            <SettingRow
              {...row("agent-max-steps")}
              title="Steps per reply"
              description="Rounds of reading, editing and commands before a reply pauses and offers Continue."
              more="With No limit a chat keeps going until the model is done or you press Stop; a queued task pauses after 200 steps."
              control={
                <select
                  id="agent-max-steps"
                  value={settings.agent_max_steps}
                  onChange={(e) => void save({ agent_max_steps: Number(e.target.value) })}
                >
                  {stepOptions(settings.agent_max_steps).map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
              }
            />
            <SettingRow
              {...row("agent-confine-commands")}
              title="Keep commands inside the project folder"
              description="Ask before commands reach outside the project, in every Mode."
              more={
                <>
                  Applies in Bypass too. A command that points at files outside the project asks you first; programs
                  that can run anything (PowerShell, cmd, bash, <code>python -c</code>…) and files that may hold secrets
                  are refused. A command that runs without asking runs in a sandbox, and so does every test or build
                  script it starts: it can read the project (but not its protected files), the system&apos;s programs
                  and your toolchains, not the rest of your home folder, other projects or mounted disks, and it can
                  write only inside the project and build caches; it can still reach the network. A command you approve
                  runs with your whole user account. Turn Commands off for a chat to be sure nothing outside the project
                  is touched. File edits are always limited to the project; reading a file outside it asks you first.
                </>
              }
              control={
                <Toggle
                  id="agent-confine-commands"
                  checked={settings.agent_confine_commands}
                  onChange={(on) => void save({ agent_confine_commands: on })}
                />
              }
            />
            <SettingRow
              {...row("expand-auto-applied")}
              title="Show changes applied without asking"
              description="Open the diff of changes made in Auto, Accept edits and Bypass, instead of one folded line."
              more="Changes waiting for you, and ones you approved, always show their diff."
              control={
                <Toggle
                  id="expand-auto-applied"
                  checked={settings.expand_auto_applied}
                  onChange={(on) => void save({ expand_auto_applied: on })}
                />
              }
            />
          </SettingsGroup>

          <SettingsGroup
            id="team"
            title="Team"
            intro={
              <>
                The leader, its workers and how much it delegates are set on the <Link to="/team">Team</Link> page.
              </>
            }
          >
            <SettingRow
              {...row("team-max-jobs")}
              title="Worker jobs at once"
              description={`How many jobs the workers may run at the same time, across all chats (1–${TEAM_MAX_JOBS}).`}
              control={
                <NumberSetting
                  id="team-max-jobs"
                  value={settings.team_max_jobs}
                  min={1}
                  max={TEAM_MAX_JOBS}
                  correct
                  onCommit={(value) => void save({ team_max_jobs: value })}
                />
              }
            />
            <SettingRow
              {...row("team-job-timeout")}
              title="Time limit per job"
              description="After this, Praxle gives up on the job and the leader does that piece itself."
              more="Waiting for a free slot doesn't count. A job that runs past the limit halves that worker's share of such jobs. Large models on slow machines may need longer."
              control={
                <select
                  id="team-job-timeout"
                  value={jobTime.selected}
                  onChange={(e) => void save({ team_job_timeout_secs: Number(e.target.value) })}
                >
                  {jobTime.options.map((option) => (
                    <option key={option.value} value={option.value}>
                      {option.label}
                    </option>
                  ))}
                </select>
              }
            />
          </SettingsGroup>

          <SettingsGroup id="queue" title="Queue" intro="Each workspace runs its own queue, one task at a time.">
            <SettingRow
              {...row("queue-max-running")}
              title="Workspaces running a task at once"
              description={`How many workspaces may run a task at the same time (1–${QUEUE_MAX}). Only tasks count: a replying chat holds just its own workspace.`}
              control={
                <NumberSetting
                  id="queue-max-running"
                  value={settings.queue.max_running}
                  min={1}
                  max={QUEUE_MAX}
                  correct
                  onCommit={(value) => void save({ queue: { max_running: value } })}
                />
              }
            />
            <SettingRow
              {...row("queue-max-per-provider")}
              title="Tasks at once per model server"
              description="With a team, every task runs on the leader, so its server is the one that counts."
              control={
                <NumberSetting
                  id="queue-max-per-provider"
                  value={settings.queue.max_per_provider}
                  min={1}
                  max={QUEUE_MAX}
                  correct
                  onCommit={(value) => void save({ queue: { max_per_provider: value } })}
                />
              }
            />
          </SettingsGroup>

          {active && (
            <SettingsGroup id="workspace" title={`This workspace: ${active.name}`}>
              <SettingRow
                {...row("workspace-git")}
                title="Use Git and GitHub"
                description="Turn off for a plain folder, such as one you only use to try out models."
                more="The Git and GitHub pages are hidden and this workspace's chats get no Git tools. Nothing in the folder changes, and you can turn it back on at any time."
                control={
                  <Toggle
                    id="workspace-git"
                    checked={active.git_enabled}
                    onChange={(on) => void report(() => api.setWorkspaceGit(active.id, on))}
                  />
                }
              />
            </SettingsGroup>
          )}

          <SettingsGroup
            id="remote"
            title="Remote access"
            intro={
              remoteMode
                ? "You are using Praxle remotely now: turning this off ends this page's connection."
                : undefined
            }
          >
            <RemoteAccessSettings settings={settings} save={save} feedback={feedback} touch={touch} />
          </SettingsGroup>

          <SettingsGroup
            id="problems"
            title="Problem reports"
            intro="Crashes, freezes and page errors are kept here so you can copy them into a bug report. Nothing is sent anywhere."
          >
            <div className="settings-problems">
              <ProblemReports />
            </div>
          </SettingsGroup>

          <SettingsGroup id="about" title="About">
            {info && (
              <div className="about-card">
                <div className="about-brand">
                  <Logo className="about-logo" />
                  <Wordmark className="about-name" />
                </div>
                <dl className="about-facts">
                  <dt>Version</dt>
                  <dd>{info.version}</dd>
                  <dt>Database</dt>
                  <dd>schema v{info.schema_version}</dd>
                  <dt>Data folder</dt>
                  <dd className="mono">{info.data_dir}</dd>
                </dl>
              </div>
            )}
          </SettingsGroup>
        </div>
      </div>
    </div>
  );
}
