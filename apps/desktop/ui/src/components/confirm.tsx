// askConfirm and the host that shows the waiting confirmations.
import { CircleQuestionMark, TriangleExclamationPoint } from "lucide-react";
import { useEffect, useId, useReducer, useRef } from "react";
import { Logo } from "./Logo";
import { Modal } from "./Modal";
import { ConfirmQueue, normaliseRequest, type ConfirmRequest } from "./confirmQueue";

export type { ConfirmRequest } from "./confirmQueue";

let mountedQueue: ConfirmQueue | null = null;

export async function askConfirm(request: ConfirmRequest | string): Promise<boolean> {
  const asked = normaliseRequest(request);
  if (mountedQueue) return mountedQueue.ask(asked);
  try {
    const text = [asked.title, asked.message, asked.detail].filter(Boolean).join("\n\n");
    return Boolean(await window.confirm(text));
  } catch {
    console.error("Praxle could not show a confirmation dialog");
    return false;
  }
}

export function ConfirmHost() {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const queue = useRef<ConfirmQueue | null>(null);
  if (queue.current === null) queue.current = new ConfirmQueue(changed);

  useEffect(() => {
    const own = queue.current!;
    mountedQueue = own;
    return () => {
      if (mountedQueue === own) mountedQueue = null;
      own.drain();
    };
  }, []);

  const request = queue.current.current;
  if (!request) return null;
  return <ConfirmDialog key={requestKey(request)} request={request} answer={(yes) => queue.current!.answer(yes)} />;
}

const keys = new WeakMap<ConfirmRequest, number>();
let nextKey = 1;
function requestKey(request: ConfirmRequest): number {
  if (!keys.has(request)) keys.set(request, nextKey++);
  return keys.get(request)!;
}

function ConfirmDialog({ request, answer }: { request: ConfirmRequest; answer: (yes: boolean) => void }) {
  const titleId = useId();
  const bodyId = useId();
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const danger = request.danger === true;
  return (
    <Modal
      label={request.title}
      role="alertdialog"
      className={`modal-small confirm-dialog${danger ? " danger" : ""}`}
      backdropClassName="confirm-backdrop"
      labelledBy={titleId}
      describedBy={bodyId}
      onClose={() => answer(false)}
      closeOnBackdrop
      initialFocus={danger ? cancel : confirm}
    >
      <header className="confirm-header">
        <Logo className="confirm-logo" />
        <h2 id={titleId}>{request.title}</h2>
      </header>
      <div className="confirm-body" id={bodyId}>
        <span className="confirm-icon" aria-hidden="true">
          {danger ? <TriangleExclamationPoint size={22} /> : <CircleQuestionMark size={22} />}
        </span>
        <div>
          {request.message && <p className="confirm-message">{request.message}</p>}
          {request.detail && <p className="confirm-detail">{request.detail}</p>}
        </div>
      </div>
      <footer className="confirm-footer">
        <button type="button" ref={cancel} onClick={() => answer(false)}>
          Cancel
        </button>
        <button type="button" ref={confirm} className={danger ? "danger" : "primary"} onClick={() => answer(true)}>
          {request.confirmLabel ?? "OK"}
        </button>
      </footer>
    </Modal>
  );
}
