// Saving a brainstorm reply as a Markdown design document, previewed before anything is written.
import { useEffect, useRef, useState } from "react";
import { api, errorText, isCommandError } from "../../api";
import { DiffView } from "../../components/DiffView";
import { ErrorAlert } from "../../components/feedback";
import { Modal } from "../../components/Modal";
import type { FileDiff } from "../../types";
import { designPath } from "../../markdown/fileLinks";

const PREVIEW_DELAY_MS = 300;

interface Preview {
  path: string;
  expectedHash: string | null;
  diff: FileDiff;
}

export function SaveDesignDialog({
  workspaceId,
  title,
  content,
  onClose,
}: {
  workspaceId: string;
  title: string;
  content: string;
  onClose: () => void;
}) {
  const text = content.endsWith("\n") ? content : `${content}\n`;
  const [path, setPath] = useState(() => designPath(title, new Date()));
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [retryCount, setRetryCount] = useState(0);
  const requests = useRef(0);

  useEffect(() => {
    setPreview(null);
    const wanted = path.trim();
    if (wanted === "") return;
    const ticket = ++requests.current;
    const timer = setTimeout(async () => {
      try {
        let expectedHash: string | null = null;
        try {
          const read = await api.readFile(workspaceId, wanted);
          if (read.protected) throw new Error(`${wanted} may contain secrets, so Praxle won't write it.`);
          if (read.binary || read.too_large)
            throw new Error(`${wanted} exists and isn't a text file Praxle can replace.`);
          expectedHash = read.hash;
        } catch (failure) {
          if (!(isCommandError(failure) && failure.code === "not_found")) throw failure;
        }
        const answer = await api.previewPatch(
          workspaceId,
          [{ path: wanted, expected_hash: expectedHash, new_content: text }],
          true,
        );
        if (ticket === requests.current) setPreview({ path: wanted, expectedHash, diff: answer.files[0] });
      } catch (failure) {
        if (ticket === requests.current) setError(errorText(failure));
      }
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [path, retryCount, workspaceId, text]);

  async function save() {
    if (!preview || saving || savedPath) return;
    setSaving(true);
    setError(null);
    try {
      await api.applyPatch(
        workspaceId,
        [{ path: preview.path, expected_hash: preview.expectedHash, new_content: text }],
        true,
      );
      setSavedPath(preview.path);
    } catch (failure) {
      setError(
        isCommandError(failure) && failure.code === "conflict"
          ? `${preview.path} changed while you were reviewing. Check the preview again before saving.`
          : errorText(failure),
      );
      setRetryCount((n) => n + 1);
    } finally {
      setSaving(false);
    }
  }

  const close = () => {
    if (!saving) onClose();
  };
  const replaces = preview !== null && !preview.diff.is_new;
  return (
    <Modal label="Save design to the workspace" className="save-design" onClose={close} onSubmit={() => void save()}>
      <h2>Save design to the workspace</h2>
      {savedPath ? (
        <>
          <p>Saved to {savedPath}.</p>
          <footer className="modal-footer">
            <button type="button" className="primary" onClick={onClose}>
              Done
            </button>
          </footer>
        </>
      ) : (
        <>
          <label className="field">
            <span>File (relative to the workspace)</span>
            <input
              value={path}
              onChange={(event) => {
                setPath(event.target.value);
                setError(null);
              }}
            />
          </label>
          {error && <ErrorAlert message={error} />}
          {path.trim() !== "" && !preview && !error && <p role="status">Checking {path.trim()}…</p>}
          {preview && (
            <div className="design-preview">
              <p>
                {preview.diff.is_new ? "New file " : "Replaces "}
                <span className="path">{preview.path}</span>{" "}
                <span className="additions">+{preview.diff.additions}</span>{" "}
                <span className="deletions">−{preview.diff.deletions}</span>
              </p>
              <DiffView diff={preview.diff.diff} />
            </div>
          )}
          <p className="hint">Missing folders are created. Nothing is written until you click Save.</p>
          <footer className="modal-footer">
            <button type="button" onClick={close} disabled={saving}>
              Cancel
            </button>
            <button type="button" className="primary" disabled={saving || !preview} onClick={() => void save()}>
              {saving ? "Saving…" : replaces ? "Replace file" : "Save"}
            </button>
          </footer>
        </>
      )}
    </Modal>
  );
}
