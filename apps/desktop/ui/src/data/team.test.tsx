// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../test/backend";
import type { Provider, TeamActivity } from "../types";
import { useTeamActivity, useTeamModels } from "./team";

const entry = (model_id: string, state: TeamActivity["state"], over: Partial<TeamActivity> = {}): TeamActivity => ({
  provider_id: "p",
  model_id,
  state,
  job_type: null,
  job_id: null,
  since: null,
  elsewhere: false,
  ...over,
});

describe("useTeamActivity", () => {
  beforeEach(() => backend.reset());
  afterEach(() => vi.useRealTimers());

  it("asks for the workspace's activity, and nothing without a workspace", async () => {
    const lead = entry("lead", "running", { since: "2026-01-01T00:00:00.000Z" });
    const coder = entry("coder", "running", { job_type: "code_task", job_id: "j1", elsewhere: true });
    backend.on("team_activity", () => [lead, coder]);
    const { result, rerender } = renderHook(({ id }: { id: string | null }) => useTeamActivity(id), {
      initialProps: { id: null as string | null },
    });
    expect(result.current).toEqual([]);
    expect(backend.called("team_activity")).toEqual([]);
    rerender({ id: "w1" });
    await waitFor(() => expect(result.current).toEqual([lead, coder]));
    expect(backend.called("team_activity")).toEqual([{ workspaceId: "w1" }]);
    rerender({ id: null });
    await waitFor(() => expect(result.current).toEqual([]));
  });

  it("keeps only the answer of the latest request", async () => {
    const slow = deferred<TeamActivity[]>();
    backend.on("team_activity", (args) => (args.workspaceId === "old" ? slow.promise : [entry("here", "idle")]));
    const { result, rerender } = renderHook(({ id }) => useTeamActivity(id), { initialProps: { id: "old" } });
    rerender({ id: "new" });
    await waitFor(() => expect(result.current).toEqual([entry("here", "idle")]));
    await act(async () => slow.resolve([entry("stale", "running")]));
    expect(result.current).toEqual([entry("here", "idle")]);
  });

  it("loads again after team events, keeps the list when a load fails, and polls while someone works", async () => {
    vi.useFakeTimers();
    let answer: TeamActivity[] | Error = [entry("coder", "idle")];
    backend.on("team_activity", () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    const { result } = renderHook(() => useTeamActivity("w1"));
    await act(async () => {});
    expect(result.current).toEqual([entry("coder", "idle")]);

    // Events that say nothing about the team are passed over; a burst loads once.
    answer = [entry("coder", "waiting", { job_id: "j1" })];
    await act(async () => {
      backend.emit({ type: "providers_changed" });
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(backend.called("team_activity")).toHaveLength(1);
    await act(async () => {
      backend.emit({ type: "team_changed" });
      backend.emit({ type: "team_changed" });
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(backend.called("team_activity")).toHaveLength(2);
    expect(result.current[0].state).toBe("waiting");

    // Someone works: the list is polled; a failed poll keeps what was shown.
    answer = new Error("gone");
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(backend.called("team_activity")).toHaveLength(3);
    expect(result.current[0].state).toBe("waiting");
    answer = [entry("coder", "idle")];
    await act(async () => vi.advanceTimersByTimeAsync(4000));
    expect(result.current[0].state).toBe("idle");
    // Everyone idle: no more polls.
    await act(async () => vi.advanceTimersByTimeAsync(12000));
    expect(backend.called("team_activity")).toHaveLength(4);
  });
});

const server = (id: string, base_url = `http://${id}.lan:8080/v1`): Provider => ({
  id,
  name: `${id} box`,
  kind: "open_ai_compatible",
  base_url,
  scope: "private",
  has_api_key: false,
});

const asked = (id: string) => backend.called("team_models").filter((args) => args.providerId === id).length;

beforeEach(() => {
  backend.reset();
  backend.on("team_models", ({ providerId }) =>
    providerId === "down-1" ? Promise.reject(failure("provider", "unreachable")) : [],
  );
});

// The page-wide cache outlives a test, so each test names servers of its own.
describe("useTeamModels", () => {
  it("asks each server once as servers are added, however many users show it", async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `grow-${i}`);
    const first = renderHook(({ list }) => useTeamModels(list), { initialProps: { list: [] as Provider[] } });
    const second = renderHook(({ list }) => useTeamModels(list), { initialProps: { list: [] as Provider[] } });
    for (let n = 1; n <= ids.length; n += 1) {
      const list = ids.slice(0, n).map((id) => server(id));
      first.rerender({ list });
      second.rerender({ list });
    }
    await waitFor(() => expect(first.result.current.every((entry) => entry.models !== null)).toBe(true));
    expect(ids.map(asked)).toEqual(ids.map(() => 1));
  });

  it("asks a server again when its record changes, and a failed one when the servers change", async () => {
    const { result, rerender } = renderHook(({ list }) => useTeamModels(list), {
      initialProps: { list: [server("moved-1"), server("down-1"), server("still-1")] },
    });
    await waitFor(() => expect(result.current.find((e) => e.providerId === "down-1")?.offline).toBe(true));
    rerender({ list: [server("moved-1", "http://elsewhere.lan:9000/v1"), server("down-1"), server("still-1")] });
    await waitFor(() => expect(asked("moved-1")).toBe(2));
    expect(asked("down-1")).toBe(2);
    expect(asked("still-1")).toBe(1);
  });
});
