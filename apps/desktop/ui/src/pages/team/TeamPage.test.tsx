// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import type { ModelInfo, ModelProfile, Provider, TeamActivity, TeamSetup, TrustRecord } from "../../types";
import { TeamPage } from "./TeamPage";

const app = vi.hoisted(() => ({
  providers: [] as Provider[],
  active: { id: "w" },
  settings: { team_delegation: "balanced" },
  updateSettings: async () => ({}),
}));
vi.mock("../../state/AppProvider", () => ({ useApp: () => app }));
vi.mock("../../components/confirm", () => ({ askConfirm: async () => true }));

const model = (id: string, context_length: number | null = 32768): ModelInfo => ({
  id,
  kind: "chat",
  capabilities: { tools: "yes", vision: "no", reasoning: "no" },
  context_length,
  tool_test: null,
});
const ref = (provider_id: string, model_id: string) => ({ provider_id, model_id });
const profile = (provider_id: string, model_id: string, more: Partial<ModelProfile>): ModelProfile => ({
  provider_id,
  model_id,
  nickname: null,
  assigned_jobs: null,
  direct_edits: false,
  ...more,
});

let config: TeamSetup;
let records: TrustRecord[];
let activity: TeamActivity[];

// Each test names its own servers: the page-wide model cache outlives a test.
function serve(providers: Record<string, ModelInfo[] | Promise<ModelInfo[]>>) {
  app.providers = Object.keys(providers).map((id) => ({ id, name: `${id} box` }) as Provider);
  backend.on("team_models", ({ providerId }) => providers[providerId as string]);
}

beforeEach(() => {
  backend.reset();
  config = { leader: null, workers: [], profiles: [] };
  records = [];
  activity = [];
  backend.on("team_config", () => config);
  backend.on("trust_records", () => records);
  backend.on("list_tasks", () => []);
  backend.on("team_activity", () => activity);
  backend.on("team_barriers", () => Promise.reject(failure("not_found", "Command team_barriers not found")));
});
afterEach(() => vi.restoreAllMocks());

function show() {
  return render(
    <MemoryRouter>
      <TeamPage />
    </MemoryRouter>,
  );
}

const card = (key: string) => document.querySelector<HTMLElement>(`.team-node[data-model="${key}"]`)!;
const shown = (key: string) => waitFor(() => expect(card(key)).toBeTruthy());

async function teamChanged(next: TeamSetup) {
  config = next;
  await act(async () => backend.emit({ type: "team_changed" }));
}

describe("TeamPage", () => {
  it("sizes cards by their context window, medium while the server still loads", async () => {
    serve({
      known: [model("m8192", 8192), model("m8193", 8193), model("unknown", null)],
      slow: new Promise<ModelInfo[]>(() => {}),
    });
    config = {
      leader: null,
      workers: [ref("known", "m8192"), ref("known", "m8193"), ref("known", "unknown"), ref("slow", "x")],
      profiles: [],
    };
    show();
    await waitFor(() => expect(card("known/m8192").style.width).toBe("196px"));
    expect(card("known/m8193").style.width).toBe("212px");
    expect(card("known/unknown").style.width).toBe("196px");
    expect(within(card("known/unknown")).getByText("context unknown")).toBeTruthy();
    expect(card("slow/x").style.width).toBe("212px");
    expect(within(card("slow/x")).getByText("…")).toBeTruthy();
  });

  it("places five items in rows of 3 and 2, and lists them below two columns", async () => {
    serve({ rows: [0, 1, 2, 3, 4].map((n) => model(`m${n}`, 16384)) });
    // The leader is a worker too in the stored rows: it is left out of the tree's items.
    config = { leader: ref("rows", "m0"), workers: [0, 1, 2, 3, 4].map((n) => ref("rows", `m${n}`)), profiles: [] };
    const width = { value: 700 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ width: width.value, left: 0, top: 0, height: 10 }) as DOMRect,
    );
    const view = show();
    await screen.findByText("Add worker");
    const places = () =>
      [...document.querySelectorAll<HTMLElement>(".team-item")].map((item) => [
        item.dataset.key,
        item.style.gridRow,
        item.style.gridColumn,
      ]);
    expect(places()).toEqual([
      ["rows/m1", "1", "1 / span 2"],
      ["rows/m2", "1", "3 / span 2"],
      ["rows/m3", "1", "5 / span 2"],
      ["rows/m4", "2", "2 / span 2"],
      ["add", "2", "4 / span 2"],
    ]);
    view.unmount();
    width.value = 400;
    show();
    await screen.findByText("Add worker");
    expect(document.querySelector(".team-tree.list")).toBeTruthy();
    expect(document.querySelectorAll(".team-list-item")).toHaveLength(5);
  });

  it("accepts a nickname of 32 emoji and refuses 33 without sending it", async () => {
    serve({ nick: [model("w1")] });
    config = { leader: null, workers: [ref("nick", "w1")], profiles: [] };
    backend.on("set_model_nickname", () => null);
    show();
    fireEvent.click(await screen.findByRole("button", { name: "Give w1 a nickname" }));
    const field = screen.getByRole("textbox", { name: "Nickname for w1" });
    fireEvent.change(field, { target: { value: "🤖".repeat(33) } });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.blur(field);
    expect(await screen.findByText("A nickname can be at most 32 characters.")).toBeTruthy();
    expect(backend.called("set_model_nickname")).toEqual([]);

    fireEvent.change(field, { target: { value: ` ${"🤖".repeat(32)} ` } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(await screen.findByRole("button", { name: `Rename ${"🤖".repeat(32)}` })).toBeTruthy();
    expect(backend.called("set_model_nickname")).toEqual([
      { providerId: "nick", modelId: "w1", nickname: "🤖".repeat(32) },
    ]);
  });

  it("keeps the last job ticked, and sends null for any job", async () => {
    serve({ jobs: [model("w1")] });
    config = {
      leader: null,
      workers: [ref("jobs", "w1")],
      profiles: [profile("jobs", "w1", { assigned_jobs: ["summarize_file"] })],
    };
    backend.on("set_worker_jobs", () => null);
    show();
    const summaries = await screen.findByRole("checkbox", { name: "Summaries" });
    expect((summaries as HTMLInputElement).disabled).toBe(true);
    expect(summaries.closest("label")!.title).toBe("A worker needs at least one job; tick “Takes any job” instead");

    fireEvent.click(screen.getByRole("checkbox", { name: "Code tasks" }));
    await waitFor(() => expect((summaries as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("checkbox", { name: "Takes any job" }));
    await waitFor(() => expect(backend.called("set_worker_jobs")).toHaveLength(2));
    expect(backend.called("set_worker_jobs").map((a) => a.jobs)).toEqual([["summarize_file", "code_task"], null]);

    // Unticking any job on a worker that takes any job only opens the list.
    await teamChanged({ ...config, profiles: [] });
    fireEvent.click(screen.getByRole("checkbox", { name: "Takes any job" }));
    expect(await screen.findByText("Pick the jobs it takes.")).toBeTruthy();
    expect(backend.called("set_worker_jobs")).toHaveLength(2);
  });

  it("keeps an optimistic toggle against stale data, and rolls it back on failure", async () => {
    serve({ opt: [model("w1"), model("w2")] });
    config = { leader: null, workers: [ref("opt", "w1"), ref("opt", "w2")], profiles: [] };
    const answer = deferred<null>();
    backend.on("set_worker_direct", ({ modelId }) =>
      modelId === "w1"
        ? answer.promise
        : Promise.reject(failure("invalid_input", "it can only change files directly after passing the tool test")),
    );
    show();
    await screen.findAllByText("Can change files directly");
    const toggle = (key: string) =>
      within(card(key)).getByRole("checkbox", { name: "Can change files directly" }) as HTMLInputElement;

    fireEvent.click(toggle("opt/w1"));
    expect(toggle("opt/w1").checked).toBe(true);
    // A refresh that still carries the old value does not flip it back.
    await teamChanged({ ...config, profiles: [profile("opt", "w1", { nickname: "Scout" })] });
    await act(async () => answer.resolve(null));
    await teamChanged({ ...config, profiles: [profile("opt", "w1", { nickname: "Scout" })] });
    expect(toggle("opt/w1").checked).toBe(true);
    await teamChanged({ ...config, profiles: [profile("opt", "w1", { direct_edits: true })] });
    expect(toggle("opt/w1").checked).toBe(true);
    await teamChanged({ ...config, profiles: [] });
    expect(toggle("opt/w1").checked).toBe(false);

    fireEvent.click(toggle("opt/w2"));
    expect(
      await within(card("opt/w2")).findByText("it can only change files directly after passing the tool test"),
    ).toBeTruthy();
    expect(toggle("opt/w2").checked).toBe(false);
  });

  it("shows barriers shortly, holds the direct switch until the tool test, and offers a reset below a full share", async () => {
    serve({ bar: [model("w1"), model("w2")] });
    config = { leader: null, workers: [ref("bar", "w1"), ref("bar", "w2")], profiles: [] };
    records = [
      { ...ref("bar", "w1"), job_type: "summarize_file", level: "probation", runs: 2, share: 50 },
      { ...ref("bar", "w2"), job_type: "summarize_file", level: "trusted", runs: 2, share: 100 },
    ];
    backend.on("team_barriers", () => [
      {
        ...ref("bar", "w1"),
        job_type: "review_diff",
        kind: "needs_reasoning",
        reason:
          "the job needs reasoning and the server does not report it (assign Code review to it on the Team page to use it anyway)",
      },
      {
        ...ref("bar", "w1"),
        job_type: "find_usages",
        kind: "needs_tools",
        reason: "the job needs tools and it has not passed the tool test",
      },
    ]);
    backend.on("reset_trust", () => null);
    show();
    await shown("bar/w1");
    expect(
      await within(card("bar/w1")).findByText(
        "Can't take: Code review (needs reasoning), Find usages (needs a passed tool test)",
      ),
    ).toBeTruthy();
    const direct = within(card("bar/w1")).getByRole("checkbox", { name: "Can change files directly" });
    expect((direct as HTMLInputElement).disabled).toBe(true);
    expect(within(card("bar/w1")).getByText("Needs the tool test first.")).toBeTruthy();
    expect(within(card("bar/w2")).queryByText(/Can't take/)).toBeNull();
    expect(within(card("bar/w2")).queryByText("Reset share")).toBeNull();

    fireEvent.click(within(card("bar/w1")).getByText("Reset share"));
    await waitFor(() => expect(backend.called("reset_trust")).toEqual([{ providerId: "bar", modelId: "w1" }]));
  });

  it("says what each model does, and lights only the stems of work in this workspace", async () => {
    serve({ act: [model("lead"), model("w1"), model("w2")] });
    config = { leader: ref("act", "lead"), workers: [ref("act", "w1"), ref("act", "w2")], profiles: [] };
    const since = new Date(Date.now() - 42_000).toISOString();
    activity = [
      { ...ref("act", "lead"), state: "waiting_on_workers", job_type: null, job_id: null, since, elsewhere: false },
      { ...ref("act", "w1"), state: "running", job_type: "summarize_file", job_id: "j1", since, elsewhere: true },
      { ...ref("act", "w2"), state: "running", job_type: "code_task", job_id: "j2", since, elsewhere: false },
    ];
    show();
    await shown("act/w1");
    expect(
      await within(card("act/w1")).findByText(/^Working on summaries \(in another workspace\) · 0:4\d$/),
    ).toBeTruthy();
    expect(within(card("act/lead")).getByText(/^Waiting on workers · 0:4\d$/)).toBeTruthy();
    const item = (key: string) => document.querySelector(`.team-item[data-key="${key}"]`)!;
    expect(item("act/w1").classList.contains("busy")).toBe(false);
    expect(item("act/w2").classList.contains("busy")).toBe(true);
    expect(document.querySelector(".team-root")!.classList.contains("busy")).toBe(true);
    // The lit part of the row's bar is drawn over the whole bar, which keeps its span.
    const lines = document.querySelector<HTMLElement>(".team-lines")!;
    expect(lines.style.getPropertyValue("--bar-width")).not.toBe("");
    expect(lines.querySelector(".team-flow")).toBeTruthy();
    expect(screen.getByText("Delegation")).toBeTruthy();
  });
});
