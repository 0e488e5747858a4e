import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { menuKeyTarget } from "./menuKeys";
import { placeMenu } from "./menuPlacement";

export interface ContextMenuItem {
  label: string;
  icon?: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  tone?: string;
  wrap?: boolean;
}

interface OpenMenu {
  x: number;
  y: number;
  above: boolean;
  anchor: HTMLElement | null;
  items: ContextMenuItem[];
  serial: number;
}

export function useContextMenu() {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const serial = useRef(0);
  const close = useCallback(() => setMenu(null), []);

  const openAt = useCallback(
    (x: number, y: number, items: ContextMenuItem[], above = false, anchor: HTMLElement | null = null) => {
      serial.current += 1;
      setMenu({ x, y, above, anchor, items, serial: serial.current });
    },
    [],
  );
  const open = useCallback(
    (event: ReactMouseEvent | MouseEvent, items: ContextMenuItem[]) => {
      event.preventDefault();
      event.stopPropagation();
      openAt(event.clientX, event.clientY, items);
    },
    [openAt],
  );

  return {
    open,
    openAt,
    isOpen: menu !== null,
    menu: menu ? <ContextMenu key={menu.serial} menu={menu} onClose={close} /> : null,
  };
}

function ContextMenu({ menu, onClose }: { menu: OpenMenu; onClose: () => void }) {
  const root = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(document.activeElement);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    const box = element.getBoundingClientRect();
    setPlace(placeMenu(menu.x, menu.y, box.width, box.height, window.innerWidth, window.innerHeight, menu.above));
  }, [menu]);

  useEffect(() => {
    if (place) enabledItems(root.current)[0]?.focus();
  }, [place]);

  useEffect(() => {
    // The menu's element while it is shown: gone from the ref by the time the menu unmounts.
    const shown = root.current;
    const outside = (event: Event) => {
      if (!root.current?.contains(event.target as Node)) onClose();
    };
    const scrolled = (event: Event) => {
      if (root.current?.contains(event.target as Node)) return;
      const target = event.target;
      if (!menu.anchor || (target instanceof Node && target.contains(menu.anchor)) || target === document) onClose();
    };
    document.addEventListener("mousedown", outside, true);
    document.addEventListener("contextmenu", outside, true);
    document.addEventListener("scroll", scrolled, true);
    window.addEventListener("blur", onClose);
    window.addEventListener("resize", onClose);
    const beforeFocus = before.current;
    return () => {
      document.removeEventListener("mousedown", outside, true);
      document.removeEventListener("contextmenu", outside, true);
      document.removeEventListener("scroll", scrolled, true);
      window.removeEventListener("blur", onClose);
      window.removeEventListener("resize", onClose);
      const focus = document.activeElement;
      const focusIsNowhere = !focus || focus === document.body || shown?.contains(focus) || !focus.isConnected;
      if (focusIsNowhere && beforeFocus instanceof HTMLElement && beforeFocus.isConnected) beforeFocus.focus();
    };
  }, [menu.anchor, onClose]);

  function onKeyDown(event: KeyboardEvent) {
    const items = enabledItems(root.current);
    const next = menuKeyTarget(event.key, items.indexOf(document.activeElement as HTMLButtonElement), items.length);
    if (next === null) return;
    event.preventDefault();
    if (next === "close") onClose();
    else items[next].focus();
  }

  return createPortal(
    <div
      ref={root}
      className="context-menu"
      role="menu"
      style={{ left: place?.left ?? menu.x, top: place?.top ?? menu.y, visibility: place ? "visible" : "hidden" }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {menu.items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={`context-menu-item${item.tone ? ` ${item.tone}` : ""}${item.wrap ? " wrap" : ""}`}
          disabled={item.disabled}
          onClick={() => {
            onClose();
            item.onSelect();
          }}
        >
          <span className="context-menu-icon" aria-hidden="true">
            {item.icon ?? null}
          </span>
          <span className="context-menu-label">{item.label}</span>
        </button>
      ))}
    </div>,
    document.body,
  );
}

function enabledItems(root: HTMLElement | null): HTMLButtonElement[] {
  return root ? [...root.querySelectorAll<HTMLButtonElement>(".context-menu-item:not([disabled])")] : [];
}
