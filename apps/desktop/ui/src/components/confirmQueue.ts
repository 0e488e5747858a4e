// The queue of waiting confirmations: one shows at a time, each promise settles once.

export interface ConfirmRequest {
  title: string;
  message?: string;
  detail?: string;
  confirmLabel?: string;
  danger?: boolean;
}

export function normaliseRequest(request: ConfirmRequest | string): ConfirmRequest {
  return typeof request === "string" ? { title: request } : request;
}

interface Waiting {
  request: ConfirmRequest;
  resolve: (answer: boolean) => void;
}

export class ConfirmQueue {
  private waiting: Waiting[] = [];
  constructor(private readonly changed: () => void = () => {}) {}

  ask(request: ConfirmRequest): Promise<boolean> {
    return new Promise((resolve) => {
      this.waiting.push({ request, resolve });
      this.changed();
    });
  }

  get current(): ConfirmRequest | null {
    return this.waiting[0]?.request ?? null;
  }

  /** Answers the showing request; the next one shows. */
  answer(yes: boolean): void {
    const first = this.waiting.shift();
    if (!first) return;
    first.resolve(yes);
    this.changed();
  }

  /** Answers every waiting request with no (the host went away). */
  drain(): void {
    const all = this.waiting;
    this.waiting = [];
    for (const entry of all) entry.resolve(false);
    if (all.length) this.changed();
  }
}
