// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import { contextRecord } from "../../test/records";
import type { ContextState, SkillCatalog, Task, TeamActivity, TeamSetup } from "../../types";
import { ContextRing, SkillsMenu, TeamStatus } from "./controls";

beforeEach(() => {
  backend.reset();
});

const catalog = (...skills: Array<[string, string]>): SkillCatalog => ({
  root: "/skills",
  problems: [],
  packs: [
    {
      name: "essentials",
      path: "/skills/essentials",
      source_url: null,
      skills: skills.map(([id, name]) => ({ id, name, description: `About ${name}` })),
    },
  ],
});

const boxes = () =>
  screen.queryAllByRole("checkbox").map((box) => {
    const input = box as HTMLInputElement;
    return `${input.closest("label")?.querySelector(".skill-name")?.textContent}:${input.checked ? "on" : "off"}`;
  });

function skillsMenu(attached: string[], onChange: (skills: string[]) => Promise<boolean>, chatKey = "c1") {
  const view = render(
    <MemoryRouter>
      <SkillsMenu chatKey={chatKey} attached={attached} onChange={onChange} />
    </MemoryRouter>,
  );
  return {
    ...view,
    update: (next: string[], key = chatKey) =>
      view.rerender(
        <MemoryRouter>
          <SkillsMenu chatKey={key} attached={next} onChange={onChange} />
        </MemoryRouter>,
      ),
  };
}

const openSkills = async () => {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /^Skills/ })));
};

describe("the skills menu", () => {
  it("loads the catalog on each opening, shows its failure with Retry and an empty catalog's pointer", async () => {
    const first = deferred<SkillCatalog>();
    backend.on("list_skills", () => first.promise);
    skillsMenu([], async () => true);
    await openSkills();
    expect(screen.getByRole("dialog", { name: "Skills for this chat" }).textContent).toBe("Loading skills…");
    await act(async () => first.reject(failure("io", "the skills folder is unreadable")));
    expect(screen.getByRole("alert").textContent).toContain(
      "Could not read the skills: the skills folder is unreadable",
    );

    backend.on("list_skills", () => catalog());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry" })));
    expect(screen.getByRole("dialog").textContent).toBe("No skills installed. Get some on the Skills page.");
    expect(screen.getByRole("link", { name: "Skills" }).getAttribute("href")).toBe("/skills");

    // Escape closes it and gives the focus back; the next opening reads the catalog again.
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: /^Skills/ }));
    await openSkills();
    expect(backend.called("list_skills")).toHaveLength(3);
  });

  it("lists brainstorming only while the chat uses it", async () => {
    backend.on("list_skills", () => catalog(["b", "brainstorming"], ["t", "tdd"]));
    const { update } = skillsMenu(["b"], async () => true);
    await openSkills();
    expect(boxes()).toEqual(["brainstorming:on", "tdd:off"]);
    expect(screen.getByRole("button", { name: /^Skills/ }).textContent).toBe("Skills · 1");
    await act(async () => fireEvent.click(screen.getByRole("checkbox", { name: /brainstorming/ })));
    expect(boxes()).toEqual(["tdd:off"]);
    update([]);
    expect(boxes()).toEqual(["tdd:off"]);
    expect(screen.getByRole("button", { name: /^Skills/ }).textContent).toBe("Skills");
  });

  it("sends quick toggles in order without flicker, and a refused last one puts the chat's list back", async () => {
    backend.on("list_skills", () => catalog(["a", "alpha"], ["b", "beta"]));
    const answers = [deferred<boolean>(), deferred<boolean>()];
    const sent: string[][] = [];
    const onChange = vi.fn((skills: string[]) => {
      sent.push(skills);
      return answers[sent.length - 1].promise;
    });
    const { update } = skillsMenu([], onChange);
    await openSkills();
    await act(async () => fireEvent.click(screen.getByRole("checkbox", { name: /alpha/ })));
    await act(async () => fireEvent.click(screen.getByRole("checkbox", { name: /beta/ })));
    // The second change waits for the first answer.
    expect(sent).toEqual([["a"]]);
    expect(boxes()).toEqual(["alpha:on", "beta:on"]);
    // The chat's list after the first change arrives while the second is under way: no flicker.
    update(["a"]);
    expect(boxes()).toEqual(["alpha:on", "beta:on"]);
    await act(async () => answers[0].resolve(true));
    expect(sent).toEqual([["a"], ["a", "b"]]);
    await act(async () => answers[1].resolve(false));
    expect(boxes()).toEqual(["alpha:off", "beta:off"]);
  });
});

const team = (over: Partial<TeamSetup> = {}): TeamSetup => ({ leader: null, workers: [], profiles: [], ...over });
const lead = { provider_id: "p", model_id: "big" };
const coder = { provider_id: "p", model_id: "coder" };
const reader = { provider_id: "q", model_id: "reader" };
const job = (workspace_id: string) =>
  ({ id: `j-${workspace_id}`, workspace_id, status: "running", job_type: "code_task" }) as Task;
const busy = (ref: typeof coder, state: TeamActivity["state"], job_type: string | null = null): TeamActivity => ({
  ...ref,
  state,
  job_type,
  job_id: null,
  since: null,
  elsewhere: false,
});

function teamStatus(setup: TeamSetup, access: "agent" | "none" = "agent", running: Task[] = []) {
  return render(
    <MemoryRouter>
      <TeamStatus workspaceId="w" team={setup} running={running} model={setup.leader} access={access} />
    </MemoryRouter>,
  );
}

describe("the team line", () => {
  it.each([
    ["no leader and no workers", team(), "agent", ""],
    [
      "workers but no leader",
      team({ workers: [coder] }),
      "agent",
      "Workers are set up, but the team has no leader yet (Team).",
    ],
    [
      "the leader as its only worker",
      team({ leader: lead, workers: [lead] }),
      "agent",
      "Leader, but no workers yet (Team).",
    ],
    [
      "the No files mode",
      team({ leader: lead, workers: [coder] }),
      "none",
      "No delegation in No files mode: workers need the workspace.",
    ],
  ] as const)("with %s reads as its case says", async (_case, setup, access, text) => {
    backend.on("team_activity", () => []);
    const { container } = teamStatus(setup, access);
    await act(async () => {});
    expect(container.textContent).toBe(text);
    if (text.includes("(Team)")) expect(screen.getByRole("link", { name: "Team" }).getAttribute("href")).toBe("/team");
  });

  it("names each worker's activity and counts the running worker jobs", async () => {
    backend.on("team_activity", () => [busy(coder, "running", "write_unit_test"), busy(reader, "waiting")]);
    const setup = team({ leader: lead, workers: [lead, coder, reader], profiles: [{ ...coder, nickname: "Cody" }] });
    const { container } = teamStatus(setup, "agent", [job("w"), job("elsewhere")]);
    await waitFor(() => expect(screen.getByRole("img", { name: "Cody (coder): working on unit tests" })).toBeTruthy());
    expect(container.textContent).toBe(" Leading 2 workers · 2 worker jobs running ");
    expect(container.querySelector(".team-status")?.getAttribute("title")).toBe(
      "Can hand jobs to: Cody (coder), reader",
    );
    expect(screen.getByRole("link").getAttribute("aria-label")).toBe(
      "Open the Team page. Cody (coder): working on unit tests; reader: waiting for a slot",
    );
    const avatars = container.querySelectorAll(".bot-avatar");
    expect([...avatars].map((a) => a.className.match(/state-\S+/)?.[0])).toEqual(["state-running", "state-waiting"]);
    expect(
      [...avatars].every((a) => a.classList.contains("tier-small") && (a as HTMLElement).style.width === "18px"),
    ).toBe(true);
  });
});

const state = (over: Partial<ContextState> = {}) => contextRecord({ used: 25_600, ...over });

const ring = () => screen.getByRole("button", { name: /^Context window/ });
const menuItems = () =>
  screen
    .queryAllByRole("menuitem")
    .map((item) => `${item.textContent}${(item as HTMLButtonElement).disabled ? " (inactive)" : ""}`);

describe("the context ring", () => {
  it.each([
    [state(), "context-ring normal", "78 %", "Context window: 78 % used, 25,600 of 32,768 tokens"],
    [state({ used: 26_215 }), "context-ring warn", "80 %", "Context window: 80 % used, 26,215 of 32,768 tokens"],
    [
      state({ limit: 0, used: 950, estimated: true }),
      "context-ring unknown",
      "~950",
      "Context window: ~950 tokens, limit unknown",
    ],
    [state({ compacting: true }), "context-ring compacting", "", "Context window: compacting"],
    [
      state({ pending: true, error: "the model did not answer" }),
      "context-ring normal failed",
      "78 %",
      "Context window: 78 % used, 25,600 of 32,768 tokens. Compaction queued for the next step. Couldn't compact: the model did not answer",
    ],
  ])("draws %o as its kind with its label and name", (context, classes, label, name) => {
    render(<ContextRing state={context} running={false} onCompact={() => {}} />);
    expect(ring().className).toBe(classes);
    expect(ring().textContent).toBe(label);
    expect(ring().getAttribute("aria-label")).toBe(name);
    expect(ring().querySelector(".ring-dashed") !== null).toBe(classes.includes("unknown"));
  });

  it("opens its menu, follows the state while open, and a press on the ring only closes it", async () => {
    const onCompact = vi.fn();
    const onStop = vi.fn();
    const { rerender } = render(<ContextRing state={state()} running onCompact={onCompact} />);
    fireEvent.click(ring());
    expect(menuItems()).toEqual([
      "25,600 of 32,768 tokens (inactive)",
      "Takes effect at the next step (inactive)",
      "Compact now",
    ]);

    rerender(<ContextRing state={state({ compacting: true })} running={false} onCompact={onCompact} onStop={onStop} />);
    expect(menuItems()).toEqual(["25,600 of 32,768 tokens (inactive)", "Compact now (inactive)", "Stop compacting"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Stop compacting" }));
    expect(onStop).toHaveBeenCalledOnce();

    rerender(<ContextRing state={state({ pending: true })} running onCompact={onCompact} />);
    fireEvent.click(ring());
    expect(menuItems()).toContain("Compacting at the next step (inactive)");
    fireEvent.mouseDown(ring());
    fireEvent.click(ring());
    expect(menuItems()).toEqual([]);
    fireEvent.click(ring());
    fireEvent.click(screen.getByRole("menuitem", { name: "Compact now" }));
    expect(onCompact).toHaveBeenCalledOnce();
  });
});
