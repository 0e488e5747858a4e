// Every back-end command the front end knows: its snake_case name, the argument object it takes
// (camelCase keys) and the result it answers with. `COMMANDS` is the one list of names; the
// build compares it, and the names the browser-mode fake answers, with the back end's own table.
//
// Keep this file free of runtime imports: the build's name check loads it on its own.
import type {
  Access,
  AppInfo,
  AppSettings,
  Approval,
  BranchEntry,
  ChatMessageRecord,
  ChatSession,
  Compaction,
  CompatReport,
  ContextState,
  CrashReport,
  DirEntry,
  Discovery,
  FileChange,
  FileDiff,
  FileRead,
  GitStatus,
  GithubAuth,
  GithubStatus,
  Issue,
  IssueDetail,
  JobType,
  LogEntry,
  MessagePage,
  ModelInfo,
  ModelProfile,
  ModelRef,
  Provider,
  ProviderInput,
  ProviderTest,
  PullInput,
  PullRequest,
  RemoteStatus,
  Repo,
  RepoLink,
  RunningCompatCheck,
  SearchResult,
  SessionMode,
  SettingsPatch,
  SkillCatalog,
  SkillUpdate,
  StartIssueRequest,
  StartedIssue,
  StartedReply,
  Task,
  TaskEvent,
  TaskInput,
  TeamActivity,
  TeamBarrier,
  TeamJobInfo,
  TeamSetup,
  Thinking,
  ToolAction,
  ToolTest,
  TrustRecord,
  Workspace,
  WorkspaceRepo,
} from "../types";

/** The argument object of a command that takes none. */
export type NoArgs = Record<string, never>;

/** The answer of a command whose result no page reads. */
export type NotRead = unknown;

/** A command's argument object and result; both live in the type only. */
export interface Command<Args extends object, Result> {
  readonly args?: Args;
  readonly result?: Result;
}

const command = <Args extends object, Result>(): Command<Args, Result> => ({});

type Id = string;
type Session = { sessionId: Id };
type InWorkspace = { workspaceId: Id };
type OnServer = { providerId: Id };
type OnModel = { providerId: Id; modelId: string };
type ById = { id: Id };
type ByName = { name: string };
type OnRepo = { owner: string; name: string };
type Changes = { workspaceId: Id; changes: FileChange[]; createFolders?: boolean };

export const COMMANDS = {
  // Application and workspaces
  app_info: command<NoArgs, AppInfo>(),
  list_workspaces: command<NoArgs, Workspace[]>(),
  open_workspaces: command<NoArgs, Workspace[]>(),
  find_workspaces: command<{ ids: Id[] }, Workspace[]>(),
  pick_workspace: command<NoArgs, Workspace>(),
  open_workspace: command<ById, Workspace>(),
  open_workspace_path: command<{ path: string }, Workspace>(),
  remote_status: command<NoArgs, RemoteStatus>(),
  close_workspace: command<ById, null>(),
  remove_workspace: command<ById, null>(),
  set_workspace_git: command<ById & { enabled: boolean }, Workspace>(),
  get_settings: command<NoArgs, AppSettings>(),
  update_settings: command<{ patch: SettingsPatch }, AppSettings>(),

  // Model servers, compatibility checks and discovery
  list_providers: command<NoArgs, Provider[]>(),
  create_provider: command<{ input: ProviderInput }, Provider>(),
  update_provider: command<ById & { input: ProviderInput }, Provider>(),
  delete_provider: command<ById, null>(),
  test_provider: command<ById, ProviderTest>(),
  list_models: command<OnServer, ModelInfo[]>(),
  test_model_tools: command<OnModel, ToolTest>(),
  run_compat_check: command<OnModel, CompatReport>(),
  cancel_compat_check: command<OnServer, boolean>(),
  running_compat_check: command<OnServer, RunningCompatCheck | null>(),
  compat_report: command<OnModel, CompatReport | null>(),
  discover_endpoints: command<NoArgs, Discovery>(),
  subnet_ranges: command<NoArgs, string[]>(),

  // Chats
  list_sessions: command<{ workspaceId: Id | null }, ChatSession[]>(),
  create_session: command<
    {
      workspaceId: Id | null;
      providerId: Id;
      modelId: string;
      mode: SessionMode;
      access: Access;
      skills: string[];
    },
    ChatSession
  >(),
  set_session_access: command<Session & { access: Access }, ChatSession>(),
  set_session_approval: command<Session & { approval: Approval }, ChatSession>(),
  set_session_thinking: command<Session & { thinking: Thinking }, ChatSession>(),
  list_actions: command<Session, ToolAction[]>(),
  decide_action: command<{ actionId: Id; approve: boolean }, null>(),
  set_session_mode: command<Session & { mode: SessionMode }, ChatSession>(),
  set_session_skills: command<Session & { skills: string[] }, ChatSession>(),
  set_session_model: command<Session & OnModel, ChatSession>(),
  rename_session: command<Session & { title: string }, ChatSession>(),
  delete_session: command<Session, null>(),
  list_messages: command<Session, ChatMessageRecord[]>(),
  list_message_page: command<Session & { before?: Id | null; from?: Id | null }, MessagePage>(),
  send_message: command<Session & { content: string }, StartedReply>(),
  queue_message: command<Session & { content: string }, ChatMessageRecord>(),
  cancel_generation: command<Session, boolean>(),
  compact_session: command<Session, null>(),
  list_compactions: command<Session, Compaction[]>(),
  context_state: command<Session, ContextState>(),

  // Workspace files
  list_dir: command<InWorkspace & { path: string }, DirEntry[]>(),
  read_file: command<InWorkspace & { path: string }, FileRead>(),
  reveal_path: command<InWorkspace & { path: string }, null>(),
  search_files: command<InWorkspace & { query: string }, SearchResult>(),
  preview_patch: command<Changes, { files: FileDiff[] }>(),
  apply_patch: command<Changes, { hashes: string[] }>(),

  // Git
  git_status: command<InWorkspace, GitStatus>(),
  git_diff: command<InWorkspace & { path: string; staged: boolean; untracked: boolean }, string>(),
  git_stage: command<InWorkspace & { paths: string[]; allowProtected?: boolean }, NotRead>(),
  git_unstage: command<InWorkspace & { paths: string[] }, NotRead>(),
  git_commit: command<InWorkspace & { message: string; allowProtected?: boolean }, LogEntry>(),
  git_branches: command<InWorkspace, BranchEntry[]>(),
  git_switch_branch: command<InWorkspace & { name: string; create: boolean }, string | null>(),
  git_log: command<InWorkspace & { limit: number }, LogEntry[]>(),

  // Tasks
  list_tasks: command<NoArgs, Task[]>(),
  create_task: command<{ input: TaskInput }, Task>(),
  set_task_priority: command<ById & { priority: number }, NotRead>(),
  move_task: command<ById & { up: boolean }, NotRead>(),
  reorder_tasks: command<InWorkspace & { ids: Id[] }, Task[]>(),
  pin_task: command<ById & { pinned: boolean }, Task>(),
  workspace_busy: command<InWorkspace, boolean>(),
  pause_task: command<ById, NotRead>(),
  resume_task: command<ById, NotRead>(),
  cancel_task: command<ById, NotRead>(),
  retry_task: command<ById, NotRead>(),
  delete_task: command<ById, NotRead>(),
  task_events: command<ById, TaskEvent[]>(),

  // Team
  team_config: command<NoArgs, TeamSetup>(),
  team_barriers: command<NoArgs, TeamBarrier[]>(),
  set_team_leader: command<{ leader: ModelRef | null }, TeamSetup>(),
  set_team_worker: command<OnModel & { available: boolean }, NotRead>(),
  trust_records: command<NoArgs, TrustRecord[]>(),
  reset_trust: command<OnModel, NotRead>(),
  team_job_info: command<{ jobId: Id }, TeamJobInfo>(),
  // The checked result as JSON text, when there is one.
  team_job_result: command<{ jobId: Id }, string | null>(),
  model_profiles: command<NoArgs, ModelProfile[]>(),
  set_model_nickname: command<OnModel & { nickname: string | null }, NotRead>(),
  set_worker_jobs: command<OnModel & { jobs: JobType[] | null }, NotRead>(),
  set_worker_direct: command<OnModel & { on: boolean }, NotRead>(),
  team_activity: command<InWorkspace, TeamActivity[]>(),
  team_models: command<OnServer, ModelInfo[]>(),

  // GitHub
  github_status: command<NoArgs, GithubStatus>(),
  github_connect: command<{ source: GithubAuth; token: string | null }, NotRead>(),
  github_disconnect: command<NoArgs, NotRead>(),
  github_repos: command<NoArgs, Repo[]>(),
  github_workspace_repo: command<InWorkspace, WorkspaceRepo>(),
  github_link_repo: command<InWorkspace & { repo: string | null; init?: boolean }, RepoLink>(),
  github_issues: command<OnRepo, Issue[]>(),
  github_issue: command<OnRepo & { number: number }, IssueDetail>(),
  github_pulls: command<OnRepo, PullRequest[]>(),
  github_start_issue: command<StartIssueRequest, StartedIssue>(),
  github_create_pull: command<InWorkspace & { input: PullInput }, PullRequest>(),

  // Skills
  list_skills: command<NoArgs, SkillCatalog>(),
  install_skill_pack: command<{ url: string }, SkillCatalog>(),
  install_essentials: command<NoArgs, SkillCatalog>(),
  essentials_current: command<NoArgs, boolean>(),
  check_skill_updates: command<NoArgs, SkillUpdate[]>(),
  update_skill_pack: command<ByName, { catalog: SkillCatalog; pulled: number }>(),
  remove_skill_pack: command<ByName, SkillCatalog>(),

  // Problem reports
  list_crash_reports: command<NoArgs, CrashReport[]>(),
  mark_crash_report_seen: command<ByName, null>(),
  report_ui_error: command<{ message: string; detail: string }, CrashReport>(),
  reveal_crash_logs: command<NoArgs, null>(),
  delete_crash_report: command<ByName, CrashReport[]>(),
  clear_crash_reports: command<NoArgs, CrashReport[]>(),
};

export type CommandName = keyof typeof COMMANDS;
export type CommandArgs<N extends CommandName> = Exclude<(typeof COMMANDS)[N]["args"], undefined>;
export type CommandResult<N extends CommandName> = Exclude<(typeof COMMANDS)[N]["result"], undefined>;

export const COMMAND_NAMES = Object.keys(COMMANDS) as CommandName[];

/**
 * Commands the front end already calls that the back end does not have yet; calling one fails
 * with the back end's "Command … not found". The build refuses a front-end name that is neither
 * in the back end nor here, and a name here that the back end has gained.
 */
export const NOT_YET_BUILT: readonly CommandName[] = [];

/**
 * Commands the desktop window's shell answers itself; they never reach the back end and do not
 * exist in browser mode.
 */
export const SHELL_COMMANDS = {
  openUrl: "plugin:opener|open_url",
  destroyWindow: "plugin:window|destroy",
} as const;

export type ShellCommand = (typeof SHELL_COMMANDS)[keyof typeof SHELL_COMMANDS];
