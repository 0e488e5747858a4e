import { useEffect, useRef, useState } from "react";
import { Logo } from "../components/Logo";
import { Wordmark } from "../components/feedback";
import { shownProgress, startupStage, STARTUP_FADE_MS, STARTUP_MIN_MS } from "./startup";

declare const __PRAXLE_VERSION__: string;

export function StartupScreen({ progress, onDone }: { progress: number; onDone?: () => void }) {
  const [elapsed, setElapsed] = useState(0);
  const started = useRef<number | null>(null);
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    let frame = 0;
    const tick = (now: number) => {
      if (started.current === null) started.current = now;
      const spent = now - started.current;
      setElapsed(spent);
      if (spent < STARTUP_MIN_MS) frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, []);

  const shown = shownProgress(elapsed, progress);
  const finished = shown >= 1;
  useEffect(() => {
    if (!finished) return;
    const timer = setTimeout(() => done.current?.(), STARTUP_FADE_MS);
    return () => clearTimeout(timer);
  }, [finished]);

  const stage = `${startupStage(shown)}…`;
  return (
    <div className={`startup-screen${finished ? " done" : ""}`}>
      <div className="startup-card" role="status" aria-live="polite" aria-label={stage}>
        <Logo className="startup-logo" />
        <Wordmark className="startup-name" />
        <p className="startup-tagline">Local-first AI coding</p>
        <div className="startup-progress">
          <div className="startup-bar">
            <div className="startup-bar-fill" style={{ width: `${shown * 100}%`, opacity: shown > 0 ? 1 : 0 }} />
          </div>
          <div className="startup-stage">
            <span>{stage}</span>
            <span className="startup-percent">{Math.round(shown * 100)}%</span>
          </div>
        </div>
        <p className="startup-version">Version {__PRAXLE_VERSION__}</p>
      </div>
    </div>
  );
}
