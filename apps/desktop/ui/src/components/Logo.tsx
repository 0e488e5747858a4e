import { useId } from "react";

/** The product's mark: a rounded tile with a bracketed spark. Sized by the stylesheet. */
export function Logo({ className }: { className?: string }) {
  const gradient = useId();
  const shine = useId();
  return (
    <svg className={`logo ${className ?? ""}`} viewBox="0 0 48 48" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#7aaaf7" />
          <stop offset="0.55" stopColor="#2f6fde" />
          <stop offset="1" stopColor="#1d4fb3" />
        </linearGradient>
        <radialGradient id={shine} cx="0.3" cy="0.2" r="0.8">
          <stop offset="0" stopColor="#ffffff" stopOpacity="0.45" />
          <stop offset="1" stopColor="#ffffff" stopOpacity="0" />
        </radialGradient>
      </defs>
      <rect x="2" y="2" width="44" height="44" rx="12" fill={`url(#${gradient})`} />
      <rect x="2" y="2" width="44" height="44" rx="12" fill={`url(#${shine})`} />
      <path
        d="M17 15 L10 24 L17 33 M31 15 L38 24 L31 33"
        fill="none"
        stroke="#ffffff"
        strokeWidth="3.4"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      <path d="M24 14.5 L26.2 21.8 L33.5 24 L26.2 26.2 L24 33.5 L21.8 26.2 L14.5 24 L21.8 21.8 Z" fill="#ffd66b" />
    </svg>
  );
}
