// The server search of the Models page: what to scan (saved as soon as it changes), the scan,
// and each server found with a button that adds it.
import { Monitor, Network, Waypoints } from "lucide-react";
import { useEffect, useState } from "react";
import { api, errorText, isCommandError, remoteMode } from "../api";
import { ErrorAlert } from "../components/feedback";
import { useApp } from "../state/AppProvider";
import type { DiscoveredEndpoint, Discovery, DiscoverySettings, DiscoverySource } from "../types";
import {
  foundServerName,
  isAdded,
  joinList,
  readPorts,
  sourceLabel,
  sourceLine,
  splitList,
  subnetPreview,
  tookText,
} from "./discoveryRules";
import { ModelBadges } from "./ModelBadges";

const SOURCE_ICONS: Record<DiscoverySource, typeof Monitor> = {
  localhost: Monitor,
  lan: Network,
  tailscale: Waypoints,
};

// Before the settings have loaded: the stored defaults.
const NO_DISCOVERY_SETTINGS: DiscoverySettings = {
  ports: [11434, 1234, 8000, 8080, 1337],
  lan_enabled: false,
  lan_hosts: [],
  scan_subnet: false,
  tailscale_enabled: false,
};

export function FoundServer({ endpoint, added }: { endpoint: DiscoveredEndpoint; added: boolean }) {
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const Icon = SOURCE_ICONS[endpoint.source] ?? Network;
  const chatModels = endpoint.models.filter((model) => model.kind === "chat");

  async function add(allowPublic: boolean) {
    setBusy(true);
    setError(null);
    try {
      await api.createProvider({
        name: foundServerName(endpoint),
        kind: endpoint.kind,
        base_url: endpoint.base_url,
        api_key: null,
        allow_public: allowPublic,
      });
      setConfirm(false);
    } catch (failure) {
      if (isCommandError(failure) && failure.code === "needs_confirmation") {
        setConfirm(true);
      } else {
        setError(errorText(failure));
      }
    } finally {
      setBusy(false);
    }
  }

  return (
    <li className="found-server">
      <div className="found-server-head">
        <Icon size={16} aria-hidden="true" />
        <div className="found-server-title">
          <div>
            <strong>{endpoint.server}</strong> on {endpoint.host_label}
          </div>
          <div className="muted">
            <code>{endpoint.base_url}</code> · {endpoint.latency_ms} ms
          </div>
        </div>
        {added ? (
          <span className="badge good">Added</span>
        ) : (
          <button type="button" disabled={busy} onClick={() => void add(confirm)}>
            {confirm ? "Add anyway" : "Add"}
          </button>
        )}
      </div>
      {confirm && !added && (
        <p className="alert warning">
          This name looks like a public address, though it pointed to your network during the scan. Prompts and code
          will go to whatever it points to later, so add it only if you trust the name.
        </p>
      )}
      {error && <ErrorAlert message={error} />}
      {endpoint.requires_key ? (
        <p className="muted">This server needs an API key: add it, then edit it to enter the key.</p>
      ) : chatModels.length === 0 ? (
        <p className="muted">No chat models loaded{endpoint.models.length > 0 ? " (only embedding models)" : ""}.</p>
      ) : (
        <ul className="found-models">
          {chatModels.map((model) => (
            <li key={model.id}>
              <code>{model.id}</code> <ModelBadges model={model} />
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function FindServers() {
  const { settings, providers, updateSettings } = useApp();
  const discovery: DiscoverySettings = settings?.discovery ?? NO_DISCOVERY_SETTINGS;
  const remote = remoteMode;
  const [scanning, setScanning] = useState(false);
  const [result, setResult] = useState<Discovery | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [hostsDraft, setHostsDraft] = useState<string | null>(null);
  const [portsDraft, setPortsDraft] = useState<string | null>(null);
  const [portsError, setPortsError] = useState<string | null>(null);
  const [ranges, setRanges] = useState<string[] | null>(null);
  const previewing = discovery.lan_enabled && discovery.scan_subnet;

  useEffect(() => {
    if (!previewing) return;
    let live = true;
    api.subnetRanges().then(
      (list) => live && setRanges(list),
      () => live && setRanges(null),
    );
    return () => {
      live = false;
    };
  }, [previewing]);

  async function save(change: Partial<DiscoverySettings>): Promise<boolean> {
    try {
      await updateSettings({ discovery: change });
      return true;
    } catch (failure) {
      setAlert(errorText(failure));
      return false;
    }
  }

  async function scan() {
    setScanning(true);
    setAlert(null);
    try {
      setResult(await api.discoverEndpoints());
    } catch (failure) {
      setAlert(errorText(failure));
    } finally {
      setScanning(false);
    }
  }

  async function leaveHosts() {
    if (hostsDraft === null) return;
    const hosts = splitList(hostsDraft);
    if (await save({ lan_hosts: hosts })) setHostsDraft(null);
  }

  async function leavePorts() {
    if (portsDraft === null) return;
    const reading = readPorts(portsDraft);
    if ("error" in reading) {
      setPortsError(reading.error);
      return;
    }
    setPortsDraft(joinList(reading.ports));
    if (await save({ ports: reading.ports })) setPortsDraft(null);
  }

  return (
    <section className="card find-servers" aria-label="Find servers">
      <div className="card-head">
        <div>
          <h3>Find servers</h3>
          <p className="muted">
            Checks for model servers and verifies each one with a single request. No API keys are sent to servers it
            finds.
          </p>
        </div>
        <button type="button" className="primary" disabled={scanning} onClick={() => void scan()}>
          {scanning ? "Scanning…" : "Scan"}
        </button>
      </div>
      {alert && <ErrorAlert message={alert} />}
      <div className="find-servers-options">
        <label className="check-row">
          <input type="checkbox" checked disabled /> {sourceLabel("localhost", remote)}
        </label>
        <label className="check-row">
          <input
            type="checkbox"
            checked={discovery.tailscale_enabled}
            onChange={(event) => void save({ tailscale_enabled: event.target.checked })}
          />{" "}
          My Tailscale machines
        </label>
        <label className="check-row">
          <input
            type="checkbox"
            checked={discovery.lan_enabled}
            onChange={(event) => void save({ lan_enabled: event.target.checked })}
          />{" "}
          My local network
        </label>
        {discovery.lan_enabled && (
          <div className="find-servers-lan">
            <input
              type="text"
              className="mono"
              spellCheck={false}
              aria-label="Hosts to check"
              placeholder="Hosts to check, e.g. gpu-box.local, 192.168.1.20"
              value={hostsDraft ?? joinList(discovery.lan_hosts)}
              onChange={(event) => setHostsDraft(event.target.value)}
              onBlur={() => void leaveHosts()}
            />
            <label className="check-row">
              <input
                type="checkbox"
                checked={discovery.scan_subnet}
                onChange={(event) => void save({ scan_subnet: event.target.checked })}
              />{" "}
              Also try every address on my networks
            </label>
            {previewing && ranges && <p className="muted">{subnetPreview(ranges)}</p>}
          </div>
        )}
        <label className="check-row find-servers-ports">
          <span>Ports</span>
          <input
            type="text"
            className="mono"
            spellCheck={false}
            value={portsDraft ?? joinList(discovery.ports)}
            onChange={(event) => {
              setPortsDraft(event.target.value);
              setPortsError(null);
            }}
            onBlur={() => void leavePorts()}
          />
        </label>
        {portsError && (
          <p className="alert" role="alert">
            {portsError}
          </p>
        )}
      </div>
      {result && (
        <div className="find-servers-result">
          <ul className="find-servers-sources">
            {result.sources.map((summary) => (
              <li key={summary.source}>{sourceLine(summary, remote)}</li>
            ))}
          </ul>
          <p className="muted">{tookText(result.duration_ms)}</p>
          <ul className="found-servers">
            {result.endpoints.map((endpoint) => (
              <FoundServer
                key={`${endpoint.source} ${endpoint.base_url}`}
                endpoint={endpoint}
                added={isAdded(endpoint, providers)}
              />
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
