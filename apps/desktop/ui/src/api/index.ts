export { api } from "./api";
export type { MessagePageQuery } from "./api";
export type { ModelRef } from "../types";
export {
  callCommand,
  errorText,
  isCommandError,
  isUnreachable,
  openExternal,
  remoteMode,
  UNREACHABLE_TEXT,
} from "./client";
export type { CallArgs, CommandError, ErrorCode, ErrorDetail } from "./client";
export { SHELL_COMMANDS } from "./commands";
export type { CommandArgs, CommandName, CommandResult, ShellCommand } from "./commands";
export { feedEvents, onConnectionChange, onResync, subscribeEvents } from "./events";
export type { AppEvent, AppEventOf, AppEventType, EventEnvelope, EventHandler } from "./events";
export { useAppEvents } from "./useAppEvents";
