// Rendering React trees in tests the way the page does, with every update wrapped in act().

import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean | undefined;
}

export interface Mounted {
  container: HTMLDivElement;
  rerender(ui: ReactNode): void;
  unmount(): void;
  /** The element with this data-testid, or null. */
  byTestId<T extends HTMLElement = HTMLElement>(id: string): T | null;
  /** Like byTestId, but fails the test when the element is missing. */
  get<T extends HTMLElement = HTMLElement>(id: string): T;
}

const mounted = new Set<Mounted>();

function query<T extends HTMLElement>(id: string): T | null {
  // Dialogs and menus may be portalled to the body, so look in the whole document.
  return document.querySelector<T>(`[data-testid="${id}"]`);
}

export function mount(ui: ReactNode): Mounted {
  globalThis.IS_REACT_ACT_ENVIRONMENT = true;
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root: Root = createRoot(container);
  act(() => root.render(ui));
  const handle: Mounted = {
    container,
    rerender(next) {
      act(() => root.render(next));
    },
    unmount() {
      if (!mounted.has(handle)) return;
      mounted.delete(handle);
      act(() => root.unmount());
      container.remove();
    },
    byTestId: query,
    get<T extends HTMLElement>(id: string): T {
      const element = query<T>(id);
      if (!element) throw new Error(`No element with data-testid="${id}"`);
      return element;
    },
  };
  mounted.add(handle);
  return handle;
}

/** Unmounts everything mounted by the current test. */
export function unmountAll(): void {
  for (const handle of [...mounted]) handle.unmount();
}

/** Lets pending promises and the updates they cause run. */
export async function flush(rounds = 5): Promise<void> {
  await act(async () => {
    for (let i = 0; i < rounds; i += 1) await Promise.resolve();
  });
}

export function click(element: Element): void {
  act(() => {
    (element as HTMLElement).click();
  });
}

export function keyDown(target: Element | Window, key: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

export function pointerDown(target: Element, init: PointerEventInit = {}): void {
  act(() => {
    target.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, button: 0, ...init }));
  });
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Sets an input's value the way typing does, so React's change handler hears it. */
export function typeValue(input: HTMLInputElement, value: string): void {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
