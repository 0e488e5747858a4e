// Records for tests, with every member set; a test names only the members it is about.
import type { ChatMessageRecord, ContextState, StatusEntry } from "../types";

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
