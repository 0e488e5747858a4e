import { useLocation } from "react-router-dom";
import { useApp } from "../state/AppProvider";
import { checkFolder, useFolderGone } from "../state/folderGone";
import { WORKSPACE_ROUTES } from "./routes";

/** On every page of the shown workspace: its folder is no longer on disk. */
export function FolderGoneBanner() {
  const { active } = useApp();
  const location = useLocation();
  const gone = useFolderGone(active?.id ?? null);
  if (!active || !gone || !WORKSPACE_ROUTES.has(location.pathname)) return null;
  return (
    <div className="notice-bar folder-gone" role="alert">
      <span>
        The folder {active.root_path} is gone: it was moved or deleted. Put it back, or remove this workspace on Home.
      </span>
      <button type="button" onClick={() => void checkFolder(active.id)}>
        Check again
      </button>
    </div>
  );
}
