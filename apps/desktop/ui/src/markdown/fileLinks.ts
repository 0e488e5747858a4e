// Link addresses in replies that name a workspace file, and the suggested path of a design
// document.

export interface FileLink {
  path: string;
  line?: number;
}

// name:line or name:line:column, such as main.rs:12, which a URL parser would take for a scheme.
const NAME_LINE = /^[A-Za-z0-9_.-]+:\d+(?::\d+)?$/;
const LINE_SUFFIX = /(?::(\d+)(?::\d+)?|#L(\d+)(?:-L?\d+)?)$/;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

/** The address a link keeps before rendering: name:line as it is, else the safe-address rule. */
export function keepsAsWritten(url: string): boolean {
  return NAME_LINE.test(url);
}

export function parseFileLink(href: string): FileLink | null {
  if (!href) return null;
  let text: string;
  try {
    text = decodeURI(href.trim());
  } catch {
    return null;
  }
  let line: number | undefined;
  const suffix = LINE_SUFFIX.exec(text);
  if (suffix) {
    const value = Number(suffix[1] ?? suffix[2]);
    if (Number.isInteger(value) && value > 0) line = value;
    text = text.slice(0, suffix.index);
  }
  if (text === "" || SCHEME.test(text) || /^[\\/#?~]/.test(text) || /[?#]/.test(text)) return null;
  const segments: string[] = [];
  for (const segment of text.split(/[\\/]/)) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") {
      if (segments.length === 0) return null;
      segments.pop();
      continue;
    }
    segments.push(segment);
  }
  if (segments.length === 0) return null;
  return line === undefined ? { path: segments.join("/") } : { path: segments.join("/"), line };
}

const SLUG_MAX = 50;

export function designSlug(title: string): string {
  let slug = title
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  slug = slug.slice(0, SLUG_MAX).replace(/-+$/, "");
  return slug === "" ? "design" : slug;
}

export function designPath(title: string, date: Date): string {
  const day = date.toISOString().slice(0, 10);
  return `docs/designs/${day}-${designSlug(title)}.md`;
}
