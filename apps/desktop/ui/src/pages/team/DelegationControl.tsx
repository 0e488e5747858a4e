// How much the leader hands out, on the leader's card.
import { useState } from "react";
import { errorText } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import { useApp } from "../../state/AppProvider";
import { DELEGATION_LEVELS, delegationLevel } from "./teamRules";

export function DelegationControl() {
  const { settings, updateSettings } = useApp();
  const [error, setError] = useState<string | null>(null);
  if (!settings) return null;
  const value = delegationLevel(settings.team_delegation);
  const hint = DELEGATION_LEVELS.find((level) => level.value === value)?.hint;
  return (
    <div className="delegation-control">
      <label>
        Delegation
        <select
          value={value}
          onChange={(event) => {
            setError(null);
            updateSettings({ team_delegation: event.target.value }).catch((failure) => setError(errorText(failure)));
          }}
        >
          {DELEGATION_LEVELS.map((level) => (
            <option key={level.value} value={level.value}>
              {level.label}
            </option>
          ))}
        </select>
      </label>
      <p className="hint">{hint}</p>
      {error && <ErrorAlert message={error} />}
    </div>
  );
}
