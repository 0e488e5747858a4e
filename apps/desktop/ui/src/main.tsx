import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installTestHooks } from "praxle-test-hooks";
import "./styles.css";

// Builds for the end-to-end tests hand the client to the test driver; others install nothing.
installTestHooks();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
