// A robot drawn from the hash of a model's key, so that every model keeps its face everywhere.
import { Crown } from "lucide-react";
import { useEffect, useId, useRef, useState, type CSSProperties } from "react";
import type { ModelRef } from "../types";
import "./BotAvatar.css";
import { botFeatures, fnv1a, modelKey, TIER_SIZE_PX, type SizeTier } from "./teamDisplay";

export type BotState = "idle" | "running" | "waiting" | "waiting_on_workers";

export interface BotAvatarProps {
  model: ModelRef;
  tier: SizeTier;
  state: BotState;
  leader?: boolean;
  awe?: boolean;
  size?: number;
  title?: string;
}

// One observer for every avatar: an avatar that is scrolled away or inside a hidden view (whose
// box is then empty) pauses its animations.
const watched = new Map<Element, (shown: boolean) => void>();
let observer: IntersectionObserver | null = null;

function watchShown(element: Element, report: (shown: boolean) => void): () => void {
  if (typeof IntersectionObserver === "undefined") return () => {};
  observer ??= new IntersectionObserver((entries) => {
    for (const entry of entries) watched.get(entry.target)?.(entry.isIntersecting);
  });
  watched.set(element, report);
  observer.observe(element);
  return () => {
    watched.delete(element);
    observer?.unobserve(element);
  };
}

function useShown<T extends Element>() {
  const ref = useRef<T>(null);
  const [shown, setShown] = useState(true);
  useEffect(() => (ref.current ? watchShown(ref.current, setShown) : undefined), []);
  return [ref, shown] as const;
}

function Eyes({ kind, ink, accent, screen }: { kind: number; ink: string; accent: string; screen: string }) {
  switch (kind) {
    case 0:
      return (
        <g fill={ink}>
          <circle cx={40} cy={50} r={4.5} />
          <circle cx={60} cy={50} r={4.5} />
        </g>
      );
    case 1:
      return (
        <g>
          <rect x={33} y={44} width={34} height={11} rx={5.5} fill={ink} />
          <circle cx={42} cy={49.5} r={2.6} fill={accent} />
          <circle cx={58} cy={49.5} r={2.6} fill={accent} />
        </g>
      );
    case 2:
      return (
        <g>
          <circle cx={40} cy={50} r={5.5} fill="none" stroke={ink} strokeWidth={2.5} />
          <circle cx={60} cy={50} r={5.5} fill="none" stroke={ink} strokeWidth={2.5} />
          <circle cx={40} cy={50} r={1.8} fill={ink} />
          <circle cx={60} cy={50} r={1.8} fill={ink} />
        </g>
      );
    case 3:
      return (
        <path
          d="M35 52 q5 -7 10 0 M55 52 q5 -7 10 0"
          fill="none"
          stroke={ink}
          strokeWidth={2.8}
          strokeLinecap="round"
        />
      );
    default:
      return (
        <g>
          <circle cx={50} cy={50} r={8} fill={ink} />
          <circle cx={50} cy={50} r={3.5} fill={accent} />
          <circle cx={52.5} cy={47.5} r={1.3} fill={screen} />
        </g>
      );
  }
}

function Mouth({ kind, ink, screen }: { kind: number; ink: string; screen: string }) {
  const line = { fill: "none", stroke: ink, strokeLinecap: "round" as const };
  switch (kind) {
    case 0:
      return <line x1={43} y1={63} x2={57} y2={63} {...line} strokeWidth={2.5} />;
    case 1:
      return <path d="M42 61 q8 6 16 0" {...line} strokeWidth={2.5} />;
    case 2:
      return (
        <g fill={ink}>
          {[41, 48, 55].map((x) => (
            <rect key={x} x={x} y={61} width={4} height={4} rx={1} />
          ))}
        </g>
      );
    case 3:
      return (
        <g>
          <path d="M41 61 h18 q-1 8 -9 8 q-8 0 -9 -8 z" fill={ink} />
          <rect x={44} y={61} width={12} height={2.5} fill={screen} />
        </g>
      );
    default:
      return <polyline points="41,63 44.5,61 48,64 51.5,61 55,64 58.5,62" {...line} strokeWidth={2.2} />;
  }
}

export function BotAvatar({ model, tier, state, leader = false, awe = false, size, title }: BotAvatarProps) {
  const f = botFeatures(fnv1a(modelKey(model)));
  const glowId = `bot-glow-${useId().replace(/[^\w-]/g, "")}`;
  const [root, shown] = useShown<HTMLSpanElement>();
  const px = size ?? TIER_SIZE_PX[tier];
  const H = f.hue;
  const body = `hsl(${H} 62% 56%)`;
  const outline = `hsl(${H} 48% 30%)`;
  const screen = `hsl(${H} 70% 93%)`;
  const ink = `hsl(${H} 45% 18%)`;
  const accent = `hsl(${(H + 180) % 360} 85% 62%)`;
  const cheek = `hsl(${(H + 330) % 360} 75% 72%)`;
  const mediumUp = tier !== "small";
  const antennaTier = tier === "medium" || tier === "large";
  const big = tier === "large" || tier === "xl";
  const label = title ?? model.model_id;
  const style = { "--bot-delay": `${f.delayMs}ms`, "--bot-pace": f.pace, width: px, height: px } as CSSProperties;
  return (
    <span
      ref={root}
      className={`bot-avatar tier-${tier} state-${state} idle-${f.idle}${awe && state === "idle" ? " awe" : ""}${shown ? "" : " paused"}`}
      role="img"
      aria-label={label}
      title={label}
      style={style}
    >
      <svg viewBox="0 0 100 100" width={px} height={px} aria-hidden="true">
        {state === "running" && (
          <>
            <defs>
              <radialGradient id={glowId}>
                <stop offset="55%" stopColor={accent} stopOpacity={0.9} />
                <stop offset="100%" stopColor={accent} stopOpacity={0} />
              </radialGradient>
            </defs>
            <circle className="bot-glow" cx={50} cy={52} r={50} fill={`url(#${glowId})`} />
          </>
        )}
        {big && (
          <circle
            className="bot-frame-ring"
            cx={50}
            cy={52}
            r={46}
            fill="none"
            stroke={body}
            strokeWidth={3}
            opacity={0.45}
          />
        )}
        {tier === "xl" && (
          <circle
            className="bot-inner-ring"
            cx={50}
            cy={52}
            r={41}
            fill="none"
            stroke={outline}
            strokeWidth={1.5}
            strokeDasharray="3 4"
            opacity={0.6}
          />
        )}
        <circle className="bot-status-ring" cx={50} cy={52} r={48} fill="none" strokeWidth={4} strokeLinecap="round" />
        {antennaTier && f.antenna === 0 && (
          <g className="bot-antenna">
            <line x1={50} y1={30} x2={50} y2={14} stroke={outline} strokeWidth={3} />
            <circle cx={50} cy={12} r={5} fill={accent} />
          </g>
        )}
        {antennaTier && f.antenna === 1 && (
          <g className="bot-antenna">
            <polyline points="50,30 46,27 54,23 46,19 54,15 50,13" fill="none" stroke={outline} strokeWidth={2.5} />
            <circle cx={50} cy={10} r={4.5} fill={accent} />
          </g>
        )}
        {antennaTier && f.antenna === 2 && (
          <g className="bot-antenna">
            <path d="M50 30 V21 L43 13 M50 21 L57 13" fill="none" stroke={outline} strokeWidth={2.5} />
            <circle cx={42} cy={12} r={3.5} fill={accent} />
            <circle cx={58} cy={12} r={3.5} fill={accent} />
          </g>
        )}
        {tier === "xl" && (
          <g className="bot-antenna">
            <line x1={40} y1={30} x2={32} y2={12} stroke={outline} strokeWidth={3} />
            <line x1={60} y1={30} x2={68} y2={12} stroke={outline} strokeWidth={3} />
            <circle cx={31} cy={10} r={5} fill={accent} />
            <circle cx={69} cy={10} r={5} fill={accent} />
          </g>
        )}
        {big && (
          <g className="bot-ears" fill={body} stroke={outline} strokeWidth={2.5}>
            <rect x={14} y={46} width={9} height={20} rx={3} />
            <rect x={77} y={46} width={9} height={20} rx={3} />
          </g>
        )}
        <g className="bot-figure">
          {mediumUp && f.accessory === 2 && (
            <path
              className="bot-accessory"
              d="M19 52 Q19 22 50 22 Q81 22 81 52"
              fill="none"
              stroke={outline}
              strokeWidth={3.5}
            />
          )}
          <rect x={21} y={28} width={58} height={52} rx={f.radius} fill={body} stroke={outline} strokeWidth={3} />
          <rect x={28} y={36} width={44} height={36} rx={Math.max(4, f.radius - 7)} fill={screen} />
          {mediumUp && f.accessory === 1 && (
            <g className="bot-accessory" fill={outline}>
              {[
                [25, 32],
                [75, 32],
                [25, 76],
                [75, 76],
              ].map(([x, y]) => (
                <circle key={`${x}-${y}`} cx={x} cy={y} r={1.8} />
              ))}
            </g>
          )}
          {mediumUp && f.accessory === 2 && (
            <g className="bot-accessory">
              <rect x={15} y={46} width={8} height={14} rx={3} fill={accent} />
              <path d="M19 60 Q20 70 31 70" fill="none" stroke={outline} strokeWidth={2} />
              <circle cx={32} cy={70} r={2} fill={outline} />
            </g>
          )}
          {antennaTier && f.accessory === 3 && <circle className="bot-led" cx={50} cy={32} r={2.2} fill={accent} />}
          {mediumUp && f.accessory === 4 && (
            <path className="bot-accessory" d="M50 84 L41 79 V89 Z M50 84 L59 79 V89 Z" fill={accent} />
          )}
          {tier === "xl" && <path className="bot-gem" d="M50 30 l4 4 -4 4 -4 -4 z" fill="hsl(45 95% 60%)" />}
          <g className="bot-gaze">
            <g className="bot-eyes">
              <Eyes kind={f.eyes} ink={ink} accent={accent} screen={screen} />
            </g>
          </g>
          {mediumUp && (
            <g className="bot-cheeks" fill={cheek} opacity={0.75}>
              <circle cx={33} cy={61} r={3} />
              <circle cx={67} cy={61} r={3} />
            </g>
          )}
          <g className="bot-mouth">
            <Mouth kind={f.mouth} ink={ink} screen={screen} />
          </g>
          {awe && <ellipse className="bot-awe-mouth" cx={50} cy={64} rx={3.2} ry={4} fill={ink} />}
        </g>
        {awe && (
          <g className="bot-sparkles" fill="hsl(48 95% 62%)">
            <path d="M16 20 l2 5 5 2 -5 2 -2 5 -2 -5 -5 -2 5 -2 z" />
            <path d="M84 14 l1.5 3.5 3.5 1.5 -3.5 1.5 -1.5 3.5 -1.5 -3.5 -3.5 -1.5 3.5 -1.5 z" />
          </g>
        )}
      </svg>
      {leader && (
        <span className="bot-crown" title="Leader" style={{ top: -px * 0.12 }}>
          <Crown size={Math.max(10, Math.round(px * 0.26))} aria-hidden="true" />
        </span>
      )}
    </span>
  );
}
