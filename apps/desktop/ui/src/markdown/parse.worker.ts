// Parses long blocks away from the page's main thread: the syntax tree of each text it is sent,
// answered with the same id.
import { fromMarkdown } from "mdast-util-from-markdown";
import { longBlockSyntax } from "./longBlocks";

const syntax = longBlockSyntax();

self.onmessage = (event: MessageEvent<{ id: number; text: string }>) => {
  const { id, text } = event.data;
  self.postMessage({ id, tree: fromMarkdown(text, syntax) });
};
