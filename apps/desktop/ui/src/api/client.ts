// Calling back-end commands in either mode, and the one error shape every failure takes.
import { findDesktopBridge } from "./bridge";
import { SHELL_COMMANDS, type CommandArgs, type CommandName, type CommandResult, type NoArgs } from "./commands";

const bridge = findDesktopBridge();

/** True in a browser reached over remote access; false inside the desktop window. */
export const remoteMode: boolean = bridge === undefined;

export type ErrorCode =
  | "not_found"
  | "invalid_path"
  | "invalid_input"
  | "needs_confirmation"
  | "cancelled"
  | "provider"
  | "credentials"
  | "conflict"
  | "protected"
  | "git"
  | "git_hub"
  | "busy"
  | "storage"
  | "internal";

/** What a failure was, finer than its code, where the page words it itself. */
export type ErrorDetail = "invalid_endpoint_url" | "server_unreachable" | "workspace_busy";

export interface CommandError {
  code: ErrorCode;
  message: string;
  detail?: ErrorDetail;
}

export const UNREACHABLE_TEXT = "Can't reach Praxle. Is it still running, with remote access on?";
const TOO_LARGE_TEXT = "That is too large to send over remote access.";

export function isCommandError(value: unknown): value is CommandError {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

export function errorText(error: unknown): string {
  if (isCommandError(error)) return String(error.message);
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}

// Marks the failure this client makes when no answer came back at all. A symbol key
// cannot arrive in a server's JSON, so a server error with the same words never carries it.
const unreachableMark: unique symbol = Symbol("unreachable");

type UnreachableError = CommandError & { [unreachableMark]: true };

/** True only for the failure this client made because Praxle gave no answer. */
export function isUnreachable(error: unknown): boolean {
  return isCommandError(error) && (error as Partial<UnreachableError>)[unreachableMark] === true;
}

function internal(message: string): CommandError {
  return { code: "internal", message };
}

function unreachable(): UnreachableError {
  return { ...internal(UNREACHABLE_TEXT), [unreachableMark]: true };
}

async function invokeRemote(command: string, args: object): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`/api/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-praxle": "1" },
      body: JSON.stringify(args),
    });
  } catch {
    throw unreachable();
  }
  if (response.status === 413) throw internal(TOO_LARGE_TEXT);
  if (!response.ok) {
    let body = "";
    try {
      body = await response.text();
    } catch {
      // An unreadable body is reported like an empty one.
    }
    throw internal(body !== "" ? body : `Praxle answered ${response.status}`);
  }
  let answer: { ok?: unknown; error?: unknown };
  try {
    answer = await response.json();
  } catch (error) {
    throw internal(errorText(error));
  }
  if (answer !== null && typeof answer === "object" && "error" in answer) throw answer.error;
  return answer?.ok;
}

/** The arguments of a call: left out for a command that takes none. */
export type CallArgs<N extends CommandName> =
  NoArgs extends CommandArgs<N> ? [args?: CommandArgs<N>] : [args: CommandArgs<N>];

/** Calls a back-end command by its snake_case name with camelCase arguments. */
export function callCommand<N extends CommandName>(command: N, ...[args]: CallArgs<N>): Promise<CommandResult<N>> {
  const argObject = args ?? {};
  if (bridge) return bridge.invoke(command, argObject) as Promise<CommandResult<N>>;
  return invokeRemote(command, argObject) as Promise<CommandResult<N>>;
}

/** Opens a web address outside the app (the system's browser, or a new tab). */
export function openExternal(url: string): void {
  if (bridge) {
    bridge.invoke(SHELL_COMMANDS.openUrl, { url }).catch(() => {
      window.alert(`Praxle could not open this link:\n\n${url}`);
    });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
