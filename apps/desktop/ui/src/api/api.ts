// One method per back-end command. Each only assembles the argument object and calls the command;
// the argument and result types come from the command table.
import type {
  Access,
  Approval,
  FileChange,
  GithubAuth,
  JobType,
  ModelRef,
  ProviderInput,
  PullInput,
  SessionMode,
  SettingsPatch,
  StartIssueRequest,
  TaskInput,
  Thinking,
} from "../types";
import { callCommand } from "./client";
import type { CommandArgs } from "./commands";

type Id = string;

/** Where a page of messages starts: before a message id, or from one. */
export type MessagePageQuery = Omit<CommandArgs<"list_message_page">, "sessionId">;

const call = callCommand;

export const api = {
  // Application and workspaces
  appInfo: () => call("app_info"),
  listWorkspaces: () => call("list_workspaces"),
  openWorkspaces: () => call("open_workspaces"),
  findWorkspaces: (ids: Id[]) => call("find_workspaces", { ids }),
  pickWorkspace: () => call("pick_workspace"),
  openWorkspace: (id: Id) => call("open_workspace", { id }),
  openWorkspacePath: (path: string) => call("open_workspace_path", { path }),
  remoteStatus: () => call("remote_status"),
  closeWorkspace: (id: Id) => call("close_workspace", { id }),
  removeWorkspace: (id: Id) => call("remove_workspace", { id }),
  setWorkspaceGit: (id: Id, enabled: boolean) => call("set_workspace_git", { id, enabled }),
  getSettings: () => call("get_settings"),
  updateSettings: (patch: SettingsPatch) => call("update_settings", { patch }),

  // Model servers, compatibility checks and discovery
  listProviders: () => call("list_providers"),
  createProvider: (input: ProviderInput) => call("create_provider", { input }),
  updateProvider: (id: Id, input: ProviderInput) => call("update_provider", { id, input }),
  deleteProvider: (id: Id) => call("delete_provider", { id }),
  testProvider: (id: Id) => call("test_provider", { id }),
  listModels: (providerId: Id) => call("list_models", { providerId }),
  testModelTools: (providerId: Id, modelId: string) => call("test_model_tools", { providerId, modelId }),
  runCompatCheck: (providerId: Id, modelId: string) => call("run_compat_check", { providerId, modelId }),
  cancelCompatCheck: (providerId: Id) => call("cancel_compat_check", { providerId }),
  runningCompatCheck: (providerId: Id) => call("running_compat_check", { providerId }),
  compatReport: (providerId: Id, modelId: string) => call("compat_report", { providerId, modelId }),
  discoverEndpoints: () => call("discover_endpoints"),
  subnetRanges: () => call("subnet_ranges"),

  // Chats
  listSessions: (workspaceId: Id | null) => call("list_sessions", { workspaceId }),
  createSession: (
    workspaceId: Id | null,
    providerId: Id,
    modelId: string,
    mode: SessionMode,
    access: Access,
    skills: string[],
  ) => call("create_session", { workspaceId, providerId, modelId, mode, access, skills }),
  setSessionAccess: (sessionId: Id, access: Access) => call("set_session_access", { sessionId, access }),
  setSessionApproval: (sessionId: Id, approval: Approval) => call("set_session_approval", { sessionId, approval }),
  setSessionThinking: (sessionId: Id, thinking: Thinking) => call("set_session_thinking", { sessionId, thinking }),
  listActions: (sessionId: Id) => call("list_actions", { sessionId }),
  decideAction: (actionId: Id, approve: boolean) => call("decide_action", { actionId, approve }),
  setSessionMode: (sessionId: Id, mode: SessionMode) => call("set_session_mode", { sessionId, mode }),
  setSessionSkills: (sessionId: Id, skills: string[]) => call("set_session_skills", { sessionId, skills }),
  setSessionModel: (sessionId: Id, providerId: Id, modelId: string) =>
    call("set_session_model", { sessionId, providerId, modelId }),
  renameSession: (sessionId: Id, title: string) => call("rename_session", { sessionId, title }),
  deleteSession: (sessionId: Id) => call("delete_session", { sessionId }),
  listMessages: (sessionId: Id) => call("list_messages", { sessionId }),
  messagePage: (sessionId: Id, page: MessagePageQuery = {}) => call("list_message_page", { sessionId, ...page }),
  sendMessage: (sessionId: Id, content: string) => call("send_message", { sessionId, content }),
  queueMessage: (sessionId: Id, content: string) => call("queue_message", { sessionId, content }),
  cancelGeneration: (sessionId: Id) => call("cancel_generation", { sessionId }),
  compactSession: (sessionId: Id) => call("compact_session", { sessionId }),
  compactions: (sessionId: Id) => call("list_compactions", { sessionId }),
  contextState: (sessionId: Id) => call("context_state", { sessionId }),

  // Workspace files
  listDir: (workspaceId: Id, path: string) => call("list_dir", { workspaceId, path }),
  readFile: (workspaceId: Id, path: string) => call("read_file", { workspaceId, path }),
  revealPath: (workspaceId: Id, path: string) => call("reveal_path", { workspaceId, path }),
  searchFiles: (workspaceId: Id, query: string) => call("search_files", { workspaceId, query }),
  previewPatch: (workspaceId: Id, changes: FileChange[], createFolders = false) =>
    call("preview_patch", { workspaceId, changes, createFolders }),
  applyPatch: (workspaceId: Id, changes: FileChange[], createFolders = false) =>
    call("apply_patch", { workspaceId, changes, createFolders }),

  // Git
  gitStatus: (workspaceId: Id) => call("git_status", { workspaceId }),
  gitDiff: (workspaceId: Id, path: string, staged: boolean, untracked: boolean) =>
    call("git_diff", { workspaceId, path, staged, untracked }),
  gitStage: (workspaceId: Id, paths: string[], allowProtected = false) =>
    call("git_stage", { workspaceId, paths, allowProtected }),
  gitUnstage: (workspaceId: Id, paths: string[]) => call("git_unstage", { workspaceId, paths }),
  gitCommit: (workspaceId: Id, message: string, allowProtected = false) =>
    call("git_commit", { workspaceId, message, allowProtected }),
  gitBranches: (workspaceId: Id) => call("git_branches", { workspaceId }),
  gitSwitchBranch: (workspaceId: Id, name: string, create: boolean) =>
    call("git_switch_branch", { workspaceId, name, create }),
  gitLog: (workspaceId: Id, limit: number) => call("git_log", { workspaceId, limit }),

  // Tasks
  listTasks: () => call("list_tasks"),
  createTask: (input: TaskInput) => call("create_task", { input }),
  setTaskPriority: (id: Id, priority: number) => call("set_task_priority", { id, priority }),
  moveTask: (id: Id, up: boolean) => call("move_task", { id, up }),
  reorderTasks: (workspaceId: Id, ids: Id[]) => call("reorder_tasks", { workspaceId, ids }),
  pinTask: (id: Id, pinned: boolean) => call("pin_task", { id, pinned }),
  workspaceBusy: (workspaceId: Id) => call("workspace_busy", { workspaceId }),
  pauseTask: (id: Id) => call("pause_task", { id }),
  resumeTask: (id: Id) => call("resume_task", { id }),
  cancelTask: (id: Id) => call("cancel_task", { id }),
  retryTask: (id: Id) => call("retry_task", { id }),
  deleteTask: (id: Id) => call("delete_task", { id }),
  taskEvents: (id: Id) => call("task_events", { id }),

  // Team
  teamConfig: () => call("team_config"),
  teamBarriers: () => call("team_barriers"),
  setTeamLeader: (leader: ModelRef | null) => call("set_team_leader", { leader }),
  setTeamWorker: (providerId: Id, modelId: string, available: boolean) =>
    call("set_team_worker", { providerId, modelId, available }),
  trustRecords: () => call("trust_records"),
  resetTrust: (model: ModelRef) => call("reset_trust", { providerId: model.provider_id, modelId: model.model_id }),
  teamJobInfo: (jobId: Id) => call("team_job_info", { jobId }),
  teamJobResult: (jobId: Id) => call("team_job_result", { jobId }),
  modelProfiles: () => call("model_profiles"),
  setModelNickname: (model: ModelRef, nickname: string | null) =>
    call("set_model_nickname", {
      providerId: model.provider_id,
      modelId: model.model_id,
      nickname,
    }),
  setWorkerJobs: (model: ModelRef, jobs: JobType[] | null) =>
    call("set_worker_jobs", { providerId: model.provider_id, modelId: model.model_id, jobs }),
  setWorkerDirect: (model: ModelRef, on: boolean) =>
    call("set_worker_direct", { providerId: model.provider_id, modelId: model.model_id, on }),
  teamActivity: (workspaceId: Id) => call("team_activity", { workspaceId }),
  teamModels: (providerId: Id) => call("team_models", { providerId }),

  // GitHub
  githubStatus: () => call("github_status"),
  githubConnect: (source: GithubAuth, token: string | null) => call("github_connect", { source, token }),
  githubDisconnect: () => call("github_disconnect"),
  githubRepos: () => call("github_repos"),
  githubWorkspaceRepo: (workspaceId: Id) => call("github_workspace_repo", { workspaceId }),
  githubLinkRepo: (workspaceId: Id, repo: string | null, init = false) =>
    call("github_link_repo", { workspaceId, repo, init }),
  githubIssues: (owner: string, name: string) => call("github_issues", { owner, name }),
  githubIssue: (owner: string, name: string, number: number) => call("github_issue", { owner, name, number }),
  githubPulls: (owner: string, name: string) => call("github_pulls", { owner, name }),
  githubStartIssue: (request: StartIssueRequest) => call("github_start_issue", request),
  githubCreatePull: (workspaceId: Id, input: PullInput) => call("github_create_pull", { workspaceId, input }),

  // Skills
  listSkills: () => call("list_skills"),
  installSkillPack: (url: string) => call("install_skill_pack", { url }),
  installEssentials: () => call("install_essentials"),
  essentialsCurrent: () => call("essentials_current"),
  checkSkillUpdates: () => call("check_skill_updates"),
  updateSkillPack: (name: string) => call("update_skill_pack", { name }),
  removeSkillPack: (name: string) => call("remove_skill_pack", { name }),

  // Problem reports
  listCrashReports: () => call("list_crash_reports"),
  markCrashReportSeen: (name: string) => call("mark_crash_report_seen", { name }),
  reportUiError: (message: string, detail: string) => call("report_ui_error", { message, detail }),
  revealCrashLogs: () => call("reveal_crash_logs"),
  deleteCrashReport: (name: string) => call("delete_crash_report", { name }),
  clearCrashReports: () => call("clear_crash_reports"),
};
