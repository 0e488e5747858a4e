// A hidden find widget takes no Tab stop: hiding it gives its focusable elements tab index -1,
// keeping the previous value, and showing it puts the kept values back.

const FOCUSABLE = "input, textarea, [tabindex], [role=button], [role=checkbox]";
const KEPT = "data-praxle-tabindex";
const MARK = "praxle-tab-guard";

export function hideTabStops(widget: Element): void {
  for (const element of widget.querySelectorAll(FOCUSABLE)) {
    if (element.hasAttribute(KEPT)) continue;
    element.setAttribute(KEPT, element.getAttribute("tabindex") ?? "");
    element.setAttribute("tabindex", "-1");
  }
}

export function restoreTabStops(widget: Element): void {
  for (const element of widget.querySelectorAll(`[${KEPT}]`)) {
    const kept = element.getAttribute(KEPT) ?? "";
    element.removeAttribute(KEPT);
    if (kept === "") element.removeAttribute("tabindex");
    else element.setAttribute("tabindex", kept);
  }
}

function guard(widget: Element): void {
  if (widget.classList.contains(MARK)) return;
  widget.classList.add(MARK);
  const apply = () => (widget.classList.contains("visible") ? restoreTabStops(widget) : hideTabStops(widget));
  apply();
  new MutationObserver(apply).observe(widget, { attributes: true, attributeFilter: ["class"] });
}

let watching = false;

/** Guards every find widget of the page, now and later; does its work once per page. */
export function guardFindWidgets(root: Document = document): void {
  if (watching) return;
  watching = true;
  const scan = () => root.querySelectorAll(".find-widget").forEach(guard);
  scan();
  new MutationObserver(scan).observe(root.body, { childList: true, subtree: true });
}
