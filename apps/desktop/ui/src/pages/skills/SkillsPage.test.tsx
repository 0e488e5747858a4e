// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import type { SkillCatalog, SkillPack, SkillUpdate } from "../../types";
import { clearDraft } from "../../lib/drafts";
import { SKILL_URL_DRAFT, SkillsPage } from "./SkillsPage";

const LIBRARY = "https://skills.example.invalid/superpowers.git";

vi.mock("../../data/skillLibrary", async (original) => ({
  ...(await original<typeof import("../../data/skillLibrary")>()),
  SKILL_LIBRARY_URL: "https://skills.example.invalid/superpowers.git",
}));

const app = vi.hoisted(() => ({
  settings: { skills_catalog: true } as Record<string, unknown>,
  updateSettings: vi.fn(),
}));
vi.mock("../../state/AppProvider", () => ({ useApp: () => app }));

const confirm = vi.hoisted(() => ({ answer: true, asked: [] as unknown[] }));
vi.mock("../../components/confirm", () => ({
  askConfirm: async (request: unknown) => {
    confirm.asked.push(request);
    return confirm.answer;
  },
}));

const resync = vi.hoisted(() => ({ listeners: new Set<() => void>() }));
vi.mock("../../api", async (original) => ({
  ...(await original<typeof import("../../api")>()),
  onResync: (listener: () => void) => {
    resync.listeners.add(listener);
    return () => resync.listeners.delete(listener);
  },
}));

const pack = (name: string, source_url: string | null, skills: string[] = []): SkillPack => ({
  name,
  path: `/data/skills/${name}`,
  source_url,
  skills: skills.map((skill) => ({ id: `${name}/${skill}`, name: skill, description: `About ${skill}` })),
});
const catalogOf = (...packs: SkillPack[]): SkillCatalog => ({ root: "/data/skills", packs, problems: [] });

beforeEach(() => {
  backend.reset();
  clearDraft(SKILL_URL_DRAFT);
  confirm.asked = [];
  confirm.answer = true;
  app.updateSettings.mockReset();
  backend.on("essentials_current", () => true);
});
afterEach(() => vi.useRealTimers());

async function shown() {
  const view = render(
    <MemoryRouter>
      <SkillsPage />
    </MemoryRouter>,
  );
  await act(async () => {});
  return view;
}

const card = (name: string) => document.querySelector(`[data-pack="${name}"]`) as HTMLElement;
const field = () => screen.getByLabelText("Git address of a skill pack") as HTMLInputElement;
const enabledButtons = () =>
  [...document.querySelectorAll("button")].filter((b) => !b.disabled).map((b) => b.textContent);

describe("the skills page", () => {
  it("installs the field's address trimmed, one action at a time, and empties the field only on success", async () => {
    backend.on("list_skills", () => catalogOf(pack("tools", null, ["tidy"])));
    const install = deferred<SkillCatalog>();
    backend.on("install_skill_pack", () => install.promise);
    await shown();
    expect(screen.getByText("Superpowers")).toBeTruthy();
    fireEvent.change(field(), { target: { value: "  https://h/x.git  " } });
    await act(async () => fireEvent.click(within(field().closest("form")!).getByText("Install")));
    expect(backend.called("install_skill_pack")).toEqual([{ url: "https://h/x.git" }]);
    // While it runs every other control that starts an action waits.
    expect(within(field().closest("form")!).getByText("Installing…")).toBeTruthy();
    expect(enabledButtons()).toEqual([]);
    await act(async () => install.reject(failure("invalid_input", "use an https:// Git URL")));
    expect(screen.getByRole("alert").textContent?.trim()).toBe("use an https:// Git URL");
    expect(field().value).toBe("  https://h/x.git  ");

    backend.on("install_skill_pack", () => catalogOf(pack("tools", null, ["tidy"]), pack("x", "https://h/x.git")));
    backend.on("check_skill_updates", () => [{ name: "x", behind: 0, error: null }]);
    await act(async () => fireEvent.click(within(field().closest("form")!).getByText("Install")));
    expect(field().value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(within(card("x")).getByText(/Up to date/)).toBeTruthy();
    // A pack without skill files is named at the form.
    const emptyNotice = () => document.querySelector(".skills-empty-pack")?.textContent ?? null;
    expect(emptyNotice()).toBe("Installed x, but it has no SKILL.md files, so it adds no skills.");

    backend.on("install_skill_pack", () =>
      catalogOf(pack("tools", null, ["tidy"]), pack("x", "https://h/x.git"), pack("y", "https://h/y.git", ["a"])),
    );
    fireEvent.change(field(), { target: { value: "https://h/y.git" } });
    await act(async () => fireEvent.click(within(field().closest("form")!).getByText("Install")));
    expect(field().value).toBe("");
    expect(emptyNotice()).toBeNull();
  });

  it("checks each git-backed pack once per visit and shows what an update brought", async () => {
    backend.on("list_skills", () => catalogOf(pack("a", "https://h/a"), pack("b", null), pack("c", "https://h/c")));
    let answers: SkillUpdate[] = [
      { name: "a", behind: 2, error: null },
      { name: "c", behind: null, error: "git failed: offline" },
    ];
    backend.on("check_skill_updates", () => answers);
    backend.on("update_skill_pack", () => ({
      catalog: catalogOf(pack("a", "https://h/a"), pack("b", null), pack("c", "https://h/c")),
      pulled: 2,
    }));
    const view = await shown();
    expect(backend.called("check_skill_updates")).toHaveLength(1);
    expect(within(card("a")).getByText("Update available · 2 new commits")).toBeTruthy();
    expect(within(card("c")).getByText("Couldn't check for updates").getAttribute("title")).toBe("git failed: offline");
    expect(within(card("b")).queryByText(/update/i)).toBeNull();

    await act(async () => fireEvent.click(within(card("a")).getByText("Update")));
    expect(backend.called("update_skill_pack")).toEqual([{ name: "a" }]);
    expect(within(card("a")).getByText("Updated: 2 new commits")).toBeTruthy();
    // The update's catalog is no reason to check again.
    expect(backend.called("check_skill_updates")).toHaveLength(1);

    answers = [{ name: "c", behind: 0, error: null }];
    await act(async () => fireEvent.click(within(card("c")).getByText("Try again")));
    expect(within(card("c")).getByText(/Up to date/)).toBeTruthy();

    view.unmount();
    await shown();
    expect(backend.called("check_skill_updates")).toHaveLength(3);
  });

  it("drops a listing that is older than an action's catalog", async () => {
    const listings = [catalogOf(pack("old", null), pack("gone", null))];
    const late = deferred<SkillCatalog>();
    backend.on("list_skills", () => (listings.length ? listings.shift() : late.promise));
    backend.on("remove_skill_pack", () => catalogOf(pack("old", null)));
    await shown();
    expect(card("gone")).toBeTruthy();
    await act(async () => resync.listeners.forEach((listener) => listener()));
    await act(async () => fireEvent.click(within(card("gone")).getByText("Remove gone")));
    expect(confirm.asked).toEqual([
      {
        title: "Remove this skill pack?",
        message: "gone",
        detail: "Its folder is deleted. Chats keep working without it.",
        confirmLabel: "Remove",
        danger: true,
      },
    ]);
    expect(card("gone")).toBeNull();
    await act(async () => late.resolve(catalogOf(pack("old", null), pack("gone", null))));
    expect(card("gone")).toBeNull();
  });

  it("compares the essentials for at least half a second, and updates them when they differ", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    backend.on("list_skills", () => catalogOf(pack("praxle-essentials", null, ["safe-refactoring"])));
    backend.on("essentials_current", () => false);
    backend.on("install_essentials", () => catalogOf(pack("praxle-essentials", null, ["safe-refactoring"])));
    await shown();
    const essentials = card("praxle-essentials");
    expect(within(essentials).getByText(/Checking…/)).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(499));
    expect(within(essentials).getByText(/Checking…/)).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(within(essentials).getByText(/Update available/)).toBeTruthy();
    expect(screen.queryByText("Praxle essentials")).toBeNull();
    await act(async () => fireEvent.click(within(essentials).getByText("Update")));
    expect(backend.called("install_essentials")).toHaveLength(1);
    expect(within(essentials).getByText(/Updated to this version/)).toBeTruthy();
  });

  it("lists skipped files, tags the brainstorming skill and saves the catalog setting", async () => {
    backend.on("list_skills", () => ({
      ...catalogOf(pack("superpowers", LIBRARY, ["brainstorming"]), pack("empty", null)),
      problems: ["/data/skills/x/SKILL.md: larger than 256 KB"],
    }));
    backend.on("check_skill_updates", () => [{ name: "superpowers", behind: 0, error: null }]);
    app.updateSettings.mockResolvedValue({});
    await shown();
    expect(screen.queryByText("Superpowers")).toBeNull();
    expect(within(card("superpowers")).getByText("Used by /brainstorm")).toBeTruthy();
    expect(within(card("empty")).getByText("No SKILL.md files found.")).toBeTruthy();
    expect(screen.getByText("/data/skills/x/SKILL.md: larger than 256 KB")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByLabelText("Let the model pick skills itself")));
    expect(app.updateSettings).toHaveBeenCalledWith({ skills_catalog: false });
  });
});
