// A card's name: its nickname or model id, renamed in place.
import { Pencil } from "lucide-react";
import { useRef, useState } from "react";
import { api, errorText } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import type { ModelRef } from "../../types";
import { NICKNAME_TOO_LONG, nicknameTooLong } from "./teamRules";

export function NicknameEditor(props: { model: ModelRef; nickname: string | null }) {
  const { model, nickname } = props;
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<{ value: string | null; base: string | null } | null>(null);
  const skipBlur = useRef(false);
  if (saved && saved.base !== nickname) setSaved(null);
  const shownName = saved ? saved.value : nickname;

  function start() {
    setDraft(shownName ?? "");
    setError(null);
    skipBlur.current = false;
    setEditing(true);
  }

  async function commit() {
    if (skipBlur.current) {
      skipBlur.current = false;
      return;
    }
    const text = draft.trim();
    if (text === (shownName ?? "")) {
      setEditing(false);
      return;
    }
    if (nicknameTooLong(text)) {
      setError(NICKNAME_TOO_LONG);
      return;
    }
    setSaving(true);
    try {
      await api.setModelNickname(model, text === "" ? null : text);
      setSaved({ value: text === "" ? null : text, base: nickname });
      setError(null);
      setEditing(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="nickname-editor">
      {editing ? (
        <input
          className="nickname-input"
          autoFocus
          value={draft}
          placeholder={model.model_id}
          aria-label={`Nickname for ${model.model_id}`}
          aria-invalid={nicknameTooLong(draft)}
          disabled={saving}
          onChange={(event) => setDraft(event.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.nativeEvent.isComposing) event.currentTarget.blur();
            else if (event.key === "Escape") {
              skipBlur.current = true;
              setError(null);
              setEditing(false);
            }
          }}
        />
      ) : (
        <span className="team-name">
          <span className={shownName ? "" : "muted"}>{shownName ?? model.model_id}</span>
          <button
            type="button"
            className="icon-button"
            aria-label={shownName ? `Rename ${shownName}` : `Give ${model.model_id} a nickname`}
            title={shownName ? "Rename" : "Give it a nickname"}
            onClick={start}
          >
            <Pencil size={13} />
          </button>
        </span>
      )}
      {error && <ErrorAlert className="team-card-error" message={error} />}
    </div>
  );
}
