export { api } from "./api";
export type { ModelRef, MessagePageQuery } from "./api";
export {
  callCommand,
  errorText,
  isCommandError,
  isUnreachable,
  openExternal,
  remoteMode,
  UNREACHABLE_TEXT,
} from "./client";
export type { CommandError, ErrorCode } from "./client";
export { onConnectionChange, onResync, subscribeEvents } from "./events";
export type { AppEvent, EventEnvelope, EventHandler } from "./events";
