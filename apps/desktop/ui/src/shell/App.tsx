// The frame around every page: start-up and fatal screens, sidebar, top bar, routes, the kept-alive
// workspace views and the guards against losing unsaved work.
import { FolderOpen } from "lucide-react";
import { lazy, Suspense, useEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { Link, Navigate, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { ConfirmHost } from "../components/confirm";
import { EmptyState } from "../components/feedback";
import { ResizeHandle, useNarrowLayout, usePaneWidth } from "../components/paneHooks";
import { GitGate } from "../data/GitGate";
import { HomePage } from "../pages/HomePage";
import { useApp } from "../state/AppProvider";
import { loadChunk } from "../lib/chunks";
import { afterNextPaint } from "../lib/paint";
import { installCloseGuard } from "./closeGuard";
import { ConnectionBanner } from "./ConnectionBanner";
import { ErrorBoundary } from "./ErrorBoundary";
import { FolderGoneBanner } from "./FolderGoneBanner";
import { CrashPrompt } from "../data/problems";
import { Sidebar } from "./Sidebar";
import { givenProgress } from "./startup";
import { StartupScreen } from "./StartupScreen";
import { Topbar } from "./Topbar";
import { warmTextStyles } from "./warmTextStyles";

// The first screen needs only the start-up screen, the shell and Home; the other pages come in
// chunks of their own, fetched while the start-up screen shows, so the entry script stays small.
const loadWorkspaceView = () => loadChunk(() => import("../pages/workspace/WorkspaceView"));
const loadGitPage = () => loadChunk(() => import("../pages/git/GitPage"));
const loadGitHubPage = () => loadChunk(() => import("../pages/github/GitHubPage"));
const loadModelsPage = () => loadChunk(() => import("../pages/ModelsPage"));
const loadSettingsPage = () => loadChunk(() => import("../pages/SettingsPage"));
const loadQueuePage = () => loadChunk(() => import("../pages/queue/QueuePage"));
const loadSkillsPage = () => loadChunk(() => import("../pages/skills/SkillsPage"));
const loadTeamPage = () => loadChunk(() => import("../pages/team/TeamPage"));
const WorkspaceView = lazy(() => loadWorkspaceView().then((m) => ({ default: m.WorkspaceView })));
const GitPage = lazy(() => loadGitPage().then((m) => ({ default: m.GitPage })));
const GitHubPage = lazy(() => loadGitHubPage().then((m) => ({ default: m.GitHubPage })));
const ModelsPage = lazy(() => loadModelsPage().then((m) => ({ default: m.ModelsPage })));
const SettingsPage = lazy(() => loadSettingsPage().then((m) => ({ default: m.SettingsPage })));
const QueuePage = lazy(() => loadQueuePage().then((m) => ({ default: m.QueuePage })));
const SkillsPage = lazy(() => loadSkillsPage().then((m) => ({ default: m.SkillsPage })));
const TeamPage = lazy(() => loadTeamPage().then((m) => ({ default: m.TeamPage })));

/** Fetches the deferred pages once the shell is up, so moving to one does not wait for it. */
function usePreloadedPages() {
  useEffect(() => {
    for (const load of [
      loadWorkspaceView,
      loadModelsPage,
      loadSettingsPage,
      loadGitPage,
      loadSkillsPage,
      loadQueuePage,
      loadGitHubPage,
      loadTeamPage,
    ]) {
      load().catch(() => {
        // The page's own load reports a failure when it is shown.
      });
    }
  }, []);
}

/** Matches the chat's fonts once the shell has been painted (see `warmTextStyles`). */
function useWarmTextStyles(shell: RefObject<HTMLDivElement | null>) {
  useEffect(
    () =>
      afterNextPaint(() => {
        if (shell.current) warmTextStyles(shell.current);
      }),
    [shell],
  );
}

const SIDEBAR_DEFAULT_PX = 208;
const SIDEBAR_MIN_PX = 160;
const SIDEBAR_MAX_PX = 360;

function WorkspaceViews() {
  const { tabs, active } = useApp();
  const location = useLocation();
  const onWorkspace = location.pathname === "/workspace";
  return (
    <>
      {tabs.map((tab) => (
        <div
          key={tab.workspace.id}
          className={`workspace-view${onWorkspace && tab.workspace.id === active?.id ? "" : " hidden"}`}
          data-workspace={tab.workspace.id}
        >
          <ErrorBoundary resetKey={tab.workspace.id}>
            <Suspense fallback={null}>
              <WorkspaceView workspace={tab.workspace} selected={tab.workspace.id === active?.id} gone={tab.gone} />
            </Suspense>
          </ErrorBoundary>
        </div>
      ))}
      {onWorkspace && !active && (
        <div className="page page-narrow">
          <EmptyState icon={<FolderOpen size={32} />} title="No workspace open">
            Open a folder from <Link to="/">Home</Link> to start.
          </EmptyState>
        </div>
      )}
    </>
  );
}

function Shell() {
  const { active } = useApp();
  const location = useLocation();
  const narrow = useNarrowLayout();
  const sidebar = usePaneWidth("sidebar", SIDEBAR_DEFAULT_PX, SIDEBAR_MIN_PX, SIDEBAR_MAX_PX);
  const gitKey = active?.id ?? "";
  const style = narrow ? undefined : ({ gridTemplateColumns: `${sidebar.width}px minmax(0, 1fr)` } as CSSProperties);
  usePreloadedPages();
  const shell = useRef<HTMLDivElement>(null);
  useWarmTextStyles(shell);

  return (
    <div className="shell" style={style} ref={shell}>
      <Sidebar />
      {!narrow && <ResizeHandle pane={sidebar} label="Resize the sidebar" />}
      <div className="main">
        <Topbar />
        <ConnectionBanner />
        <FolderGoneBanner />
        <main className="content">
          <WorkspaceViews />
          <ErrorBoundary resetKey={location.pathname}>
            <Suspense fallback={<div className="page" />}>
              <Routes>
                <Route path="/" element={<HomePage />} />
                <Route path="/workspace" element={null} />
                <Route path="/models" element={<ModelsPage />} />
                <Route path="/team" element={<TeamPage />} />
                <Route path="/queue" element={<QueuePage />} />
                <Route
                  path="/git"
                  element={
                    <GitGate key={gitKey}>
                      <GitPage workspace={active} />
                    </GitGate>
                  }
                />
                <Route
                  path="/github"
                  element={
                    <GitGate key={gitKey}>
                      <GitHubPage workspace={active} />
                    </GitGate>
                  }
                />
                <Route path="/skills" element={<SkillsPage />} />
                <Route path="/settings" element={<SettingsPage />} />
                <Route path="*" element={<Navigate to="/" replace />} />
              </Routes>
            </Suspense>
          </ErrorBoundary>
        </main>
      </div>
    </div>
  );
}

export function App() {
  const { ready, loadError, loadProgress, active } = useApp();
  const [startupShown, setStartupShown] = useState(true);
  const landed = useRef(false);
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    if (!ready || landed.current) return;
    landed.current = true;
    if (active && location.pathname === "/") navigate("/workspace", { replace: true });
  }, [ready, active, location.pathname, navigate]);

  // The guard lives with the shell: on the fatal screen nothing holds the window back.
  useEffect(() => (loadError ? undefined : installCloseGuard()), [loadError]);

  if (loadError) {
    return (
      <div className="fatal-screen" role="alert">
        <h1>Praxle could not start</h1>
        <p>{loadError}</p>
      </div>
    );
  }
  if (!ready) return <StartupScreen progress={givenProgress(false, loadProgress)} />;
  return (
    <>
      <Shell />
      {startupShown && <StartupScreen progress={1} onDone={() => setStartupShown(false)} />}
      <CrashPrompt />
      <ConfirmHost />
    </>
  );
}
