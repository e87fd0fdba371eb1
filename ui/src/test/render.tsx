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

/**
 * The components (by name) whose render ran in the last commit of the tree mounted in `container`,
 * read from React's own record of the commit: a subtree React kept as it was is not entered, and
 * a component it entered but did not call (a memo whose props are the same) has not rendered.
 */
export function renderedInLastCommit(container: HTMLElement): string[] {
  const key = Object.keys(container).find((name) => name.startsWith("__reactContainer$"));
  if (key === undefined) throw new Error("no React root in this container");
  const root = (container as unknown as Record<string, { stateNode: { current: Fiber } }>)[key].stateNode;
  const names: string[] = [];
  const walk = (fiber: Fiber) => {
    if (fiber.alternate !== null && fiber.alternate.child === fiber.child) return;
    for (let child = fiber.child; child !== null; child = child.sibling) {
      if (COMPONENT_TAGS.has(child.tag) && (child.flags & PERFORMED_WORK) !== 0) names.push(componentName(child.type));
      walk(child);
    }
  };
  walk(root.current);
  return names;
}

interface Fiber {
  tag: number;
  type: unknown;
  flags: number;
  child: Fiber | null;
  sibling: Fiber | null;
  alternate: Fiber | null;
}

/** Function, class, forwardRef and memo components. */
const COMPONENT_TAGS = new Set([0, 1, 11, 14, 15]);
const PERFORMED_WORK = 1;

function componentName(type: unknown): string {
  const named = type as { displayName?: string; name?: string; render?: { name?: string }; type?: unknown } | null;
  if (named === null || typeof named !== "object" && typeof named !== "function") return "?";
  return named.displayName || named.name || named.render?.name || (named.type ? componentName(named.type) : "?");
}
