// The mode control: access and approval of a chat (or of new tasks) as one list of modes, plus
// the commands switch.
import { Check, Terminal } from "lucide-react";
import { useEffect, useEffectEvent, useRef, useState, type KeyboardEvent } from "react";
import { askConfirm } from "../components/confirm";
import { menuKeyTarget, usePressOutside } from "../components/menuKeys";
import { chooseMode, effectiveMode, MODE_OPTIONS, type Mode, type ModeValue } from "./actionText";

export function ModeControl({
  value,
  onChange,
  task = false,
}: {
  value: ModeValue;
  onChange: (value: ModeValue) => void;
  task?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const options = task ? MODE_OPTIONS.filter((o) => o.mode !== "none") : MODE_OPTIONS;
  const mode = effectiveMode(value);
  const current = MODE_OPTIONS.find((o) => o.mode === mode)!;
  const target = task ? "the tasks you add here" : "this chat";

  // The focus goes to the current mode when the menu opens, not again while it stays open.
  const focusCurrent = useEffectEvent(() => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>("[role=menuitemradio]") ?? [])];
    const at = options.findIndex((o) => o.mode === mode);
    (items[at] ?? items[0])?.focus();
  });
  useEffect(() => {
    if (open) focusCurrent();
  }, [open]);
  usePressOutside(open, [menu, button], () => setOpen(false));

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  async function choose(next: Mode) {
    close();
    if (next === mode) return;
    if (next === "bypass") {
      const kept = chooseMode(value, "bypass");
      const yes = await askConfirm({
        title: "Bypass approvals?",
        message:
          kept.access === "agent"
            ? `The model's file changes, commands and commits in ${target} will run without asking you first.`
            : `The model's file changes in ${target} will be applied without asking you first.`,
        detail: "Commands still stay inside the project folder if that setting is on.",
        confirmLabel: "Bypass approvals",
        danger: true,
      });
      if (!yes) return;
    }
    onChange(chooseMode(value, next));
  }

  async function toggleCommands() {
    const on = value.access === "agent";
    if (!on && value.approval === "bypass") {
      const yes = await askConfirm({
        title: "Run commands without asking?",
        message: "In Bypass, the model's commands and commits will run without asking you first.",
        confirmLabel: "Allow commands",
        danger: true,
      });
      if (!yes) return;
    }
    onChange({ access: on ? "edit" : "agent", approval: value.approval });
  }

  function onMenuKey(event: KeyboardEvent) {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>("[role=menuitemradio]") ?? [])];
    const digit = Number(event.key);
    if (Number.isInteger(digit) && digit >= 1 && digit <= options.length) {
      event.preventDefault();
      void choose(options[digit - 1].mode);
      return;
    }
    const next = menuKeyTarget(event.key, items.indexOf(document.activeElement as HTMLButtonElement), items.length);
    if (next === null) return;
    event.preventDefault();
    if (next === "close") close();
    else items[next]?.focus();
  }

  const commandsShown = mode !== "plan" && mode !== "none";
  const commandsOn = value.access === "agent";
  return (
    <span className="mode-control">
      <button
        ref={button}
        type="button"
        className={`mode-button mode-${mode}`}
        title={current.hint}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {current.label}
      </button>
      {open && (
        <div ref={menu} className="mode-menu" role="menu" aria-label="Mode" onKeyDown={onMenuKey}>
          {options.map((option, index) => (
            <button
              key={option.mode}
              type="button"
              role="menuitemradio"
              aria-checked={option.mode === mode}
              className={`mode-option${option.mode === mode ? " selected" : ""}`}
              onClick={() => void choose(option.mode)}
            >
              <span className="mode-check" aria-hidden="true">
                {option.mode === mode ? <Check size={14} /> : null}
              </span>
              <span className="mode-option-text">
                <span className="mode-option-label">{option.label}</span>
                <span className="mode-option-hint">{option.hint}</span>
              </span>
              <kbd className="mode-key">{index + 1}</kbd>
            </button>
          ))}
        </div>
      )}
      {commandsShown && (
        <button
          type="button"
          className={`commands-toggle${commandsOn ? " active" : ""}`}
          aria-pressed={commandsOn}
          title={
            commandsOn
              ? "The model may run commands (tests, builds…) and commit. Click to allow file changes only."
              : "The model can only change files. Click to let it run commands and commit too."
          }
          onClick={() => void toggleCommands()}
        >
          <Terminal size={14} aria-hidden="true" /> {commandsOn ? "Commands on" : "Commands off"}
        </button>
      )}
    </span>
  );
}
