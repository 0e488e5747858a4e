// The route table: which paths exist and their top-bar titles.
export const ROUTE_TITLES: Record<string, string> = {
  "/": "Home",
  "/workspace": "Chat & files",
  "/models": "Models",
  "/team": "Team",
  "/queue": "Queue",
  "/git": "Git",
  "/github": "GitHub",
  "/skills": "Skills",
  "/settings": "Settings",
};

export const WORKSPACE_ROUTES = new Set(["/workspace", "/git", "/github", "/queue", "/team"]);

export function routeTitle(path: string): string {
  return ROUTE_TITLES[path] ?? "Praxle";
}
