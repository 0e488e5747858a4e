import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { HashRouter } from "react-router-dom";
import { installTestHooks } from "praxle-test-hooks";
import { App } from "./shell/App";
import { reloadOnceFor } from "./lib/chunks";
import { installErrorReporter } from "./shell/reporter";
import { installMotionControl } from "./lib/motion";
import { AppProvider, startStartupLoad } from "./state/AppProvider";
import "./styles.css";

// Builds for the end-to-end tests hand the client to the test driver; others install nothing.
installTestHooks();

installErrorReporter();

// Animations nobody sees stop; without a GPU the idle ones step.
installMotionControl();

// Our own menus replace the browser's, except where text is edited or selected.
document.addEventListener("contextmenu", (event) => {
  const target = event.target instanceof Element ? event.target : null;
  const editable = target?.closest('input, textarea, [contenteditable="true"], .monaco-editor');
  const selection = window.getSelection()?.toString() ?? "";
  if (!editable && selection === "") event.preventDefault();
});

// A script chunk of an older build that is gone: reload once for the new build.
window.addEventListener("vite:preloadError", (event) => {
  const payload = (event as Event & { payload?: unknown }).payload;
  const text = payload instanceof Error ? payload.message : String(payload ?? "");
  if (reloadOnceFor(text)) event.preventDefault();
});

// The start-up load goes out before the first render, which would otherwise come first.
const startup = startStartupLoad();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppProvider startup={startup}>
      <HashRouter>
        <App />
      </HashRouter>
    </AppProvider>
  </StrictMode>,
);
