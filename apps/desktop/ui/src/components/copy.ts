// Copying text: the clipboard when the page may use it, else the document's copy command.
export const COPY_FAILED_TEXT = "Can't copy here; select the text instead";

export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Refused: fall back to the copy command below.
  }
  const focused = document.activeElement as HTMLElement | null;
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.setAttribute("aria-hidden", "true");
  area.style.cssText = "position:fixed;left:0;top:0;opacity:0;font-size:16px;pointer-events:none;";
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  } finally {
    area.remove();
    focused?.focus?.();
  }
  if (!copied) throw new Error(COPY_FAILED_TEXT);
}
