// A scripted back end behind the desktop bridge for component tests: commands answer from
// handlers (which may return promises the test settles later), events go to every listener.
import type { AppEvent } from "../api/events";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

class FakeBackend {
  handlers = new Map<string, Handler>();
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  listeners = new Map<number, (payload: unknown) => void>();
  private nextId = 1;

  readonly bridge = {
    invoke: (command: string, args: object): Promise<unknown> => {
      const record = args as Record<string, unknown>;
      this.calls.push({ command, args: record });
      const handler = this.handlers.get(command);
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(record));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: async (_event: string, handler: (payload: unknown) => void) => {
      const id = this.nextId++;
      this.listeners.set(id, handler);
      return async () => {
        this.listeners.delete(id);
      };
    },
  };

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  emit(event: AppEvent): void {
    for (const listener of [...this.listeners.values()]) listener({ version: 1, event });
  }

  // The arguments of every call of a command, in order (typed loosely, as tests read into them).
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  called(command: string): Array<Record<string, any>> {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  reset(): void {
    this.handlers.clear();
    this.calls = [];
  }
}

export const backend = new FakeBackend();

export const failure = (code: string, message: string, detail?: string) =>
  detail === undefined ? { code, message } : { code, message, detail };
