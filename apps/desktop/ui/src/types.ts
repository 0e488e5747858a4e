// The records the back end answers with and sends in app events, in their JSON forms.
import type { ErrorDetail } from "./api/client";

export type Theme = "system" | "light" | "dark";
export type GithubAuth = "none" | "gh_cli" | "token";
export type TeamDelegation = "light" | "balanced" | "heavy";

export interface DiscoverySettings {
  ports: number[];
  lan_enabled: boolean;
  lan_hosts: string[];
  scan_subnet: boolean;
  tailscale_enabled: boolean;
}

export interface QueueSettings {
  max_running: number;
  max_per_provider: number;
}

export interface AppSettings {
  theme: Theme;
  restore_last_workspace: boolean;
  discovery: DiscoverySettings;
  queue: QueueSettings;
  github: GithubAuth;
  onboarding_dismissed: boolean;
  agent_max_steps: number;
  agent_confine_commands: boolean;
  team_max_jobs: number;
  team_job_timeout_secs: number;
  team_delegation: TeamDelegation;
  expand_auto_applied: boolean;
  skills_catalog: boolean;
  remote_access: boolean;
  remote_port: number;
  [member: string]: unknown;
}

/** What `update_settings` takes: only the members to change; nested objects are merged too. */
export type SettingsPatch = Record<string, unknown>;

export interface AppInfo {
  version: string;
  data_dir: string;
  schema_version: number;
}

export type WorkspaceTrust = "untrusted" | "trusted";

export interface Workspace {
  id: string;
  name: string;
  root_path: string;
  trust_level: WorkspaceTrust;
  is_git_repo: boolean;
  git_enabled: boolean;
  created_at: string;
  last_opened_at: string;
}

export interface RemoteStatus {
  enabled: boolean;
  starting: boolean;
  url: string | null;
  error: string | null;
}

// Model servers and their models

export type ProviderKind = "open_ai_compatible" | "ollama";
export type EndpointScope = "loopback" | "private" | "tailscale" | "public";

export interface Provider {
  id: string;
  name: string;
  kind: ProviderKind;
  base_url: string;
  scope: EndpointScope;
  has_api_key: boolean;
}

export interface ToolTest {
  passed: boolean;
  detail: string;
}

export interface ModelInfo {
  id: string;
  kind: "chat" | "embedding" | string;
  capabilities: { tools: string; vision: string; reasoning: string };
  context_length: number | null;
  tool_test: ToolTest | null;
}

export interface ProviderTest {
  ok: boolean;
  latency_ms: number | null;
  models: ModelInfo[];
  error: string | null;
  error_detail: ErrorDetail | null;
}

export interface ProviderInput {
  name: string;
  kind: ProviderKind;
  base_url: string;
  api_key: string | null;
  allow_public: boolean;
}

/** A model on a server, as the team commands and records name it. */
export interface ModelRef {
  provider_id: string;
  model_id: string;
}

// Compatibility checks and discovery

export type CheckId =
  | "model_listed"
  | "tool_calls"
  | "tool_results"
  | "streamed_tool_calls"
  | "token_counts"
  | "json_replies"
  | "reasoning"
  | "context_window"
  | "long_prompt"
  | "prefix_cache"
  | "long_run"
  | "speed";
export type CheckState = "ok" | "missing" | "unknown" | "not_run";

export interface CheckResult {
  id: CheckId;
  state: CheckState;
  detail: string | null;
  advice: string | null;
}

export interface CompatReport {
  tested_at: string;
  server: string | null;
  checks: CheckResult[];
  prompt_tokens_per_s: number | null;
  output_tokens_per_s: number | null;
}

/** The compatibility check running on a server: its model and the check it is at. */
export interface RunningCompatCheck {
  model_id: string;
  check: CheckId | null;
}

export type DiscoverySource = "localhost" | "lan" | "tailscale";

export interface DiscoveredEndpoint {
  source: DiscoverySource;
  server: string;
  host_label: string;
  base_url: string;
  latency_ms: number;
  kind: ProviderKind;
  requires_key: boolean;
  models: ModelInfo[];
}

export interface Discovery {
  sources: Array<{
    source: DiscoverySource;
    found: number;
    checked: number;
    scanned: string;
    note: string | null;
  }>;
  duration_ms: number;
  endpoints: DiscoveredEndpoint[];
}

// Chats

export type SessionMode = "chat" | "brainstorm";
export type Access = "none" | "ask" | "edit" | "agent";
export type Approval = "manual" | "accept_edits" | "auto" | "plan" | "bypass";
export type Thinking = "default" | "off" | "low" | "medium" | "high";

export interface ChatSession {
  id: string;
  workspace_id: string | null;
  provider_id: string | null;
  model_id: string;
  title: string;
  mode: SessionMode;
  access: Access;
  approval: Approval;
  thinking: Thinking;
  skills: string[];
  created_at: string;
  updated_at: string;
}

export type ChatStage = { stage: "sent" } | { stage: "reading"; processed: number; total: number; cached: number };

export type MessageStatus = "complete" | "streaming" | "cancelled" | "error" | "interrupted";

export interface ChatMessageRecord {
  id: string;
  session_id: string;
  role: "user" | "assistant";
  content: string;
  reasoning: string;
  status: MessageStatus;
  error: string | null;
  prompt_tokens: number | null;
  completion_tokens: number | null;
  created_at: string;
  notice: boolean;
  /** Only while the reply is being generated. */
  stage?: ChatStage;
}

export interface FileDiff {
  path: string;
  is_new: boolean;
  diff: string;
  additions: number;
  deletions: number;
  read_only: boolean;
}

export type ActionPreview =
  | { kind: "patch"; files: FileDiff[] }
  | { kind: "command"; program: string; args: string[]; cwd: string; outside?: string; sandboxed?: boolean }
  | { kind: "outside"; path: string; reason: string }
  | { kind: "commit"; message: string; paths: string[] };

export type JobType =
  | "summarize_file"
  | "find_usages"
  | "write_docstrings"
  | "draft_commit_message"
  | "review_diff"
  | "write_unit_test"
  | "mechanical_edit"
  | "code_task";

/** The delegated team job whose work a tool action carries. */
export interface Provenance {
  job_id: string;
  job_type: JobType;
  provider_id: string;
  model_id: string;
}

export type ToolCategory = "read" | "write" | "execute" | "vcs";
export type ActionStatus = "running" | "awaiting_approval" | "done" | "failed" | "denied" | "cancelled" | "interrupted";

export interface ToolAction {
  id: string;
  session_id: string;
  message_id: string;
  call_id: string;
  tool: string;
  category: ToolCategory;
  summary: string;
  /** The call's arguments as JSON text. */
  arguments: string;
  preview: ActionPreview | null;
  status: ActionStatus;
  decision: string | null;
  result: string | null;
  error: string | null;
  created_at: string;
  finished_at: string | null;
  provider_id: string | null;
  model_id: string | null;
  provenance: Provenance | null;
}

export interface MessagePage {
  messages: ChatMessageRecord[];
  actions: ToolAction[];
  has_older: boolean;
}

/** What `send_message` answers: the stored user message and the new streaming reply. */
export interface StartedReply {
  user: ChatMessageRecord;
  assistant: ChatMessageRecord;
}

export interface ContextState {
  session_id: string;
  used: number;
  limit: number | null;
  estimated: boolean;
  compacting: boolean;
  pending: boolean;
  can_compact: boolean;
  error: string | null;
}

export interface Compaction {
  id: string;
  session_id: string;
  first_kept_message_id: string;
  summary: string;
  status: "completed" | "cut";
  created_at: string;
}

// Workspace files

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  protected: boolean;
}

export interface FileRead {
  text: string | null;
  binary: boolean;
  too_large: boolean;
  protected: boolean;
  size: number;
  hash: string;
  bom: boolean;
}

export interface SearchResult {
  matches: Array<{ path: string; line: number | null; text: string }>;
  truncated: boolean;
}

/** The whole new text of one file; `expected_hash` is null for a file that did not exist. */
export interface FileChange {
  path: string;
  new_content: string;
  expected_hash: string | null;
  byte_order_mark?: boolean;
}

// Git

export type ChangeKind = "added" | "modified" | "deleted" | "renamed" | "copied" | "type_changed";

export interface StatusEntry {
  path: string;
  orig_path?: string | null;
  staged: ChangeKind | null;
  unstaged: ChangeKind | null;
  untracked: boolean;
  conflicted: boolean;
  protection: string | null;
}

export interface GitStatus {
  is_repo: boolean;
  prefix: string;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  files: StatusEntry[];
}

export interface BranchEntry {
  name: string;
  current: boolean;
  upstream: string | null;
}

export interface LogEntry {
  hash: string;
  short_hash: string;
  subject: string;
  author: string;
  date: string;
}

// Tasks

export type TaskStatus =
  | "draft"
  | "queued"
  | "running"
  | "waiting_for_approval"
  | "paused"
  | "completed"
  | "failed"
  | "cancelled"
  | "interrupted";

export interface Task {
  id: string;
  workspace_id: string;
  session_id: string | null;
  title: string;
  prompt: string;
  provider_id: string | null;
  model_id: string;
  access: Access;
  approval: Approval;
  priority: number;
  position: number;
  pinned: boolean;
  depends_on: string[];
  status: TaskStatus;
  attempt: number;
  error: string | null;
  next_attempt_at: string | null;
  created_at: string;
  updated_at: string;
  started_at: string | null;
  finished_at: string | null;
  parent_session_id: string | null;
  job_type: JobType | null;
  branch: string | null;
}

export interface TaskInput {
  workspace_id: string;
  title: string;
  prompt: string;
  provider_id: string;
  model_id: string;
  access: Access;
  approval: Approval;
  priority: number;
  depends_on: string[];
  draft: boolean;
  branch: string | null;
}

export interface TaskEvent {
  task_id: string;
  from_status: TaskStatus | null;
  to_status: TaskStatus;
  note: string | null;
  at: string;
}

// The team

export interface ModelProfile extends ModelRef {
  nickname: string | null;
  assigned_jobs?: JobType[] | null;
  direct_edits?: boolean;
}

export interface TeamSetup {
  leader: ModelRef | null;
  workers: ModelRef[];
  profiles: ModelProfile[];
}

export type TrustLevel = "untrusted" | "probation" | "trusted" | "autonomous";

export interface TrustRecord extends ModelRef {
  job_type: string;
  level: TrustLevel;
  [member: string]: unknown;
}

/** One worker and job type that the worker cannot take, with the reason. */
/** Why a worker cannot take a job. */
export type UnfitKind = "not_chat" | "needs_tools" | "needs_reasoning" | "small_context";

export interface TeamBarrier extends ModelRef {
  job_type: JobType;
  kind: UnfitKind;
  reason: string;
}

export interface TeamActivity extends ModelRef {
  state: "idle" | "waiting" | "waiting_on_workers" | "running";
  job_type: string | null;
  job_id: string | null;
  since: string | null;
  elsewhere: boolean;
}

export interface TeamJobInfo {
  status: TaskStatus;
  decision: "accepted" | "rejected" | "discarded" | "unreviewed" | null;
  tries: number;
  reworkable: boolean;
  waiting_for: string | null;
  owned_files: string[];
  direct: boolean;
  changed_files: string[];
  direct_note: string | null;
  overran: boolean;
  failed_tests: boolean;
}

// GitHub

export interface Repo {
  owner: string;
  name: string;
  default_branch: string;
  private: boolean;
  html_url: string;
}

export interface Issue {
  number: number;
  title: string;
  state: string;
  author: string;
  labels: string[];
  comments: number;
  updated_at: string;
  html_url: string;
}

export interface IssueDetail {
  summary: Issue;
  body: string;
  comments: Array<{ author: string; created_at: string; body: string }>;
}

export interface PullRequest {
  number: number;
  title: string;
  state: "open" | "closed" | "merged";
  draft: boolean;
  author: string;
  head: string;
  base: string;
  html_url: string;
  updated_at: string;
  checks: {
    state: "none" | "success" | "failure" | "pending";
    passed: number;
    failed: number;
    pending: number;
  } | null;
}

/** The `input` of `github_create_pull`. */
export interface PullInput {
  title: string;
  body: string;
  base: string;
  draft: boolean;
  origin: string;
  branch: string;
}

export interface GithubStatus {
  source: GithubAuth;
  login: string | null;
  error: string | null;
}

export interface WorkspaceRepo {
  repo: Repo | null;
  from: string;
  current_branch: string | null;
  origin: string | null;
  has_upstream: boolean;
  ahead: number;
}

export interface RepoLink {
  setup: string;
  branch: string | null;
  origin: string | null;
  lfs_elsewhere: string | null;
}

/** The arguments of `github_start_issue`, sent as one object. */
export interface StartIssueRequest {
  workspaceId: string;
  owner: string;
  name: string;
  number: number;
  providerId: string;
  modelId: string;
  access: Access;
  queue: boolean;
}

export interface StartedIssue {
  session_id: string | null;
  task_id: string | null;
  branch: string;
  lfs_elsewhere: string | null;
}

// Skills

export interface SkillInfo {
  id: string;
  name: string;
  description: string;
}

export interface SkillPack {
  name: string;
  path: string;
  source_url: string | null;
  skills: SkillInfo[];
}

export interface SkillCatalog {
  root: string;
  packs: SkillPack[];
  problems: string[];
}

export interface SkillUpdate {
  name: string;
  behind: number | null;
  error: string | null;
}

// Problem reports

export interface CrashReport {
  name: string;
  kind: string;
  created_at: string;
  text: string;
  seen: boolean;
}
