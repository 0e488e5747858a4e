import { Check, Circle, Crown, Folder, FolderGit2, FolderOpen, Trash, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useNavigate } from "react-router-dom";
import { api, errorText, onResync, remoteMode, useAppEvents } from "../api";
import { askConfirm } from "../components/confirm";
import { useContextMenu } from "../components/ContextMenu";
import { pathMenuItems } from "../components/pathMenu";
import { modelLabel, sameModel } from "../data/models";
import { useModelProfiles, useTeam, useTeamActivity, useTeamModels } from "../data/team";
import { requestCounter } from "../lib/counter";
import { relativeTime } from "../lib/format";
import { useApp } from "../state/AppProvider";
import type { AppSettings, ChatSession, Task, TeamActivity, Workspace } from "../types";

const EXAMPLE_PATH = "~/projects/my-app";
const RECENT_CHATS = 4;

interface Step {
  title: string;
  done: boolean;
  text: ReactNode;
}

function GettingStarted({ settings }: { settings: AppSettings }) {
  const { workspaces, providers, updateSettings } = useApp();
  const steps: Step[] = [
    {
      title: "Open a project folder",
      done: workspaces.length > 0,
      text: "Use Open folder… below. Praxle only reads it until you allow more.",
    },
    {
      title: "Add a model server",
      done: providers.length > 0,
      text: (
        <>
          On <Link to="/models">Models</Link>, click Scan to find LM Studio, Ollama, vLLM or llama.cpp on this computer,
          your network or your Tailscale machines, or add one by hand. Then use Test tools on a model.
        </>
      ),
    },
    {
      title: "Chat about your code",
      done: false,
      text: (
        <>
          In <Link to="/workspace">Chat &amp; files</Link>, pick a Mode under the message box: Plan only reads, Manual
          asks before every change, and Auto applies edits and runs tests and builds.
        </>
      ),
    },
    {
      title: "Optional: connect GitHub",
      done: settings.github !== "none",
      text: (
        <>
          On <Link to="/github">GitHub</Link>, use your GitHub CLI login to work on issues and open pull requests.
        </>
      ),
    },
  ];
  return (
    <section className="card getting-started">
      <div className="card-head">
        <h2>Getting started</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="Hide getting started"
          title="Hide"
          onClick={() =>
            updateSettings({ onboarding_dismissed: true }).catch(() => {
              // A failed save is not shown here: the card simply stays.
            })
          }
        >
          <X size={16} />
        </button>
      </div>
      <ol className="steps">
        {steps.map((step, index) => (
          <li key={step.title} className={`step${step.done ? " done" : ""}`}>
            <span className="step-mark">
              {step.done ? <Check size={14} aria-label="done" /> : <Circle size={14} aria-hidden="true" />}
            </span>
            <div>
              <div className="step-title">
                <span className="step-number">{index + 1}.</span> {step.title}
              </div>
              <div className="step-text">{step.text}</div>
            </div>
          </li>
        ))}
      </ol>
      <p className="hint">
        Stuck? See <code>docs/TROUBLESHOOTING.md</code> in the Praxle repository.
      </p>
    </section>
  );
}

function WorkspaceRow({
  workspace,
  active,
  busy,
  onOpen,
  onRemove,
  onMenu,
}: {
  workspace: Workspace;
  active: boolean;
  busy: boolean;
  onOpen: () => void;
  onRemove: () => void;
  onMenu: (event: React.MouseEvent) => void;
}) {
  return (
    <li className={`workspace-row${active ? " active" : ""}`}>
      <button
        type="button"
        className="workspace-row-main"
        title={workspace.root_path}
        disabled={busy}
        onClick={onOpen}
        onContextMenu={onMenu}
      >
        <span className="workspace-row-icon" aria-hidden="true">
          {workspace.is_git_repo ? <FolderGit2 size={18} /> : <Folder size={18} />}
        </span>
        <span className="workspace-row-text">
          <span className="workspace-row-name">
            {workspace.name}
            {active && <span className="badge">Active</span>}
          </span>
          <span className="workspace-row-path">{workspace.root_path}</span>
        </span>
        <span className="workspace-row-time">{relativeTime(workspace.last_opened_at)}</span>
      </button>
      <button
        type="button"
        className="icon-button danger-hover"
        aria-label={`Remove ${workspace.name} from recent workspaces`}
        title="Remove from list and delete its chats (the folder is not touched)"
        disabled={busy}
        onClick={onRemove}
      >
        <Trash size={15} />
      </button>
    </li>
  );
}

function working(activity: TeamActivity[], providerId: string, modelId: string) {
  return activity.some((entry) => sameModel(entry, providerId, modelId) && entry.state !== "idle");
}

function HomeStatus() {
  const { providers, active } = useApp();
  const servers = useTeamModels(providers);
  const team = useTeam();
  const profiles = useModelProfiles();
  const activity = useTeamActivity(active?.id);
  const navigate = useNavigate();
  const [tasks, setTasks] = useState<Task[]>([]);
  const [sessions, setSessions] = useState<ChatSession[]>([]);
  const rounds = useRef(requestCounter());
  const workspaceId = active?.id ?? null;

  const load = useCallback(() => {
    if (!workspaceId) return;
    const round = rounds.current.next();
    // Failed status loads keep the last known data; the next event or resync loads again.
    const keepLastKnown = () => {};
    api.listTasks().then((list) => {
      if (rounds.current.isLatest(round)) setTasks(list.filter((t) => t.workspace_id === workspaceId));
    }, keepLastKnown);
    api.listSessions(workspaceId).then((list) => {
      if (rounds.current.isLatest(round)) setSessions(list);
    }, keepLastKnown);
  }, [workspaceId]);

  useEffect(() => {
    setTasks([]);
    setSessions([]);
    load();
  }, [load]);
  useEffect(() => onResync(load), [load]);
  useAppEvents((event) => {
    if (event.type === "task_updated" || event.type === "task_deleted" || event.type === "chat_finished") load();
  });

  const leader = team.config.leader;
  const own = tasks.filter((task) => !task.job_type);
  const live = own.find((task) => task.status === "running" || task.status === "waiting_for_approval");
  const queued = own.filter((task) => task.status === "queued").length;
  const recent = [...sessions]
    .sort((a, b) => Date.parse(b.updated_at) - Date.parse(a.updated_at))
    .slice(0, RECENT_CHATS);

  return (
    <aside className="home-status" aria-label="Status">
      <section className="card status-card">
        <h3>
          <Link to="/models">Model servers</Link>
        </h3>
        <ul className="status-lines">
          {servers.map((server) => {
            const state = server.offline ? "offline" : server.models ? "online" : "checking";
            return (
              <li key={server.providerId} className={`status-line status-${state}`}>
                <span className={`status-dot${state === "online" ? " status-alive" : ""}`} aria-hidden="true" />
                <span className="status-name">{server.name}</span>
                <span className="status-note">
                  {server.offline
                    ? "not answering"
                    : server.models
                      ? `${server.models.length} ${server.models.length === 1 ? "model" : "models"}`
                      : "checking…"}
                </span>
              </li>
            );
          })}
        </ul>
      </section>
      {team.loaded && leader && (
        <section className="card status-card">
          <h3>
            <Link to="/team">Team</Link>
          </h3>
          <ul className="status-lines">
            {[leader, ...team.config.workers.filter((w) => !sameModel(leader, w.provider_id, w.model_id))].map(
              (member, index) => {
                const busy = working(activity, member.provider_id, member.model_id);
                return (
                  <li
                    key={`${member.provider_id}/${member.model_id}`}
                    className={`status-line team-line${busy ? " busy" : ""}`}
                  >
                    {index === 0 ? (
                      <Crown size={14} className="leader-crown" aria-hidden="true" />
                    ) : (
                      <span className="status-dot" aria-hidden="true" />
                    )}
                    <span className="status-name">{modelLabel(profiles, member)}</span>
                    <span className="status-note">{busy ? "working" : index === 0 ? "leads" : "free"}</span>
                  </li>
                );
              },
            )}
          </ul>
        </section>
      )}
      {active && (
        <section className={`card status-card${live ? " live" : ""}`}>
          <h3>
            <Link to="/queue">Queue</Link> <span className="status-sub">{active.name}</span>
          </h3>
          <p className="status-text">
            {live ? (
              <>
                {live.status === "running" ? "Running: " : "Waiting for you: "}
                <strong>{live.title}</strong>
              </>
            ) : (
              "Nothing running."
            )}
          </p>
          {queued > 0 && <p className="status-text hint">{queued} more queued.</p>}
        </section>
      )}
      {active && recent.length > 0 && (
        <section className="card status-card">
          <h3>
            <Link to="/workspace">Recent chats</Link>
          </h3>
          <ul className="recent-chats">
            {recent.map((session) => (
              <li key={session.id}>
                <button
                  type="button"
                  className="link-button recent-chat"
                  title={session.title}
                  onClick={() => navigate("/workspace", { state: { session: session.id } })}
                >
                  {session.title}
                </button>
                <span className="hint">{relativeTime(session.updated_at)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </aside>
  );
}

export function HomePage() {
  const app = useApp();
  const navigate = useNavigate();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [path, setPath] = useState("");
  const menu = useContextMenu();
  const pathField = useRef<HTMLInputElement>(null);
  const wide = app.providers.length > 0;

  useEffect(() => {
    if (formOpen) pathField.current?.focus();
  }, [formOpen]);

  async function run(action: () => Promise<Workspace | null | void>) {
    setError(null);
    setBusy(true);
    try {
      const workspace = await action();
      if (workspace) navigate("/workspace");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function remove(workspace: Workspace) {
    const yes = await askConfirm({
      title: "Remove this workspace?",
      message: workspace.name,
      detail:
        "All its chats and tasks are deleted, and replies running there stop. This can't be undone. The folder and its files are not touched.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (yes) await run(() => app.removeWorkspace(workspace.id));
  }

  const placeholder = app.workspaces[0]?.root_path ?? EXAMPLE_PATH;
  return (
    <div className={`page home-page ${wide ? "page-wide home-wide" : "page-narrow"}`}>
      <div className="home-main">
        {app.settings && !app.settings.onboarding_dismissed && <GettingStarted settings={app.settings} />}
        <section className="card open-project">
          <div className="open-project-head">
            <div className="open-project-text">
              <h2>Open a project</h2>
              <p className="hint">
                Pick a folder to work in. Praxle opens it as an untrusted workspace and only reads from it until you
                allow more.
              </p>
            </div>
            {!formOpen && (
              <button
                type="button"
                className="primary"
                disabled={busy}
                onClick={() => (remoteMode ? setFormOpen(true) : void run(app.pickWorkspace))}
              >
                <FolderOpen size={16} />
                Open folder…
              </button>
            )}
          </div>
          {formOpen && (
            <form
              className="path-form"
              onSubmit={(event) => {
                event.preventDefault();
                if (path.trim() !== "" && !busy) void run(() => app.openWorkspacePath(path));
              }}
            >
              <label htmlFor="open-path">Folder on the computer Praxle runs on</label>
              <input
                id="open-path"
                ref={pathField}
                className="mono"
                spellCheck={false}
                autoComplete="off"
                placeholder={placeholder}
                list="open-path-suggestions"
                value={path}
                onChange={(event) => setPath(event.target.value)}
              />
              <datalist id="open-path-suggestions">
                {app.workspaces.map((w) => (
                  <option key={w.id} value={w.root_path} />
                ))}
              </datalist>
              <div className="row-actions">
                <button type="button" onClick={() => setFormOpen(false)}>
                  Cancel
                </button>
                <button type="submit" className="primary" disabled={busy || path.trim() === ""}>
                  Open
                </button>
              </div>
            </form>
          )}
        </section>
        {error && (
          <div className="alert" role="alert">
            {error}
          </div>
        )}
        <section className="recent-workspaces">
          <h2 className="section-title">Recent workspaces</h2>
          {app.workspaces.length === 0 ? (
            <p className="hint">Folders you open will appear here.</p>
          ) : (
            <ul className="workspace-list">
              {app.workspaces.map((workspace) => (
                <WorkspaceRow
                  key={workspace.id}
                  workspace={workspace}
                  active={workspace.id === app.active?.id}
                  busy={busy}
                  onOpen={() => void run(() => app.openWorkspace(workspace.id))}
                  onRemove={() => void remove(workspace)}
                  onMenu={(event) =>
                    menu.open(event, [
                      {
                        label: "Open in Praxle",
                        icon: <FolderOpen size={15} />,
                        onSelect: () => void run(() => app.openWorkspace(workspace.id)),
                      },
                      ...pathMenuItems(workspace, "", setError),
                    ])
                  }
                />
              ))}
            </ul>
          )}
        </section>
      </div>
      {wide && <HomeStatus />}
      {menu.menu}
    </div>
  );
}
