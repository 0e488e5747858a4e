import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopBridge } from "./bridge";
import type { CommandName } from "./commands";
import { installPage } from "./fakes";

async function loadClient() {
  vi.resetModules();
  return import("./index");
}

function fakeBridge(): DesktopBridge & { invoke: ReturnType<typeof vi.fn> } {
  return {
    invoke: vi.fn().mockResolvedValue("answer"),
    listen: vi.fn(),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("errors", () => {
  it("tells command errors and error texts apart", async () => {
    installPage();
    const { errorText, isCommandError } = await loadClient();
    const cases: Array<[unknown, string, boolean]> = [
      [{ code: "storage", message: "disk full" }, "disk full", true],
      [new Error("boom"), "boom", false],
      ["Command nope not found", "Command nope not found", false],
      [{ message: "only a message" }, "only a message", false],
      [{ code: "internal" }, "[object Object]", false],
      [null, "null", false],
      [42, "42", false],
    ];
    for (const [value, text, commandError] of cases) {
      expect(errorText(value)).toBe(text);
      expect(isCommandError(value)).toBe(commandError);
    }
  });
});

describe("desktop mode", () => {
  it("hands calls to the bridge and passes its answers and refusals through", async () => {
    const bridge = fakeBridge();
    installPage(bridge);
    const { api, callCommand, remoteMode } = await loadClient();
    expect(remoteMode).toBe(false);

    await expect(callCommand("list_tasks")).resolves.toBe("answer");
    expect(bridge.invoke).toHaveBeenLastCalledWith("list_tasks", {});

    const refusal = { code: "cancelled", message: "no folder selected" };
    bridge.invoke.mockRejectedValueOnce(refusal);
    await expect(api.pickWorkspace()).rejects.toBe(refusal);
  });

  it("opens links through the opener, with an alert when that fails", async () => {
    const bridge = fakeBridge();
    const page = installPage(bridge);
    const { openExternal } = await loadClient();
    openExternal("https://example.com/a");
    expect(bridge.invoke).toHaveBeenLastCalledWith("plugin:opener|open_url", {
      url: "https://example.com/a",
    });
    bridge.invoke.mockRejectedValueOnce("refused");
    openExternal("https://example.com/b");
    await vi.waitFor(() =>
      expect(page.window.alert).toHaveBeenCalledWith("Praxle could not open this link:\n\nhttps://example.com/b"),
    );
  });
});

describe("browser mode", () => {
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    installPage();
    fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
  });

  function answer(status: number, body: string) {
    fetchMock.mockResolvedValueOnce(new Response(body === "" ? null : body, { status }));
  }

  it("posts to the invoke route with the marker header and a JSON body", async () => {
    const { callCommand, remoteMode } = await loadClient();
    expect(remoteMode).toBe(true);
    answer(200, '{"ok":[1,2]}');
    await expect(callCommand("list_tasks")).resolves.toEqual([1, 2]);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/invoke/list_tasks");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "content-type": "application/json", "x-praxle": "1" });
    expect(init.body).toBe("{}");

    answer(200, '{"ok":null}');
    // Any name goes out as one percent-encoded path segment, even one no command has.
    await callCommand("plugin:opener|open_url" as CommandName, { url: "x" });
    expect(fetchMock.mock.calls[1][0]).toBe("/api/invoke/plugin%3Aopener%7Copen_url");
    expect(fetchMock.mock.calls[1][1].body).toBe('{"url":"x"}');
  });

  it("turns every answer into a result or one error shape", async () => {
    const { callCommand } = await loadClient();
    const serverError = { code: "conflict", message: "a check already runs" };
    const cases: Array<[number, string, "resolves" | "rejects", unknown]> = [
      [200, '{"ok":null}', "resolves", null],
      [200, "{}", "resolves", undefined],
      [200, JSON.stringify({ error: serverError }), "rejects", serverError],
      [200, '{"error":"Command nope not found"}', "rejects", "Command nope not found"],
      [
        413,
        "Failed to buffer the request body",
        "rejects",
        { code: "internal", message: "That is too large to send over remote access." },
      ],
      [500, "", "rejects", { code: "internal", message: "Praxle answered 500" }],
      [403, "Cross-site request refused", "rejects", { code: "internal", message: "Cross-site request refused" }],
    ];
    for (const [status, body, outcome, value] of cases) {
      answer(status, body);
      if (outcome === "resolves") {
        await expect(callCommand("app_info")).resolves.toEqual(value);
      } else {
        await expect(callCommand("app_info")).rejects.toEqual(value);
      }
    }
  });

  it("takes only its own failure for a lost connection, whatever the words", async () => {
    const { callCommand, isUnreachable, UNREACHABLE_TEXT } = await loadClient();
    const rejection = async (reply: () => void) => {
      reply();
      return callCommand("app_info").then(
        () => expect.unreachable("the call resolved"),
        (failure: unknown) => failure,
      );
    };
    const noAnswer = () => fetchMock.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    const serverSays = (message: string) => () => answer(200, JSON.stringify({ error: { code: "internal", message } }));
    const own = await rejection(noAnswer);
    expect(own).toMatchObject({ code: "internal", message: UNREACHABLE_TEXT });
    const cases: Array<[string, unknown, boolean]> = [
      ["no answer at all", own, true],
      ["a server error with the same words", await rejection(serverSays(UNREACHABLE_TEXT)), false],
      ["a server error containing them", await rejection(serverSays(`Proxy: ${UNREACHABLE_TEXT}`)), false],
      ["an error page with the same words", await rejection(() => answer(502, UNREACHABLE_TEXT)), false],
      ["a thrown Error", new Error(UNREACHABLE_TEXT), false],
      ["a plain text", UNREACHABLE_TEXT, false],
      ["no value", undefined, false],
    ];
    for (const [name, failure, lost] of cases) expect(isUnreachable(failure), name).toBe(lost);
  });

  it("opens links in a new tab without opener or referrer", async () => {
    const page = installPage();
    const { openExternal } = await loadClient();
    openExternal("https://example.com/");
    expect(page.window.open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
  });
});

describe("api facade", () => {
  const commands = `app_info list_workspaces open_workspaces find_workspaces pick_workspace
    open_workspace open_workspace_path remote_status close_workspace remove_workspace
    set_workspace_git get_settings update_settings list_providers create_provider update_provider
    delete_provider test_provider list_models test_model_tools run_compat_check cancel_compat_check
    running_compat_check compat_report discover_endpoints subnet_ranges list_sessions
    create_session set_session_access set_session_approval set_session_thinking list_actions
    decide_action set_session_mode set_session_skills set_session_model rename_session
    delete_session list_messages list_message_page send_message queue_message cancel_generation
    compact_session list_compactions context_state list_dir read_file reveal_path search_files
    preview_patch apply_patch git_status git_diff git_stage git_unstage git_commit git_branches
    git_switch_branch git_log list_tasks create_task set_task_priority move_task reorder_tasks
    pin_task workspace_busy pause_task resume_task cancel_task retry_task delete_task task_events
    team_config team_barriers set_team_leader set_team_worker trust_records reset_trust
    team_job_info team_job_result model_profiles set_model_nickname set_worker_jobs
    set_worker_direct team_activity team_models github_status github_connect github_disconnect
    github_repos github_workspace_repo github_link_repo github_issues github_issue github_pulls
    github_start_issue github_create_pull list_skills install_skill_pack install_essentials
    essentials_current check_skill_updates update_skill_pack remove_skill_pack list_crash_reports
    mark_crash_report_seen report_ui_error reveal_crash_logs delete_crash_report
    clear_crash_reports`.split(/\s+/);
  const renamed: Record<string, string> = {
    list_message_page: "messagePage",
    list_compactions: "compactions",
  };
  const camel = (name: string) =>
    renamed[name] ?? name.replace(/_([a-z])/g, (_, letter: string) => letter.toUpperCase());

  it("has one method per command, each calling its own command", async () => {
    const bridge = fakeBridge();
    installPage(bridge);
    const { api } = await loadClient();
    expect(commands).toHaveLength(111);
    expect(Object.keys(api).sort()).toEqual(commands.map(camel).sort());
    for (const command of commands) {
      const method = (api as Record<string, (...args: unknown[]) => Promise<unknown>>)[camel(command)];
      await method("a", "b", "c", "d", "e", "f");
      expect(bridge.invoke.mock.lastCall?.[0]).toBe(command);
    }
  });

  it("maps the parameters that are not one to one", async () => {
    const bridge = fakeBridge();
    installPage(bridge);
    const { api } = await loadClient();
    const model = { provider_id: "p1", model_id: "m1" };
    // Members beyond the request's own go out too: the object is sent as it is.
    const issue = {
      workspaceId: "w1",
      owner: "o",
      name: "r",
      number: 7,
      providerId: "p1",
      modelId: "m1",
      access: "ask" as const,
      queue: false,
      extra: 1,
    };
    const cases: Array<[() => Promise<unknown>, string, object]> = [
      [() => api.messagePage("s1"), "list_message_page", { sessionId: "s1" }],
      [() => api.messagePage("s1", { before: "m9" }), "list_message_page", { sessionId: "s1", before: "m9" }],
      [() => api.previewPatch("w1", []), "preview_patch", { workspaceId: "w1", changes: [], createFolders: false }],
      [() => api.applyPatch("w1", [], true), "apply_patch", { workspaceId: "w1", changes: [], createFolders: true }],
      [() => api.gitStage("w1", ["a"]), "git_stage", { workspaceId: "w1", paths: ["a"], allowProtected: false }],
      [() => api.gitCommit("w1", "msg"), "git_commit", { workspaceId: "w1", message: "msg", allowProtected: false }],
      [() => api.githubLinkRepo("w1", "o/r"), "github_link_repo", { workspaceId: "w1", repo: "o/r", init: false }],
      [() => api.resetTrust(model), "reset_trust", { providerId: "p1", modelId: "m1" }],
      [
        () => api.setModelNickname(model, "Ada"),
        "set_model_nickname",
        { providerId: "p1", modelId: "m1", nickname: "Ada" },
      ],
      [
        () => api.setWorkerJobs(model, ["review_diff"]),
        "set_worker_jobs",
        { providerId: "p1", modelId: "m1", jobs: ["review_diff"] },
      ],
      [() => api.setWorkerDirect(model, true), "set_worker_direct", { providerId: "p1", modelId: "m1", on: true }],
      [() => api.githubStartIssue(issue), "github_start_issue", { ...issue }],
      [
        () => api.createSession(null, "p1", "m1", "chat", "ask", []),
        "create_session",
        { workspaceId: null, providerId: "p1", modelId: "m1", mode: "chat", access: "ask", skills: [] },
      ],
      [() => api.reportUiError("boom", "at x"), "report_ui_error", { message: "boom", detail: "at x" }],
      [() => api.gitLog("w1", 50), "git_log", { workspaceId: "w1", limit: 50 }],
      [() => api.listSessions(null), "list_sessions", { workspaceId: null }],
    ];
    for (const [call, command, args] of cases) {
      await call();
      expect(bridge.invoke).toHaveBeenLastCalledWith(command, args);
    }
  });
});
