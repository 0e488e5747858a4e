import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

export interface ModalProps {
  label: string;
  className?: string;
  backdropClassName?: string;
  role?: "dialog" | "alertdialog";
  labelledBy?: string;
  describedBy?: string;
  onClose?: () => void;
  onSubmit?: () => void;
  closeOnBackdrop?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

export function Modal(props: ModalProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const { initialFocus } = props;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = dialog.current;
    if (root && !root.contains(document.activeElement)) {
      const first = initialFocus?.current ?? focusableIn(root)[0] ?? root;
      first.focus();
    }
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
  }, [initialFocus]);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      if (props.onClose) {
        event.stopPropagation();
        event.preventDefault();
        props.onClose();
      }
      return;
    }
    if (event.key === "Enter" && props.onSubmit) {
      const target = event.target as HTMLElement;
      const textLike =
        (target instanceof HTMLInputElement && !["checkbox", "radio", "button", "submit"].includes(target.type)) ||
        false;
      if (textLike && !event.nativeEvent.isComposing) {
        event.preventDefault();
        props.onSubmit();
      }
      return;
    }
    if (event.key === "Tab" && dialog.current) {
      const items = focusableIn(dialog.current);
      event.preventDefault();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? items.length : at) - 1 : at < 0 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    }
  }

  return createPortal(
    <div
      className={`modal-backdrop ${props.backdropClassName ?? ""}`}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && props.closeOnBackdrop) props.onClose?.();
      }}
    >
      <div
        ref={dialog}
        className={`modal ${props.className ?? ""}`}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-label={props.labelledBy ? undefined : props.label}
        aria-labelledby={props.labelledBy}
        aria-describedby={props.describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {props.children}
      </div>
    </div>,
    document.body,
  );
}
