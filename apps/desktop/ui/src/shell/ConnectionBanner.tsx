import { useEffect, useState } from "react";
import { onConnectionChange, remoteMode } from "../api";

export function ConnectionBanner() {
  const [connected, setConnected] = useState(true);
  useEffect(() => onConnectionChange(setConnected), []);
  if (!remoteMode || connected) return null;
  return (
    <div className="notice-bar" role="status">
      Connection to Praxle lost. Reconnecting…
    </div>
  );
}
