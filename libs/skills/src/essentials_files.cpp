// The files of the essentials pack, as they are written into its folder.

#include "praxle/skills/essentials.hpp"

namespace praxle::skills {
namespace {

constexpr std::string_view kReadme = R"(# Praxle essentials

Five short skills for everyday coding work, written for Praxle and for local models: concrete
steps, the program's own tool names, no long theory. They are meant to sit next to the
Superpowers library (brainstorming, planning, test-driven development, debugging, review) and to
cover what it leaves out.

| Skill | Use it when |
|---|---|
| `codebase-onboarding` | starting work in a repository you haven't read yet |
| `safe-refactoring` | changing how code is built without changing what it does |
| `security-review` | checking a change for vulnerabilities before it is committed |
| `dependency-upgrades` | updating packages or a toolchain |
| `commits-and-prs` | writing a commit message or a pull request description |

Praxle installs this pack from its own copy (Skills, then Praxle essentials), with no network.
The files are plain `SKILL.md` files, so they work with any tool that reads that format.
)";

constexpr std::string_view kCodebaseOnboarding = R"(---
name: codebase-onboarding
description: "Use when starting work in a repository or part of one you have not read yet, before the first change, so you change the right file and run the right checks."
---

# Codebase onboarding

Read before you change anything. A few minutes of reading saves a wrong change in the wrong file
and a check that never runs.

## Steps

1. Map the top level with `workspace_list`: the language, the build files and the main folders.
2. Read the guide files first: the README, contributing and agent guide files, and the docs
   folder. Follow what they say over your own habits.
3. Find the build, test and lint commands in the build file (package.json, Makefile,
   CMakeLists.txt, pyproject.toml, Cargo.toml and the like).
4. Find the entry point of the part you will touch: use `workspace_search` for a name from the
   task (a function, a message text, a route, a setting).
5. Follow one path end to end, from where it starts to where it ends, and read its tests.
6. Learn the local style of the files you will edit: naming, error handling, comments, imports.
7. Check the starting point with `git_status`, and run the tests once if they are quick, so you
   know what already fails.

## Before you start changing

Say in two or three lines which files you will change, which tests cover them and which command
checks them.

## Don't

1. Don't read the whole repository; read what the task needs.
2. Don't edit a file without having read it first.
3. Don't assume a framework or a command; find it in the project.
)";

constexpr std::string_view kSafeRefactoring = R"(---
name: safe-refactoring
description: "Use when changing how code is structured without changing what it does - renaming, extracting, moving, splitting or simplifying - so behaviour stays the same and every step can be checked."
---

# Safe refactoring

A refactoring changes the shape of the code, never its behaviour.

## Before you start

1. Name the goal in one sentence.
2. Find the tests that cover the code and run them. If there are none, add a small test that
   pins the current behaviour first.
3. Find every caller with `workspace_search`.

## Steps

1. Make one small change.
2. Run the tests. Green: go on. Red: undo the change and take a smaller step.
3. Repeat until the goal is reached.

## Rules

1. Never mix a refactoring with a fix or a feature.
2. Keep public names, signatures and outputs unless you were told to change them; then update
   every caller in the same step.
3. Don't improve code you are not touching.
4. Prefer mechanical changes to rewrites.
5. Delete code only when a search shows that nothing uses it.

## Done when

1. The tests pass.
2. `git_diff` shows only structural changes.
3. You can state the change in one line.
)";

constexpr std::string_view kSecurityReview = R"(---
name: security-review
description: "Use when reviewing a change for vulnerabilities before it is committed - code that handles input, files, commands, queries, authentication, secrets or network calls."
---

# Security review

Read the change as an attacker would.

## Steps

1. Get the change with `git_diff` and read the whole of every changed function, not only the
   changed lines.
2. Trace every entry point of untrusted input to where it is used: request data, files,
   arguments, environment variables, model output and answers of other services.
3. Check each use against the list below.
4. Report each finding with its file, line, impact and a concrete fix. Say "no issues found"
   only after you went through the whole list.

## Check for

1. Injection: SQL, shell commands, templates, HTML.
2. Path traversal: file names built from input.
3. Missing authorization: actions that do not check who asks.
4. Secrets in code, configuration or logs.
5. Unsafe deserialization of input.
6. Weak cryptography: home-made schemes, old hashes, fixed keys.
7. Error handling that leaks details or fails open.
8. Resource limits: sizes, counts, time, recursion.
9. New dependencies: who maintains them and what they run when installed.

## Don't

1. Don't report style as security.
2. Don't call something safe because it is internal.
3. Don't put real secrets into the report.
)";

constexpr std::string_view kDependencyUpgrades = R"(---
name: dependency-upgrades
description: "Use when updating packages, libraries or a toolchain version - one upgrade at a time, with its changelog read and the tests run after each."
---

# Dependency upgrades

One upgrade at a time.

## Before you start

1. Run the tests on the current versions, so you know what already fails.
2. List what is outdated with the project's own tool.
3. Sort by risk: patch versions first, then minor versions, then major versions one at a time.

## For each upgrade

1. Read the changelog for every version you skip.
2. Change one dependency and let the package manager update the lock file; never edit the lock
   file by hand.
3. Fix what the changelog says breaks, using `workspace_search` to find the uses.
4. Build and run the tests. Keep the upgrade, or undo it and report why.

## Rules

1. Keep upgrades separately undoable.
2. Don't widen version ranges or loosen pins unless you were asked to.
3. Installing needs the network and runs install scripts: say what will be installed and expect
   an approval.
4. Don't upgrade what the task didn't ask for.

## Report

What was upgraded (from which version to which), what had to change, and what was left and why.
)";

constexpr std::string_view kCommitsAndPrs = R"(---
name: commits-and-prs
description: "Use when writing a commit message or a pull request description - say why the change was made and what a reviewer needs to know, not only what the diff already shows."
---

# Commits and pull requests

The message says why.

## Commit messages

1. Look at what is staged with `git_status` and `git_diff`.
2. Write a subject under 72 characters, in the imperative, with no full stop, in the project's
   style if the log shows one.
3. After a blank line, write a body for what is not obvious, wrapped at about 72 characters.
4. Keep one logical change per commit.
5. No empty phrases, no lists of files, and no claims about tests that were not run.

## Pull request descriptions

1. A title that says what the change does.
2. Why the change was made.
3. What changes.
4. How it was checked.
5. Anything risky a reviewer should look at.

Keep it short enough to read in a minute.
)";

}  // namespace

const std::array<EssentialsFile, 6> ESSENTIALS_FILES{{
    {"README.md", kReadme},
    {"codebase-onboarding/SKILL.md", kCodebaseOnboarding},
    {"safe-refactoring/SKILL.md", kSafeRefactoring},
    {"security-review/SKILL.md", kSecurityReview},
    {"dependency-upgrades/SKILL.md", kDependencyUpgrades},
    {"commits-and-prs/SKILL.md", kCommitsAndPrs},
}};

}  // namespace praxle::skills
