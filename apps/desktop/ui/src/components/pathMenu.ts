// The standard menu items for a file, a folder or a workspace root.
import { createElement } from "react";
import { Copy, FolderOpen } from "lucide-react";
import { api, errorText, remoteMode } from "../api";
import { fileManagerName } from "../lib/platform";
import type { Workspace } from "../types";
import { copyText } from "./copy";
import type { ContextMenuItem } from "./ContextMenu";

/** The absolute path of a workspace-relative path, in the root's own separator. */
export function absolutePath(rootPath: string, relative: string): string {
  const separator = rootPath.includes("\\") ? "\\" : "/";
  const root = rootPath.replace(/[\\/]+$/, "");
  if (relative === "") return root === "" ? separator : root;
  return `${root}${separator}${relative.split("/").join(separator)}`;
}

export function pathMenuItems(workspace: Workspace, path: string, onError: (text: string) => void): ContextMenuItem[] {
  const run = (action: () => Promise<unknown>) => () => {
    action().catch((error) => onError(errorText(error)));
  };
  const items: ContextMenuItem[] = [];
  if (!remoteMode) {
    items.push({
      label: `${path === "" ? "Open in " : "Show in "}${fileManagerName()}`,
      icon: createElement(FolderOpen, { size: 15 }),
      onSelect: run(() => api.revealPath(workspace.id, path)),
    });
  }
  items.push({
    label: "Copy path",
    icon: createElement(Copy, { size: 15 }),
    onSelect: run(() => copyText(absolutePath(workspace.root_path, path))),
  });
  if (path !== "") {
    items.push({ label: "Copy relative path", onSelect: run(() => copyText(path)) });
  }
  return items;
}
