// Small shared blocks: error line, empty state, page header, copy button, the product name.
import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { copyText } from "./copy";

export function ErrorAlert({ message, retry, className }: { message: string; retry?: () => void; className?: string }) {
  return (
    <div role="alert" className={`alert${className ? ` ${className}` : ""}`}>
      {message}{" "}
      {retry && (
        <button type="button" className="link-button" onClick={retry}>
          Retry
        </button>
      )}
    </div>
  );
}

export function EmptyState({ icon, title, children }: { icon?: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="empty-state">
      {icon && (
        <div className="empty-state-icon" aria-hidden="true">
          {icon}
        </div>
      )}
      <h3>{title}</h3>
      {children && <div className="empty-state-body">{children}</div>}
    </div>
  );
}

export function Hero(props: {
  title: ReactNode;
  folded?: boolean;
  summary?: string;
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="hero">
      <h1>{props.title}</h1>
      {props.children &&
        (props.folded ? (
          <details className="hero-details">
            <summary>{props.summary}</summary>
            <div className="hero-text">{props.children}</div>
          </details>
        ) : (
          <div className="hero-text">{props.children}</div>
        ))}
      {props.actions && <div className="hero-actions">{props.actions}</div>}
    </section>
  );
}

export function Wordmark({ className }: { className?: string }) {
  return (
    <span className={`wordmark${className ? ` ${className}` : ""}`}>
      <span className="wordmark-lead">Prax</span>
      le
    </span>
  );
}

const COPIED_MS = 1500;

export function CopyButton({
  text,
  label = "Copy",
  title,
  className,
}: {
  text: string;
  label?: string;
  title?: string;
  className?: string;
}) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  async function copy() {
    try {
      await copyText(text);
      setState("copied");
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setState("idle"), COPIED_MS);
    } catch {
      setState("failed");
    }
  }

  return (
    <button
      type="button"
      className={`copy-button${className ? ` ${className}` : ""}${state === "failed" ? " failed" : ""}`}
      onClick={copy}
      title={state === "failed" ? "Copy failed; select the text instead" : title}
    >
      {state === "copied" ? <Check size={14} /> : <Copy size={14} />}
      {state === "copied" ? "Copied" : state === "failed" ? "Copy failed" : label}
    </button>
  );
}
