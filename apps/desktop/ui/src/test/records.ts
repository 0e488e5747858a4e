// Records for tests, with every member set; a test names only the members it is about.
import type { ChatMessageRecord, ContextState, StatusEntry, Task } from "../types";

export const messageRecord = (id: string, over: Partial<ChatMessageRecord> = {}): ChatMessageRecord => ({
  id,
  session_id: "s1",
  role: "assistant",
  content: "",
  reasoning: "",
  status: "complete",
  error: null,
  prompt_tokens: null,
  completion_tokens: null,
  created_at: "2026-01-01T00:00:00Z",
  notice: false,
  ...over,
});

export const contextRecord = (over: Partial<ContextState> = {}): ContextState => ({
  session_id: "s",
  used: 0,
  limit: 32768,
  estimated: false,
  compacting: false,
  pending: false,
  can_compact: true,
  error: null,
  ...over,
});

export const statusEntry = (path: string, over: Partial<StatusEntry> = {}): StatusEntry => ({
  path,
  orig_path: null,
  staged: null,
  unstaged: null,
  untracked: false,
  conflicted: false,
  protection: null,
  ...over,
});

export const taskRecord = (id: string, over: Partial<Task> = {}): Task => ({
  id,
  workspace_id: "w",
  session_id: null,
  title: id,
  prompt: id,
  provider_id: "p",
  model_id: "m",
  access: "agent",
  approval: "manual",
  priority: 50,
  position: 1,
  pinned: false,
  depends_on: [],
  status: "queued",
  attempt: 0,
  error: null,
  next_attempt_at: null,
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
  started_at: null,
  finished_at: null,
  parent_session_id: null,
  job_type: null,
  branch: null,
  ...over,
});
