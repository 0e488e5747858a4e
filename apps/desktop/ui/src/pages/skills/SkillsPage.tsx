// The Skills page: the installed packs and their skills, installing from a Git address, the
// built-in essentials pack, the public skill library, update checks and updates of git-backed
// packs, removal, and whether chats get the list of every skill.
import { Check, LoaderCircle } from "lucide-react";
import { Fragment, useEffect, useRef, useState, type FormEvent } from "react";
import { askConfirm } from "../../components/confirm";
import { ErrorAlert, Hero } from "../../components/feedback";
import { BRAINSTORMING_SKILL, ESSENTIALS_PACK, SKILL_LIBRARY_PACK, SKILL_LIBRARY_URL } from "../../data/skillLibrary";
import { useSkills, type SkillsHook } from "../../data/useSkills";
import { errorText } from "../../api";
import { useDraft } from "../../lib/drafts";
import { useApp } from "../../state/AppProvider";
import type { SkillPack } from "../../types";
import { commitCount, packsToCheck, pathPieces } from "./skillsRules";

export const SKILL_URL_DRAFT = "skill-url";

function Spinner() {
  return <LoaderCircle size={14} className="spinner" aria-hidden="true" />;
}

function Done() {
  return <Check size={14} className="skills-done" aria-hidden="true" />;
}

/** The update state line of a git-backed pack. */
export function PackUpdateStatus({ pack, skills }: { pack: SkillPack; skills: SkillsHook }) {
  const state = skills.updates[pack.name];
  const locked = skills.busy !== null;
  if (skills.busy === `update:${pack.name}`) {
    return (
      <span className="pack-status">
        <Spinner /> Updating…
      </span>
    );
  }
  if (!state || state.state === "checking") {
    return (
      <span className="pack-status">
        <Spinner /> Checking for updates…
      </span>
    );
  }
  if (state.state === "updated") {
    return (
      <span className="pack-status status-updated">
        <Done />
        {state.pulled > 0 ? `Updated: ${commitCount(state.pulled)}` : "Already up to date"}
      </span>
    );
  }
  const { behind, error } = state.result;
  if (behind === null) {
    return (
      <span className="pack-status status-failed">
        <span title={error ?? undefined}>Couldn't check for updates</span>{" "}
        <button
          type="button"
          className="link-button"
          disabled={locked}
          onClick={() => skills.checkUpdates([pack.name])}
        >
          Try again
        </button>
      </span>
    );
  }
  if (behind === 0) {
    return (
      <span className="pack-status status-current">
        <Done /> Up to date{" "}
        <button
          type="button"
          className="link-button"
          disabled={locked}
          onClick={() => skills.checkUpdates([pack.name])}
        >
          Check again
        </button>
      </span>
    );
  }
  return (
    <span className="pack-status status-behind">
      {`Update available · ${commitCount(behind)}`}{" "}
      <button type="button" className="primary" disabled={locked} onClick={() => void skills.update(pack.name)}>
        Update
      </button>
    </span>
  );
}

function EssentialsStatus({ skills }: { skills: SkillsHook }) {
  const locked = skills.busy !== null;
  if (skills.busy === "install:essentials") {
    return (
      <span className="pack-status">
        <Spinner /> Updating…
      </span>
    );
  }
  if (skills.essentials === "updated") {
    return (
      <span className="pack-status status-updated">
        <Done /> Updated to this version
      </span>
    );
  }
  if (skills.checkingEssentials) {
    return (
      <span className="pack-status">
        <Spinner /> Checking…
      </span>
    );
  }
  if (skills.essentials === "current") {
    return (
      <span className="pack-status status-current">
        <span title="It matches the essentials that come with this Praxle">
          <Done /> Up to date
        </span>{" "}
        <button type="button" className="link-button" disabled={locked} onClick={skills.checkEssentials}>
          Check again
        </button>
      </span>
    );
  }
  if (skills.essentials === "outdated") {
    return (
      <span className="pack-status status-behind">
        Update available{" "}
        <button
          type="button"
          className="primary"
          title="Replace it with the version that comes with this Praxle"
          disabled={locked}
          onClick={() => void skills.installEssentials()}
        >
          Update
        </button>
      </span>
    );
  }
  return null;
}

function PackCard({ pack, skills }: { pack: SkillPack; skills: SkillsHook }) {
  const remove = async () => {
    const yes = await askConfirm({
      title: "Remove this skill pack?",
      message: pack.name,
      detail: "Its folder is deleted. Chats keep working without it.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (yes) await skills.remove(pack.name);
  };
  return (
    <section className="card pack-card" aria-label={pack.name} data-pack={pack.name}>
      <div className="card-head pack-head">
        <div className="pack-title">
          <h2>{pack.name}</h2>
          <span className="mono pack-source">{pack.source_url ?? pack.path}</span>
        </div>
        <div className="pack-actions">
          {pack.source_url !== null && <PackUpdateStatus pack={pack} skills={skills} />}
          {pack.name === ESSENTIALS_PACK && <EssentialsStatus skills={skills} />}
          <button type="button" disabled={skills.busy !== null} onClick={() => void remove()}>
            {`Remove ${pack.name}`}
          </button>
        </div>
      </div>
      {pack.skills.length === 0 ? (
        <p className="hint">No SKILL.md files found.</p>
      ) : (
        <ul className="skill-list">
          {pack.skills.map((skill) => (
            <li key={skill.id} className="skill-row">
              <span className="skill-row-name">{skill.name}</span>
              {skill.name === BRAINSTORMING_SKILL && <span className="badge neutral">Used by /brainstorm</span>}
              <span className="skill-row-description hint">{skill.description}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function CatalogSetting() {
  const { settings, updateSettings } = useApp();
  const [failed, setFailed] = useState<string | null>(null);
  if (!settings) return null;
  const change = async (on: boolean) => {
    setFailed(null);
    try {
      await updateSettings({ skills_catalog: on });
    } catch (failure) {
      setFailed(errorText(failure));
    }
  };
  return (
    <section className="skills-section" aria-labelledby="skills-in-chats">
      <h2 id="skills-in-chats" className="section-title">
        Using skills in chats
      </h2>
      <div className="card">
        <label className="check-row">
          <input
            type="checkbox"
            checked={settings.skills_catalog}
            onChange={(event) => void change(event.target.checked)}
          />
          Let the model pick skills itself
        </label>
        {failed !== null && <ErrorAlert message={failed} />}
        <p className="hint">
          Chats with file access get a short list of every installed skill, with its name and when to use it, and the
          model loads the ones that fit the task. Skills you tick in a chat are always included in full. Small models
          can find the list confusing; turn it off for them.
        </p>
      </div>
    </section>
  );
}

function InstallFromGit({ skills }: { skills: SkillsHook }) {
  const [draft, setDraft] = useDraft(SKILL_URL_DRAFT);
  const address = draft.trim();
  const installing = skills.busy !== null && skills.busy.startsWith("install:") && skills.busy !== "install:essentials";
  const ownInstall = installing && skills.busy !== `install:${SKILL_LIBRARY_URL}`;
  // The packs before this form's install, until its catalog arrives; a new pack without skills
  // is then named.
  const packsBefore = useRef<Set<string> | null>(null);
  const [emptyPack, setEmptyPack] = useState<string | null>(null);
  const { catalog } = skills;
  useEffect(() => {
    const before = packsBefore.current;
    if (!before || !catalog) return;
    const added = catalog.packs.filter((pack) => !before.has(pack.name));
    if (added.length === 0) return;
    packsBefore.current = null;
    setEmptyPack(added.find((pack) => pack.skills.length === 0)?.name ?? null);
  }, [catalog]);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (address === "" || skills.busy !== null) return;
    packsBefore.current = new Set(catalog?.packs.map((pack) => pack.name) ?? []);
    setEmptyPack(null);
    if (await skills.install(address)) setDraft("");
    else packsBefore.current = null;
  };
  return (
    <section className="skills-section" aria-labelledby="skills-install">
      <h2 id="skills-install" className="section-title">
        Install from Git
      </h2>
      <form className="card skills-install" onSubmit={(event) => void submit(event)}>
        <div className="skills-install-row">
          <input
            className="mono"
            spellCheck={false}
            aria-label="Git address of a skill pack"
            placeholder="https://github.com/owner/skills.git"
            value={draft}
            onChange={(event) => setDraft(event.target.value)}
          />
          <button type="submit" className="primary" disabled={address === "" || skills.busy !== null}>
            {ownInstall ? "Installing…" : "Install"}
          </button>
        </div>
        <p className="hint">
          Any repository with <code>SKILL.md</code> files works. Packs are stored in{" "}
          <span className="mono">
            {skills.catalog
              ? pathPieces(skills.catalog.root).map((piece, i) => (
                  <Fragment key={i}>
                    {piece}
                    <wbr />
                  </Fragment>
                ))
              : "…"}
          </span>
          ; you can also copy a skill folder there yourself.
        </p>
        {emptyPack !== null && (
          <p role="status" className="hint skills-empty-pack">
            Installed {emptyPack}, but it has no <code>SKILL.md</code> files, so it adds no skills.
          </p>
        )}
      </form>
    </section>
  );
}

export function SkillsPage() {
  const skills = useSkills();
  const { catalog } = skills;
  const checked = useRef(new Set<string>());
  const { checkUpdates } = skills;

  // Each git-backed pack is checked once per visit of the page.
  useEffect(() => {
    if (!catalog) return;
    const names = packsToCheck(catalog, checked.current);
    for (const name of names) checked.current.add(name);
    checkUpdates(names);
  }, [catalog, checkUpdates]);

  const installed = (catalog?.packs.length ?? 0) > 0;
  const has = (name: string) => catalog?.packs.some((pack) => pack.name === name) ?? false;
  const libraryBusy = skills.busy === `install:${SKILL_LIBRARY_URL}`;

  return (
    <div className="page page-narrow skills-page">
      <Hero title="Skills" folded={installed} summary="What skills are">
        Skills are reusable instructions that shape how the model works: brainstorming a design, writing a plan,
        debugging step by step. Attach them to a chat, or start a message with <code>/brainstorm</code>. Praxle reads
        each pack's <code>SKILL.md</code> files and never runs scripts from them.
      </Hero>
      {skills.error !== null && <ErrorAlert message={skills.error} />}
      {skills.loadError !== null && (
        <ErrorAlert message={`Could not read the installed skills: ${skills.loadError}`} retry={skills.reload} />
      )}
      {catalog && SKILL_LIBRARY_URL !== "" && !has(SKILL_LIBRARY_PACK) && (
        <section className="card feature-card" aria-label="Superpowers">
          <h2>Superpowers</h2>
          <p>
            A popular open-source skill library (MIT licensed) with brainstorming, planning, test-driven development,
            systematic debugging and code review skills. Installing it also makes <code>/brainstorm</code> use its
            brainstorming skill.
          </p>
          <div className="feature-card-foot">
            <span className="mono">{SKILL_LIBRARY_URL}</span>
            <button
              type="button"
              className="primary"
              disabled={skills.busy !== null}
              onClick={() => void skills.install(SKILL_LIBRARY_URL)}
            >
              {libraryBusy ? "Installing…" : "Install"}
            </button>
          </div>
        </section>
      )}
      {catalog && !has(ESSENTIALS_PACK) && (
        <section className="card feature-card" aria-label="Praxle essentials">
          <h2>Praxle essentials</h2>
          <p>
            Five short skills for everyday coding, written for local models: getting to know a codebase, safe
            refactoring, security review, dependency upgrades, and commit messages and pull requests. They come with
            Praxle, so installing needs no network.
          </p>
          <div className="feature-card-foot">
            <button
              type="button"
              className="primary"
              disabled={skills.busy !== null}
              onClick={() => void skills.installEssentials()}
            >
              {skills.busy === "install:essentials" ? "Installing…" : "Install"}
            </button>
          </div>
        </section>
      )}
      {catalog?.packs.map((pack) => (
        <PackCard key={pack.name} pack={pack} skills={skills} />
      ))}
      <CatalogSetting />
      <InstallFromGit skills={skills} />
      {catalog && catalog.problems.length > 0 && (
        <section className="skills-section" aria-labelledby="skills-skipped">
          <h2 id="skills-skipped" className="section-title">
            Skipped files
          </h2>
          <ul className="card skills-problems">
            {catalog.problems.map((problem, i) => (
              <li key={i} className="mono">
                {problem}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
