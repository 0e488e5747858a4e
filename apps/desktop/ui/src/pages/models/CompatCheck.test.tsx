// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import type { CheckResult, CompatReport, RunningCompatCheck } from "../../types";
import { CompatCheck, CompatReportView } from "./CompatCheck";

vi.mock("../../components/confirm", () => ({ askConfirm: vi.fn() }));
const { askConfirm } = await import("../../components/confirm");

const check = (id: CheckResult["id"], state: CheckResult["state"], detail = "", advice: string | null = null) =>
  ({ id, state, detail, advice }) as CheckResult;

const report: CompatReport = {
  tested_at: "2026-03-01T09:05:07.123Z",
  server: "llama.cpp",
  prompt_tokens_per_s: 1500.4,
  output_tokens_per_s: 29.6,
  checks: [
    check("model_listed", "ok", "the server lists this model"),
    check("tool_calls", "missing", "the model answered in text (tried 3 times)", "Start llama-server with --jinja."),
    check("tool_results", "not_run", "needs working tool calls"),
    check("token_counts", "ok"),
    check("reasoning", "unknown", "no thinking came back"),
    check("json_replies", "missing", "the reply was not a JSON object: hi", "Use a better model."),
  ],
};

beforeEach(() => {
  backend.reset();
  vi.mocked(askConfirm).mockReset();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

describe("CompatReportView", () => {
  it("groups the checks missing, unknown, not run, then what works, with the speeds", () => {
    const { container } = render(<CompatReportView report={report} />);
    const lines = [...container.querySelectorAll(".compat-check")].map((li) => li.textContent);
    expect(lines).toEqual([
      "Missing Tool calls the model answered in text (tried 3 times)Start llama-server with --jinja.",
      "Missing JSON replies the reply was not a JSON object: hiUse a better model.",
      "Unknown Reasoning no thinking came back",
      "Not run Tool results needs working tool calls",
      "Works Model is listed, Token counts",
    ]);
    expect(container.querySelector(".compat-speed")?.textContent).toBe(
      "Speed 1500 tokens/s reading the prompt · 30 tokens/s writing Timings assume nothing else was running on the server.",
    );
    expect(screen.getByText(/^Checked .* · llama\.cpp$/)).toBeTruthy();
  });

  it("shows the raw time when it is not one, and no speed line without speeds", () => {
    const { container } = render(
      <CompatReportView
        report={{
          ...report,
          tested_at: "yesterday",
          server: null,
          prompt_tokens_per_s: null,
          output_tokens_per_s: null,
        }}
      />,
    );
    expect(screen.getByText("Checked yesterday")).toBeTruthy();
    expect(container.querySelector(".compat-speed")).toBeNull();
  });
});

describe("CompatCheck", () => {
  it("drops a running-check answer that an event overtook", async () => {
    const running = deferred<RunningCompatCheck | null>();
    backend.on("compat_report", () => null);
    backend.on("running_compat_check", () => running.promise);
    render(<CompatCheck providerId="p" modelId="m" scope="loopback" />);
    await settle();
    act(() => backend.emit({ type: "compat_progress", provider_id: "p", model_id: "m", check: "tool_calls" }));
    expect(screen.getByText("Checking tool calls (2 of 12)")).toBeTruthy();
    act(() => backend.emit({ type: "compat_finished", provider_id: "p", model_id: "m" }));
    running.resolve({ model_id: "m", check: "speed" });
    await settle();
    expect(screen.queryByText(/Checking speed/)).toBeNull();
    expect(screen.getByText("Check compatibility")).toBeTruthy();
  });

  it("shows the model another run is checking when the server is taken", async () => {
    let running: RunningCompatCheck | null = null;
    backend.on("compat_report", () => null);
    backend.on("running_compat_check", () => running);
    backend.on("run_compat_check", () => {
      running = { model_id: "other", check: "json_replies" };
      return Promise.reject(failure("conflict", "a compatibility check is already running on this provider"));
    });
    render(<CompatCheck providerId="p" modelId="m" scope="loopback" />);
    await settle();
    fireEvent.click(screen.getByText("Check compatibility"));
    await settle();
    expect(screen.getByText("Checking other on this server.")).toBeTruthy();
    expect((screen.getByText("Check compatibility") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText(/already running/)).toBeNull();
    expect(askConfirm).not.toHaveBeenCalled();
  });

  it("asks before checking a public server, and a no sends nothing", async () => {
    backend.on("compat_report", () => null);
    backend.on("running_compat_check", () => null);
    backend.on("run_compat_check", () => report);
    vi.mocked(askConfirm).mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    render(<CompatCheck providerId="p" modelId="m" scope="public" />);
    await settle();
    fireEvent.click(screen.getByText("Check compatibility"));
    await settle();
    expect(askConfirm).toHaveBeenCalledWith(
      expect.objectContaining({ title: "Check compatibility on a public server?", message: "m" }),
    );
    expect(backend.called("run_compat_check")).toEqual([]);
    fireEvent.click(screen.getByText("Check compatibility"));
    await settle();
    expect(backend.called("run_compat_check")).toEqual([{ providerId: "p", modelId: "m" }]);
    expect(screen.getByText(/^Checked /)).toBeTruthy();
  });

  it("cancels without showing the run's ending error", async () => {
    const answer = deferred<CompatReport>();
    backend.on("compat_report", () => null);
    backend.on("running_compat_check", () => null);
    backend.on("run_compat_check", () => answer.promise);
    backend.on("cancel_compat_check", () => {
      answer.reject(failure("cancelled", "cancelled"));
      return true;
    });
    render(<CompatCheck providerId="p" modelId="m" scope="loopback" />);
    await settle();
    fireEvent.click(screen.getByText("Check compatibility"));
    await settle();
    expect(screen.getByText("Starting…")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    await settle();
    expect(screen.queryByText("cancelled")).toBeNull();
    expect(screen.getByText("Check compatibility")).toBeTruthy();
  });
});
