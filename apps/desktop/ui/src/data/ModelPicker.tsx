// The server and model selects, with the last choice remembered under praxle.lastModel.
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { api, errorText, isUnreachable, useAppEvents } from "../api";
import { requestCounter } from "../lib/counter";
import { shareRequest } from "../lib/share";
import { KEY_LAST_MODEL, readStored, writeStored } from "../lib/storage";
import { useApp } from "../state/AppProvider";
import type { ModelInfo } from "../types";
import { chatModels, modelSummary } from "./models";

export interface ModelChoice {
  providerId: string;
  modelId: string;
}

/** The stored last choice, or null when none is stored or its text is not valid JSON. */
export function lastModel(): ModelChoice | null {
  const text = readStored(KEY_LAST_MODEL);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value.providerId === "string" && typeof value.modelId === "string" ? value : null;
  } catch {
    // Unreadable stored text counts as no stored choice.
    return null;
  }
}

export function ModelPicker({
  value,
  onChange,
  disabled = false,
}: {
  value: ModelChoice | null;
  onChange: (choice: ModelChoice) => void;
  disabled?: boolean;
}) {
  const { providers } = useApp();
  const [fallback, setFallback] = useState(0);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const listings = useRef(requestCounter());
  const report = useRef(onChange);
  report.current = onChange;
  const valueRef = useRef(value);
  valueRef.current = value;

  const valueServerValid = !!value && providers.some((p) => p.id === value.providerId);
  const serverIndex = Math.min(fallback, Math.max(providers.length - 1, 0));
  const server = valueServerValid ? providers.find((p) => p.id === value!.providerId)! : providers[serverIndex];
  const serverId = server?.id;

  const choose = (providerId: string, modelId: string) => {
    writeStored(KEY_LAST_MODEL, JSON.stringify({ providerId, modelId }));
    report.current({ providerId, modelId });
  };

  // The models are listed again when the server changes; where to fall back to is decided with
  // the servers and the value of that moment.
  const listModels = useEffectEvent((serverId: string) => {
    const ticket = listings.current.next();
    setLoading(true);
    setError(null);
    const last = serverIndex >= providers.length - 1;
    api.listModels(serverId).then(
      (list) => {
        if (!listings.current.isLatest(ticket)) return;
        const chat = chatModels(list);
        setModels(chat);
        setLoading(false);
        const current = valueRef.current;
        if (current?.providerId === serverId && chat.some((m) => m.id === current.modelId)) return;
        if (chat.length) choose(serverId, chat[0].id);
        else if (valueServerValid || last) report.current({ providerId: serverId, modelId: "" });
        else setFallback(serverIndex + 1);
      },
      (failure) => {
        if (!listings.current.isLatest(ticket)) return;
        setModels([]);
        setLoading(false);
        setError(failure);
        if (!isUnreachable(failure) && !valueServerValid && !last) setFallback(serverIndex + 1);
      },
    );
  });
  useEffect(() => {
    if (serverId) listModels(serverId);
  }, [serverId]);

  useAppEvents((event) => {
    if (event.type !== "providers_changed" || !serverId) return;
    const ticket = listings.current.next();
    shareRequest(`models:${serverId}`, () => api.listModels(serverId)).then(
      (list) => {
        if (!listings.current.isLatest(ticket)) return;
        setModels(chatModels(list));
        setError(null);
      },
      (failure) => {
        if (listings.current.isLatest(ticket)) setError((shown: unknown) => (shown ? failure : shown));
      },
    );
  });

  if (providers.length === 0) return null;
  const chosenModel = value?.providerId === serverId ? (value?.modelId ?? "") : "";
  const emptyText = error ? (isUnreachable(error) ? "Can't reach Praxle" : "Server unreachable") : "No chat models";
  return (
    <span className="model-picker">
      <select
        aria-label="Model server"
        value={serverId}
        disabled={disabled}
        onChange={(event) => {
          setFallback(providers.findIndex((p) => p.id === event.target.value));
          report.current({ providerId: event.target.value, modelId: "" });
        }}
      >
        {providers.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      <select
        aria-label="Model"
        title={chosenModel}
        value={loading || models.length === 0 ? "" : chosenModel}
        disabled={disabled || loading || models.length === 0}
        onChange={(event) => serverId && choose(serverId, event.target.value)}
      >
        {loading ? (
          <option value="">Loading models…</option>
        ) : models.length === 0 ? (
          <option value="">{emptyText}</option>
        ) : (
          <>
            {chosenModel === "" && <option value="" disabled />}
            {models.map((m) => {
              const summary = modelSummary(m);
              return (
                <option key={m.id} value={m.id}>
                  {summary ? `${m.id} (${summary})` : m.id}
                </option>
              );
            })}
          </>
        )}
      </select>
      {error != null && (
        <span className="picker-error" title={errorText(error)} aria-label={errorText(error)} role="img">
          !
        </span>
      )}
    </span>
  );
}
