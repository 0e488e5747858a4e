// The records the pages read from the back end, with the members they use.

export type Theme = "system" | "light" | "dark";

export interface DiscoverySettings {
  ports: number[];
  lan_enabled: boolean;
  lan_hosts: string[];
  scan_subnet: boolean;
  tailscale_enabled: boolean;
}

export interface AppSettings {
  theme: Theme;
  restore_last_workspace: boolean;
  discovery: DiscoverySettings;
  queue: { max_running: number; max_per_provider: number };
  github: "none" | "gh_cli" | "token";
  onboarding_dismissed: boolean;
  agent_max_steps: number;
  agent_confine_commands: boolean;
  team_max_jobs: number;
  team_job_timeout_secs: number;
  expand_auto_applied: boolean;
  skills_catalog?: unknown;
  remote_access: boolean;
  remote_port: number;
  [member: string]: unknown;
}

export interface AppInfo {
  version: string;
  data_dir: string;
  schema_version: number;
}

export interface Workspace {
  id: string;
  name: string;
  root_path: string;
  is_git_repo: boolean;
  git_enabled: boolean;
  last_opened_at: string;
}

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
}

export interface ProviderInput {
  name: string;
  kind: ProviderKind;
  base_url: string;
  api_key: string | null;
  allow_public: boolean;
}

export interface CrashReport {
  name: string;
  kind: string;
  created_at: string;
  text: string;
  seen: boolean;
}

export interface Task {
  id: string;
  workspace_id: string;
  title: string;
  status: string;
  job_type?: string | null;
  updated_at?: string;
}

export interface ChatSession {
  id: string;
  title: string;
  updated_at: string;
}

export interface ModelRef {
  provider_id: string;
  model_id: string;
}

export interface ModelProfile extends ModelRef {
  nickname: string | null;
  assigned_jobs?: string[] | null;
  direct_edits?: boolean;
}

export interface TeamSetup {
  leader: ModelRef | null;
  workers: ModelRef[];
  profiles: ModelProfile[];
}

export interface TrustRecord extends ModelRef {
  job_type: string;
  level: string;
  [member: string]: unknown;
}

export interface TeamActivity extends ModelRef {
  state: "idle" | "waiting" | "waiting_on_workers" | "running";
  job_type: string | null;
  since: string | null;
  elsewhere: boolean;
}

export interface RemoteStatus {
  enabled: boolean;
  starting: boolean;
  url: string | null;
  error: string | null;
}
