// The logo button at the top of the sidebar, with its click sparks and the burst of six clicks.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { Logo } from "../components/Logo";
import { Wordmark } from "../components/feedback";

const RUN_GAP_MS = 1200;
const BURST_CLICKS = 5;
const INFLATE_MS = 1500;
const BURST_END_MS = 3300;
const SPARK_LIFE_MS = 900;
const SPARKS = 24;
const CONFETTI = 80;
const SPARK_COLOURS = ["#ffffff", "#9cc2fb", "#5b92f0", "#ffd66b"];
const CONFETTI_COLOURS = ["#5b92f0", "#9cc2fb", "#ffd66b", "#ff6b8b", "#5fd3a6", "#ffffff"];

type Piece = Record<string, string>;
const between = (low: number, high: number) => low + Math.random() * (high - low);

function sparkGroup(): Piece[] {
  return Array.from({ length: SPARKS }, (_, i) => {
    let distance: number;
    let angle: number;
    if (i % 2 === 0) {
      distance = between(80, 180);
      angle = between(-0.45, 0.45);
    } else {
      distance = between(28, 62);
      angle = between(0, Math.PI * 2);
    }
    return {
      "--dx": `${(Math.cos(angle) * distance).toFixed(1)}px`,
      "--dy": `${(Math.sin(angle) * distance).toFixed(1)}px`,
      "--size": `${between(3, 7).toFixed(1)}px`,
      "--color": SPARK_COLOURS[i % SPARK_COLOURS.length],
      animationDelay: `${Math.round(between(0, 90))}ms`,
    };
  });
}

function confetti(): Piece[] {
  return Array.from({ length: CONFETTI }, (_, i) => {
    const angle = between(0, Math.PI * 2);
    const distance = between(50, 240);
    const spin = between(360, 1080) * (Math.random() < 0.5 ? -1 : 1);
    return {
      "--dx": `${(Math.cos(angle) * distance).toFixed(1)}px`,
      "--dy": `${(Math.sin(angle) * distance).toFixed(1)}px`,
      "--fall": `${between(110, 280).toFixed(0)}px`,
      "--spin": `${spin.toFixed(0)}deg`,
      "--width": `${between(4, 8).toFixed(1)}px`,
      "--color": CONFETTI_COLOURS[i % CONFETTI_COLOURS.length],
      animationDelay: `${Math.round(between(0, 120))}ms`,
    };
  });
}

export function BrandMark() {
  const [groups, setGroups] = useState<Array<{ id: number; pieces: Piece[] }>>([]);
  const [pops, setPops] = useState(0);
  const [burst, setBurst] = useState<"" | "inflating" | "burst">("");
  const [pieces, setPieces] = useState<Piece[]>([]);
  const clicks = useRef({ count: 0, last: 0 });
  const nextGroup = useRef(1);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const groupCount = useRef(0);
  groupCount.current = groups.length;

  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const later = (ms: number, run: () => void) => timers.current.push(setTimeout(run, ms));

  function onClick() {
    if (burst) return;
    const now = performance.now();
    const run = clicks.current;
    run.count = now - run.last <= RUN_GAP_MS ? run.count + 1 : 1;
    run.last = now;
    if (run.count > BURST_CLICKS) {
      run.count = 0;
      setBurst("inflating");
      later(INFLATE_MS, () => {
        setPieces(confetti());
        setBurst("burst");
      });
      later(BURST_END_MS, () => {
        setBurst("");
        setPieces([]);
      });
      return;
    }
    const id = nextGroup.current++;
    if (groupCount.current === 0) setPops((n) => n + 1);
    setGroups((list) => [...list, { id, pieces: sparkGroup() }]);
    later(SPARK_LIFE_MS, () => setGroups((list) => list.filter((g) => g.id !== id)));
  }

  const heat = Math.min(groups.length, 4) / 4;
  return (
    <div
      className={`brand${groups.length ? " sparking" : ""}${burst ? ` ${burst}` : ""}`}
      style={{ "--heat": heat } as CSSProperties}
    >
      <button type="button" className="brand-mark" aria-label="Praxle" title="Praxle" onClick={onClick}>
        <span key={pops} className={`brand-logo${pops ? " pop" : ""}`}>
          <Logo />
        </span>
        {groups.map((group) => (
          <span key={group.id} className="spark-group" aria-hidden="true">
            {group.pieces.map((style, i) => (
              <span key={i} className="spark" style={style as CSSProperties} />
            ))}
          </span>
        ))}
        {pieces.length > 0 && (
          <span className="confetti" aria-hidden="true">
            {pieces.map((style, i) => (
              <span key={i} className="confetti-piece" style={style as CSSProperties} />
            ))}
          </span>
        )}
      </button>
      <span className="brand-name">
        <Wordmark />
        {pops > 0 && (
          <span key={pops} className="brand-shine" aria-hidden="true">
            <Wordmark />
          </span>
        )}
      </span>
    </div>
  );
}
