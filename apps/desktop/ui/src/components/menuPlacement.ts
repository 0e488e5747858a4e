// Where a context menu goes so that it stays at least 4 px inside the window on every side.
export const MENU_MARGIN_PX = 4;

export function placeMenu(
  x: number,
  y: number,
  width: number,
  height: number,
  viewWidth: number,
  viewHeight: number,
  above = false,
): { left: number; top: number } {
  const top0 = above ? y - MENU_MARGIN_PX - height : y;
  const left = Math.max(MENU_MARGIN_PX, Math.min(x, viewWidth - MENU_MARGIN_PX - width));
  const top = Math.max(MENU_MARGIN_PX, Math.min(top0, viewHeight - MENU_MARGIN_PX - height));
  return { left, top };
}
