// How a block longer than the live bound is parsed: GitHub-flavoured Markdown but for its literal
// autolinks (bare www., http and e-mail addresses), whose syntax makes parsing one long paragraph
// take time that grows faster than its length in the window's JavaScript engine. Explicit links
// and <…> autolinks are plain Markdown and stay. The page's main thread and the parsing worker
// both use these.
import { gfmFootnoteFromMarkdown } from "mdast-util-gfm-footnote";
import { gfmStrikethroughFromMarkdown } from "mdast-util-gfm-strikethrough";
import { gfmTableFromMarkdown } from "mdast-util-gfm-table";
import { gfmTaskListItemFromMarkdown } from "mdast-util-gfm-task-list-item";
import { gfmFootnote } from "micromark-extension-gfm-footnote";
import { gfmStrikethrough } from "micromark-extension-gfm-strikethrough";
import { gfmTable } from "micromark-extension-gfm-table";
import { gfmTaskListItem } from "micromark-extension-gfm-task-list-item";

export function longBlockSyntax() {
  return {
    extensions: [gfmFootnote(), gfmStrikethrough(), gfmTable(), gfmTaskListItem()],
    mdastExtensions: [
      gfmFootnoteFromMarkdown(),
      gfmStrikethroughFromMarkdown(),
      gfmTableFromMarkdown(),
      gfmTaskListItemFromMarkdown(),
    ],
  };
}

/** The remark plugin for long blocks. */
export function gfmWithoutLiteralAutolinks(this: { data(): object }) {
  const data = this.data() as Record<string, unknown[] | undefined>;
  const { extensions, mdastExtensions } = longBlockSyntax();
  (data.micromarkExtensions ??= []).push(...extensions);
  (data.fromMarkdownExtensions ??= []).push(...mdastExtensions);
}
