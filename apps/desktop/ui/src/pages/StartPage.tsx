import { useEffect, useState } from "react";
import { api } from "../api";

interface AppInfo {
  version: string;
}

export function StartPage() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .appInfo()
      .then((info) => {
        if (live) setVersion((info as AppInfo).version);
      })
      .catch(() => {
        // The back end may not answer yet; the page works without the version.
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="start-page">
      <h1>Praxle</h1>
      <p className="start-page-tagline">A local-first coding assistant.</p>
      {version && <p className="start-page-version">Version {version}</p>}
    </main>
  );
}
