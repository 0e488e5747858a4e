// A value the user changes on a page before the back end confirms it.
import { useCallback, useRef, useState } from "react";
import { errorText } from "../api";

/**
 * Shows a value the user changes at once and rolls it back with the error when saving it fails.
 * While a save is unconfirmed, incoming data is adopted only when it equals the value sent, so a
 * refresh that crosses the save does not flash the old value back.
 */
export function useSaveWithRollback<T>(incoming: T, same: (a: T, b: T) => boolean) {
  const [shown, setShown] = useState(incoming);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sent = useRef<{ value: T } | null>(null);
  const [seen, setSeen] = useState(incoming);
  if (!same(seen, incoming)) {
    setSeen(incoming);
    if (sent.current === null) setShown(incoming);
    else if (same(sent.current.value, incoming)) {
      sent.current = null;
      setShown(incoming);
    }
  }
  const save = useCallback(
    async (value: T, send: () => Promise<unknown>) => {
      const before = shown;
      sent.current = { value };
      setShown(value);
      setSaving(true);
      setError(null);
      try {
        await send();
      } catch (failure) {
        sent.current = null;
        setShown(before);
        setError(errorText(failure));
      } finally {
        setSaving(false);
      }
    },
    [shown],
  );
  return { shown, saving, error, setError, save };
}
