// The picker of a model on any of the user's servers, for the leader or a new worker.
import { useState } from "react";
import { modelSummary, sameModel } from "../../data/models";
import { useTeamModels, type ServerModels } from "../../data/team";
import { useApp } from "../../state/AppProvider";
import type { ModelInfo, ModelRef } from "../../types";

function canUseTools(model: ModelInfo): boolean {
  return model.tool_test ? model.tool_test.passed : model.capabilities?.tools === "yes";
}

const PICK_SEPARATOR = "\u0000";

export function TeamModelPicker(props: {
  exclude: ModelRef[];
  action: string;
  busy: boolean;
  needsTools: boolean;
  onPick: (model: ModelRef, info: ModelInfo) => void;
  onCancel?: () => void;
}) {
  const { providers } = useApp();
  const servers = useTeamModels(providers);
  const [picked, setPicked] = useState("");
  const groups = servers.map((server: ServerModels) => {
    let models = (server.models ?? []).filter((m) => !props.exclude.some((e) => sameModel(e, server.providerId, m.id)));
    if (props.needsTools) models = [...models.filter(canUseTools), ...models.filter((m) => !canUseTools(m))];
    return { server, models };
  });
  const anyListed = groups.some((g) => g.models.length > 0);
  const anyLoading = servers.some((s) => s.models === null);
  const [pickedServer, pickedModel] = picked ? picked.split(PICK_SEPARATOR) : ["", ""];
  const pickedInfo = groups.find((g) => g.server.providerId === pickedServer)?.models.find((m) => m.id === pickedModel);
  const first = anyListed ? "Choose a model…" : anyLoading ? "Loading models…" : "No models to choose";
  return (
    <div className="team-picker">
      <select
        aria-label="Model"
        value={picked}
        disabled={props.busy || (!anyListed && !anyLoading)}
        onChange={(event) => setPicked(event.target.value)}
      >
        <option value="">{first}</option>
        {groups.map(({ server, models }) => (
          <optgroup
            key={server.providerId}
            label={
              server.models === null
                ? `${server.name} (loading…)`
                : server.offline
                  ? `${server.name} (not answering)`
                  : server.name
            }
          >
            {models.map((m) => {
              const summary = modelSummary(m);
              return (
                <option key={m.id} value={`${server.providerId}${PICK_SEPARATOR}${m.id}`}>
                  {summary ? `${m.id} (${summary})` : m.id}
                </option>
              );
            })}
          </optgroup>
        ))}
      </select>
      {props.needsTools && pickedInfo && !canUseTools(pickedInfo) && (
        <p className="hint warning-text">
          This model doesn&apos;t say it can use tools, so it may not manage the team&apos;s jobs.
        </p>
      )}
      <div className="team-actions">
        <button
          type="button"
          className="primary"
          disabled={props.busy || !pickedInfo}
          onClick={() => pickedInfo && props.onPick({ provider_id: pickedServer, model_id: pickedModel }, pickedInfo)}
        >
          {props.action}
        </button>
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}
