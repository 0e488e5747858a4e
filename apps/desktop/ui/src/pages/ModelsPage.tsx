import { Crown, KeyRound, Pencil, RefreshCw, Server, Trash } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Link } from "react-router-dom";
import { api, errorText, isCommandError, onResync, remoteMode } from "../api";
import { askConfirm } from "../components/confirm";
import { EmptyState, Hero } from "../components/feedback";
import { FindServers } from "./FindServers";
import { ModelBadges } from "./ModelBadges";
import { modelLabel, sameModel } from "../data/models";
import { useModelProfiles, useTeam } from "../data/team";
import { requestCounter } from "../lib/counter";
import { useApp } from "../state/AppProvider";
import type { EndpointScope, ModelInfo, Provider, ProviderKind, ProviderTest, TeamSetup, ToolTest } from "../types";
import { CompatCheck } from "./models/CompatCheck";
import {
  addressKey,
  buildProviderInput,
  friendlyProviderError,
  KIND_LABELS,
  latencyClass,
  PRESETS,
  providerFailure,
  scopeLabel,
  testFailure,
  type ProviderFailure,
} from "./providers";

type Team = ReturnType<typeof useTeam>;

function TeamSummary({ team }: { team: Team }) {
  const profiles = useModelProfiles();
  if (!team.loaded) return null;
  const { leader, workers } = team.config;
  const others = leader ? workers.filter((w) => !sameModel(leader, w.provider_id, w.model_id)).length : 0;
  return (
    <div className="team-summary card">
      <span>
        {leader ? (
          <>
            Team: <strong>{modelLabel(profiles, leader)}</strong> leads
            {others > 0 ? ` ${others} ${others === 1 ? "worker" : "workers"}.` : ", with no workers yet."}
          </>
        ) : (
          "Team: let a leader model hand jobs to other models."
        )}
      </span>
      <Link className="link-button" to="/team">
        {leader ? "Edit team" : "Set up a team"}
      </Link>
    </div>
  );
}

export function ProviderForm({ existing, onDone }: { existing: Provider | null; onDone: () => void }) {
  const { providers } = useApp();
  const first = PRESETS[0];
  const [name, setName] = useState(existing?.name ?? first.label);
  const [kind, setKind] = useState<ProviderKind>(existing?.kind ?? first.kind);
  const [baseUrl, setBaseUrl] = useState(existing?.base_url ?? first.baseUrl);
  const [apiKey, setApiKey] = useState("");
  const [removeKey, setRemoveKey] = useState(false);
  const [warning, setWarning] = useState(false);
  const [trusted, setTrusted] = useState(existing?.scope === "public");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A key the credential store could not keep: shown beside the key field too.
  const [keyError, setKeyError] = useState<string | null>(null);
  const root = useRef<HTMLFormElement>(null);
  const nameField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (existing) return;
    nameField.current?.focus({ preventScroll: true });
    root.current?.scrollIntoView({ block: "nearest" });
  }, [existing]);

  const addressChanged = () => {
    setWarning(false);
    setTrusted(false);
  };
  const duplicate = providers.find((p) => p.id !== existing?.id && addressKey(p.base_url) === addressKey(baseUrl));
  const hasKey = existing?.has_api_key === true;

  async function submit(event: FormEvent) {
    event.preventDefault();
    setError(null);
    setKeyError(null);
    setBusy(true);
    const input = buildProviderInput({ name, kind, baseUrl, apiKey, removeKey, trusted });
    try {
      if (existing) await api.updateProvider(existing.id, input);
      else await api.createProvider(input);
      onDone();
    } catch (failure) {
      if (isCommandError(failure) && failure.code === "needs_confirmation") setWarning(true);
      else {
        const text = friendlyProviderError(providerFailure(failure));
        setError(text);
        if (isCommandError(failure) && failure.code === "credentials") setKeyError(text);
      }
    } finally {
      setBusy(false);
    }
  }

  const placeholder = kind === "ollama" ? PRESETS[1].baseUrl : PRESETS[0].baseUrl;
  return (
    <form
      ref={root}
      className="card provider-form"
      onSubmit={submit}
      aria-label={existing ? `Edit ${existing.name}` : "Add model server"}
    >
      {!existing && (
        <div className="preset-chips" role="group" aria-label="Presets">
          {PRESETS.map((preset) => (
            <button
              key={preset.label}
              type="button"
              className="chip"
              onClick={() => {
                setName(preset.label);
                setKind(preset.kind);
                setBaseUrl(preset.baseUrl);
                addressChanged();
              }}
            >
              {preset.label}
            </button>
          ))}
        </div>
      )}
      <div className="form-grid">
        <label className="form-field">
          <span>Name</span>
          <input ref={nameField} required value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="form-field">
          <span>API type</span>
          <select value={kind} onChange={(e) => setKind(e.target.value as ProviderKind)}>
            <option value="open_ai_compatible">{KIND_LABELS.open_ai_compatible}</option>
            <option value="ollama">{KIND_LABELS.ollama}</option>
          </select>
        </label>
        <label className="form-field form-wide">
          <span>Base URL</span>
          <input
            className="mono"
            required
            spellCheck={false}
            placeholder={placeholder}
            value={baseUrl}
            onChange={(e) => {
              setBaseUrl(e.target.value);
              addressChanged();
            }}
          />
          {duplicate && <span className="hint field-note">“{duplicate.name}” already uses this address.</span>}
        </label>
        <label className="form-field form-wide">
          <span>API key {hasKey ? "(saved; type to replace)" : "(optional)"}</span>
          <input
            type="password"
            autoComplete="off"
            value={apiKey}
            disabled={removeKey}
            aria-invalid={keyError ? true : undefined}
            aria-describedby={keyError ? "provider-key-error" : undefined}
            onChange={(e) => {
              setApiKey(e.target.value);
              setKeyError(null);
            }}
          />
          {keyError && (
            <span id="provider-key-error" className="inline-error field-note">
              {keyError}
            </span>
          )}
        </label>
        {hasKey && (
          <label className="check-row form-wide">
            <input type="checkbox" checked={removeKey} onChange={(e) => setRemoveKey(e.target.checked)} />
            Remove the saved key
          </label>
        )}
      </div>
      <p className="hint">
        Keys are stored in your system keychain, never in Praxle's database. A saved key is removed if you change the
        server address, so it is never sent to a different server.
      </p>
      {warning && (
        <div className="alert warning">
          <p>This address is not on this computer, your local network or your Tailscale tailnet.</p>
          <label className="check-row">
            <input type="checkbox" checked={trusted} onChange={(e) => setTrusted(e.target.checked)} />I trust this
            server with what I send it, including code from my projects.
          </label>
        </div>
      )}
      {error && (
        <div className="alert" role="alert">
          {error}
        </div>
      )}
      <div className="row-actions form-actions">
        <button type="button" onClick={onDone}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={busy || (warning && !trusted)}>
          {existing ? "Save" : "Add model server"}
        </button>
      </div>
    </form>
  );
}

function ModelRow({
  providerId,
  scope,
  model,
  config,
  onTested,
}: {
  providerId: string;
  scope: EndpointScope;
  model: ModelInfo;
  config: TeamSetup;
  onTested: (test: ToolTest) => void;
}) {
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const embedding = model.kind !== "chat";
  const leader = sameModel(config.leader, providerId, model.id);
  const worker = !leader && config.workers.some((w) => sameModel(w, providerId, model.id));

  async function testTools() {
    setTesting(true);
    setError(null);
    try {
      onTested(await api.testModelTools(providerId, model.id));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setTesting(false);
    }
  }

  return (
    <li className={`model-row${embedding ? " muted" : ""}`}>
      <div className="model-row-head">
        <span className="model-id mono">{model.id}</span>
        {(leader || worker) && (
          <Link to="/team" className="badge role-badge" title="Set up on the Team page">
            {leader && <Crown size={12} />}
            {leader ? "Leader" : "Worker"}
          </Link>
        )}
        {embedding ? <span className="badge neutral">Embedding</span> : <ModelBadges model={model} />}
      </div>
      {!embedding && (
        <div className="model-row-actions">
          <button
            type="button"
            className="link-button"
            disabled={testing}
            title="Ask the model to make a real tool call and check the result"
            onClick={() => void testTools()}
          >
            {testing ? "Testing tools…" : model.tool_test ? "Retest tools" : "Test tools"}
          </button>
          {model.tool_test && <span className="hint">{model.tool_test.detail}</span>}
          {error && <span className="inline-error">{error}</span>}
        </div>
      )}
      {!embedding && <CompatCheck providerId={providerId} modelId={model.id} scope={scope} />}
    </li>
  );
}

function ProviderCard({ provider, team }: { provider: Provider; team: Team }) {
  const [result, setResult] = useState<ProviderTest | null>(null);
  const [callError, setCallError] = useState<ProviderFailure | null>(null);
  const [checking, setChecking] = useState(true);
  const [deleteError, setDeleteError] = useState<ProviderFailure | null>(null);
  const [editing, setEditing] = useState(false);
  const checks = useRef(requestCounter());

  const check = useCallback(() => {
    const ticket = checks.current.next();
    setChecking(true);
    api.testProvider(provider.id).then(
      (answer) => {
        if (!checks.current.isLatest(ticket)) return;
        setResult(answer);
        setCallError(null);
        setChecking(false);
      },
      (failure) => {
        if (!checks.current.isLatest(ticket)) return;
        setCallError(providerFailure(failure));
        setChecking(false);
      },
    );
  }, [provider.id]);

  useEffect(check, [check, provider.base_url]);
  useEffect(() => onResync(check), [check]);

  if (editing) return <ProviderForm existing={provider} onDone={() => setEditing(false)} />;

  const settled = callError ? "unknown" : result ? (result.ok ? "online" : "offline") : "checking";
  const status = checking && result ? (result.ok ? "online" : "offline") : checking ? "checking" : settled;
  const lineError = deleteError ?? callError ?? (result ? testFailure(result) : null);
  const models = result?.ok ? result.models : [];
  const ordered = [...models.filter((m) => m.kind === "chat"), ...models.filter((m) => m.kind !== "chat")];

  async function remove() {
    const yes = await askConfirm({
      title: "Delete this model server?",
      message: provider.name,
      detail: "Chats that used it are kept.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    setDeleteError(null);
    try {
      await api.deleteProvider(provider.id);
    } catch (failure) {
      setDeleteError(providerFailure(failure));
    }
  }

  const tested = (modelId: string) => (test: ToolTest) =>
    setResult((current) =>
      current
        ? { ...current, models: current.models.map((m) => (m.id === modelId ? { ...m, tool_test: test } : m)) }
        : current,
    );

  return (
    <section className={`card provider-card status-${status}`} aria-label={provider.name}>
      <header className="provider-head">
        <span className={`status-dot${status === "online" ? " status-alive" : ""}`} aria-hidden="true" />
        <div className="provider-title">
          <h3>{provider.name}</h3>
          <span className="mono provider-url">{provider.base_url}</span>
        </div>
        <div className="provider-badges">
          <span className="badge neutral">{KIND_LABELS[provider.kind] ?? provider.kind}</span>
          <span className={`badge ${provider.scope === "public" ? "warning" : "neutral"}`}>
            {scopeLabel(provider.scope, remoteMode)}
          </span>
          {provider.has_api_key && (
            <span className="badge neutral">
              <KeyRound size={11} />
              Key saved
            </span>
          )}
        </div>
        <div className="provider-actions">
          <button
            type="button"
            className={`icon-button${checking ? " spinning" : ""}`}
            aria-label="Check again"
            title="Check again"
            onClick={check}
          >
            <RefreshCw size={15} />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={`Edit ${provider.name}`}
            title="Edit"
            onClick={() => setEditing(true)}
          >
            <Pencil size={15} />
          </button>
          <button
            type="button"
            className="icon-button danger-hover"
            aria-label={`Delete ${provider.name}`}
            title="Delete"
            onClick={() => void remove()}
          >
            <Trash size={15} />
          </button>
        </div>
      </header>
      <p className="provider-status">
        {checking ? (
          "Checking…"
        ) : settled === "unknown" ? (
          "Unknown: Praxle could not check this server"
        ) : settled === "online" ? (
          <>
            Online ·{" "}
            <span
              className={`latency ${latencyClass(result?.latency_ms ?? null)}`}
              title="How long the server took to answer"
            >
              {result?.latency_ms ?? "?"} ms
            </span>
            {" · "}
            {models.length} {models.length === 1 ? "model" : "models"}
          </>
        ) : (
          "Not answering"
        )}
      </p>
      {lineError && (
        <p className="alert provider-error" title={lineError.text}>
          {friendlyProviderError(lineError)}
        </p>
      )}
      {(settled === "offline" || settled === "unknown") && (
        <button type="button" disabled={checking} onClick={check}>
          {checking ? "Checking…" : "Try again"}
        </button>
      )}
      {ordered.length > 0 && (
        <ul className="model-list">
          {ordered.map((model) => (
            <ModelRow
              key={model.id}
              providerId={provider.id}
              scope={provider.scope}
              model={model}
              config={team.config}
              onTested={tested(model.id)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

export function ModelsPage() {
  const { providers } = useApp();
  const team = useTeam();
  const [adding, setAdding] = useState(false);
  const count = providers.length;
  const [finding, setFinding] = useState(count === 0);
  return (
    <div className={`page models-page ${count > 1 ? "page-wide" : "page-narrow"}`}>
      <Hero
        title={count ? `Model servers (${count})` : "Model servers"}
        folded={count > 0}
        summary="What a model server is"
        actions={
          <>
            <button type="button" className="primary" disabled={adding} onClick={() => setAdding(true)}>
              Add model server
            </button>
            <button type="button" aria-expanded={finding} onClick={() => setFinding((open) => !open)}>
              {finding ? "Hide server search" : "Find servers"}
            </button>
          </>
        }
      >
        LM Studio, Ollama, vLLM, llama.cpp and other OpenAI-compatible servers, on this computer, your network or your
        Tailscale machines. Praxle checks each one when you open this page.
      </Hero>
      {count > 0 && <TeamSummary team={team} />}
      {finding && <FindServers />}
      {adding && <ProviderForm existing={null} onDone={() => setAdding(false)} />}
      {count === 0 && !adding ? (
        <EmptyState icon={<Server size={32} />} title="No model servers yet">
          Add one to start chatting with a model.
        </EmptyState>
      ) : (
        <div className="provider-list">
          {providers.map((provider) => (
            <ProviderCard key={provider.id} provider={provider} team={team} />
          ))}
        </div>
      )}
    </div>
  );
}
