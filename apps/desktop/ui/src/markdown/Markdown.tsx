// Replies and summaries as GitHub-flavoured Markdown: file links open the editor, images are never
// fetched, code blocks get a copy button, raw HTML is shown as text.
import { createContext, memo, useContext, useRef, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openExternal } from "../api";
import { CopyButton } from "../components/feedback";
import { keepsAsWritten, parseFileLink, type FileLink } from "./fileLinks";
import { liveBlocks, type LiveBlocks } from "./liveBlocks";

/** Where file links go; without a provider they do nothing. */
export const FileLinkContext = createContext<((link: FileLink) => void) | null>(null);

const WEB = /^https?:/i;

export function urlTransform(url: string): string {
  return keepsAsWritten(url) ? url : defaultUrlTransform(url);
}

/** The text of rendered children: text and numbers as they are, lists joined, elements by theirs. */
export function textOf(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (typeof node === "object" && "props" in node) {
    return textOf((node as { props: { children?: ReactNode } }).props.children);
  }
  return "";
}

function MarkdownLink({ href, children }: { href?: string; children?: ReactNode }) {
  const onFile = useContext(FileLinkContext);
  const address = href ?? "";
  return (
    <a
      href={address}
      title={address}
      onClick={(event) => {
        event.preventDefault();
        if (WEB.test(address)) {
          openExternal(address);
          return;
        }
        const link = parseFileLink(address);
        if (link && onFile) onFile(link);
      }}
    >
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, children }) => <MarkdownLink href={href}>{children}</MarkdownLink>,
  img: ({ alt, src }) => (
    <span className="md-image" title={typeof src === "string" ? src : undefined}>
      {alt || "Image"}
    </span>
  ),
  pre: ({ children }) => (
    <div className="md-code">
      <CopyButton text={textOf(children).replace(/\n$/, "")} className="md-copy" />
      <pre>{children}</pre>
    </div>
  ),
  table: ({ children }) => (
    <div className="md-table">
      <table>{children}</table>
    </div>
  ),
};

const plugins = [remarkGfm];

function rendered(text: string) {
  return (
    <ReactMarkdown remarkPlugins={plugins} components={components} urlTransform={urlTransform}>
      {text}
    </ReactMarkdown>
  );
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return <div className="markdown">{rendered(text)}</div>;
});

const Block = memo(function Block({ text }: { text: string }) {
  return rendered(text);
});

/** Past this many UTF-16 units the growing block shows as plain text until it is finished. */
export const LIVE_MARKDOWN_UNITS = 8000;

/**
 * A text still being written: each finished block is rendered once and kept, only the growing
 * block is rendered again as text comes. Once written, show the text with `Markdown`, whole.
 */
export function LiveMarkdown({ text }: { text: string }) {
  const cut = useRef<LiveBlocks | undefined>(undefined);
  const now = liveBlocks(text, cut.current);
  cut.current = now;
  const tail = text.slice(now.tail);
  const at = now.blocks.length;
  // The growing block has the key it keeps once finished: if it is finished as it was last shown,
  // it is not rendered again.
  const shown = now.blocks.map((block, i) => <Block key={i} text={block} />);
  shown.push(
    tail.length > LIVE_MARKDOWN_UNITS ? (
      <p key={at} className="md-live">
        {tail}
      </p>
    ) : (
      <Block key={at} text={tail} />
    ),
  );
  return <div className="markdown">{shown}</div>;
}
