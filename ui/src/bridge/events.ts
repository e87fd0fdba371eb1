// Named events pushed by the shell to this window (launch links, keyboard-interactive prompts,
// window notifications). Subscriptions live in the page; the shell sends every event addressed to
// this window and the page hands it to whoever listens.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

/** A launch link was queued for the interface to pick up with `take_desktop_launches`. */
export const DESKTOP_LAUNCH_EVENT = "tarnwick://desktop-launch";
/** A keyboard-interactive round needs answers from the user. */
export const SSH_AUTH_PROMPT_EVENT = "ssh-auth-prompt";
/** A pending keyboard-interactive prompt is gone and its dialog should close. */
export const SSH_AUTH_DISMISS_EVENT = "ssh-auth-dismiss";

interface Registration {
  handler: EventHandler<unknown>;
}

const listeners = new Map<string, Set<Registration>>();

/**
 * Subscribes to a named event; resolves to a function that ends this one subscription.
 * Registering the same handler twice gives two independent subscriptions.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const registration: Registration = { handler: handler as EventHandler<unknown> };
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(registration);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(registration);
    if (current.size === 0) listeners.delete(event);
  };
}

/** Hands one event to every current listener of its name. */
export function dispatchEvent(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  // A handler may unlisten itself or others while we go; work on the subscriptions of this moment.
  for (const registration of [...set]) {
    if (!set.has(registration)) continue;
    try {
      registration.handler({ event, payload });
    } catch (error) {
      console.error(`Listener for "${event}" failed`, error);
    }
  }
}
