// The first screen of a file, drawn as plain lines while the code editor starts under it, so that a
// large file's text is on screen as soon as it is read. It is read-only and takes no caret: a key
// pressed in it is refused with a visible note, never dropped silently.
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { afterNextPaint } from "../../lib/paint";

/** Where the code editor draws a file's lines, as far as the plain lines must copy it. */
export interface LineGeometry {
  lineHeight: number;
  /** The left edge of the text, and the right edge of the line numbers, in pixels. */
  contentLeft: number;
  numbersRight: number;
  fontFamily: string;
  fontSize: number;
}

// The code editor's look with the pane's options (font size 13) on Linux, until a live editor
// has reported its own.
let geometry: LineGeometry = {
  lineHeight: 18,
  contentLeft: 62,
  numbersRight: 36,
  fontFamily: "'Droid Sans Mono', monospace",
  fontSize: 13,
};

// Set while a first screen that had the focus is replaced by another (the workspace view's by the
// editor's), until that commit is done.
let focusHandedOver = false;

/** What the editor is handed to draw and retire its first screen. */
export interface FirstScreenKit {
  FirstScreen: typeof FirstScreen;
  afterNextPaint: typeof afterNextPaint;
  rememberGeometry: typeof rememberGeometry;
}

/** Keeps the geometry of a live editor for the next first screen. */
export function rememberGeometry(next: LineGeometry): void {
  geometry = next;
}

/** Lines `from` (1-based) on, at most `count`, split at CRLF, LF and CR; only the text up to the
 *  last of them is looked at. */
export function linesFrom(text: string, from: number, count: number): string[] {
  const out: string[] = [];
  let line = 1;
  let at = 0;
  while (at <= text.length && out.length < count) {
    let end = at;
    while (end < text.length && text[end] !== "\n" && text[end] !== "\r") end++;
    if (line >= from) out.push(text.slice(at, end));
    if (end >= text.length) break;
    at = end + (text[end] === "\r" && text[end + 1] === "\n" ? 2 : 1);
    line++;
  }
  return out;
}

// A line is drawn only as far as any screen is wide; the rest would be laid out for nothing.
const SHOWN_UNITS = 1000;
const shownPart = (line: string) => (line.length > SHOWN_UNITS ? line.slice(0, SHOWN_UNITS) : line);

/** The line numbers `first` to `first + count - 1`, one a line. */
function numbers(first: number, count: number): string {
  const out: number[] = [];
  for (let i = 0; i < count; i++) out.push(first + i);
  return out.join("\n");
}

/** The number of lines of a text as the code editor counts them. */
export function lineCount(text: string): number {
  let lines = 1;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) lines++;
    else if (c === 13) {
      lines++;
      if (text.charCodeAt(i + 1) === 10) i++;
    }
  }
  return lines;
}

/** The scroll offset at which the code editor shows `line` in the centre of a viewport of
 *  `height` pixels, for a text of `lines` lines that does not scroll beyond its last line. */
export function centredScrollTop(line: number, lines: number, lineHeight: number, height: number): number {
  const top = (line - 1) * lineHeight + lineHeight / 2 - height / 2;
  return Math.max(0, Math.min(top, lines * lineHeight - height));
}

/** Whether a key would change the text or move a caret in an editor. */
export function isEditingKey(event: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): boolean {
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  return event.key.length === 1 || ["Enter", "Backspace", "Delete", "Tab"].includes(event.key);
}

export function FirstScreen({
  text,
  line,
  holder,
}: {
  /** None while the file is being read: the box is measured then, so that the lines need no
   *  layout of their own to be placed once they come. */
  text: string | null;
  line?: number;
  /** Set to the element while it has the focus, so that the live editor can take it over. */
  holder: { current: HTMLDivElement | null };
}) {
  const box = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(0);
  const [refused, setRefused] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    holder.current = element;
    if (focusHandedOver) element?.focus();
    return () => {
      holder.current = null;
      // The first screen that takes this one's place in the same commit takes the focus too.
      if (element && element === document.activeElement) {
        focusHandedOver = true;
        queueMicrotask(() => (focusHandedOver = false));
      }
    };
  }, [holder]);
  const hasText = text !== null;
  // Measured as the box comes, and again once the text is in if the box had no height then (its
  // tab was hidden).
  useLayoutEffect(() => {
    if (!hasText || !height) setHeight(box.current?.clientHeight ?? 0);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only when the text comes
  }, [hasText]);
  const g = geometry;
  const scrollTop = text !== null && line && height ? centredScrollTop(line, lineCount(text), g.lineHeight, height) : 0;
  const first = Math.floor(scrollTop / g.lineHeight) + 1;
  const shown = height ? Math.ceil(height / g.lineHeight) + 1 : 0;
  const lines = text === null ? [] : linesFrom(text, first, shown);
  const top = first * g.lineHeight - g.lineHeight - scrollTop;
  const onKeyDown = (event: KeyboardEvent) => {
    if (!isEditingKey(event)) return;
    event.preventDefault();
    setRefused(true);
  };
  return (
    <div
      ref={box}
      className="first-screen"
      tabIndex={-1}
      aria-readonly="true"
      onKeyDown={onKeyDown}
      style={{ fontFamily: g.fontFamily, fontSize: g.fontSize, lineHeight: `${g.lineHeight}px` }}
    >
      {/* Two blocks of text, the numbers and the lines: the window lays out and paints a few
          boxes, not several for every line. */}
      <pre className="first-screen-numbers" style={{ top, width: g.numbersRight }}>
        {numbers(first, lines.length)}
      </pre>
      <pre className="first-screen-text" style={{ top, left: g.contentLeft }}>
        {lines.map(shownPart).join("\n")}
      </pre>
      {text === null && <p className="hint first-screen-reading">Loading editor…</p>}
      {refused && hasText && (
        <p role="status" className="hint first-screen-wait">
          Loading editor…
        </p>
      )}
    </div>
  );
}
