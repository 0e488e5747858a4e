// The pure rules of the Settings page: number fields, option lists and their labels.

export interface NumberOutcome {
  /** The number the field shows afterwards. */
  shown: number;
  /** The number to save, or null when nothing is saved. */
  save: number | null;
  note: string | null;
}

/** What leaving a number field does with the typed text. */
export function commitNumber(text: string, stored: number, min: number, max: number, correct: boolean): NumberOutcome {
  const range = `The allowed range is ${min}–${max}`;
  const typed = text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(typed)) return { shown: stored, save: null, note: `${range}, so this stays ${stored}.` };
  const rounded = Math.round(typed);
  const held = Math.min(max, Math.max(min, rounded));
  if (!correct && held !== rounded) return { shown: stored, save: null, note: `${range}, so this stays ${stored}.` };
  const note = held !== typed ? `${range}, so this is now ${held}.` : null;
  return { shown: held, save: held !== stored ? held : null, note };
}

export const STEP_CHOICES = [12, 25, 40, 75, 100, 200, 0];

export function stepOptions(stored: number): Array<{ value: number; label: string }> {
  const values = STEP_CHOICES.includes(stored) ? STEP_CHOICES : [...STEP_CHOICES, stored];
  return values.map((value) => ({ value, label: value === 0 ? "No limit (default)" : String(value) }));
}

export const JOB_TIME_CHOICES = [180, 300, 600, 1200, 1800, 3600];
export const JOB_TIME_DEFAULT_SECS = 600;
const JOB_TIME_MIN_SECS = 60;
const JOB_TIME_MAX_SECS = 3600;

export function jobTimeLabel(seconds: number): string {
  let label: string;
  if (seconds % 60 === 0) {
    const minutes = seconds / 60;
    label = `${minutes} minute${minutes === 1 ? "" : "s"}`;
  } else {
    label = `${seconds} seconds`;
  }
  return seconds === JOB_TIME_DEFAULT_SECS ? `${label} (default)` : label;
}

/** The option list and the selected value for a stored job time. */
export function jobTimeOptions(stored: number): { selected: number; options: Array<{ value: number; label: string }> } {
  const held = Math.min(JOB_TIME_MAX_SECS, Math.max(JOB_TIME_MIN_SECS, stored));
  const values = JOB_TIME_CHOICES.includes(held) ? JOB_TIME_CHOICES : [...JOB_TIME_CHOICES, held];
  return { selected: held, options: values.map((value) => ({ value, label: jobTimeLabel(value) })) };
}
