// The page side of the shell's native bridge: the script message handler that carries calls to
// the backend, and the object through which the shell hands channel records and events back.

/** The script message handler registered by the shell; replies with `{"ok":…}` or `{"err":…}` JSON text. */
export interface NativeMessageHandler {
  postMessage(body: string): Promise<unknown>;
}

/**
 * What the shell calls to deliver a batch of channel records and events (a JSON array as text).
 * A returned promise asks the shell to send nothing more until it settles.
 */
export interface TarnwickIpc {
  deliver(batch: unknown): Promise<void> | undefined;
  /**
   * Whether the page, while behind with a flood, still takes light batches (records of channels
   * with little queued); the shell asks for them only then. Missing means yes.
   */
  takesLight?(): boolean;
}

declare global {
  interface Window {
    webkit?: {
      messageHandlers?: Record<string, NativeMessageHandler | undefined>;
    };
    __TARNWICK_IPC__?: TarnwickIpc;
  }
}

/** Name of the script message handler the shell registers for the page. */
export const MESSAGE_HANDLER_NAME = "tarnwick";

/** Name of the global object the shell calls to deliver channel records and events. */
export const IPC_GLOBAL_NAME = "__TARNWICK_IPC__";

export function nativeHandler(): NativeMessageHandler | null {
  if (typeof window === "undefined") return null;
  const handler = window.webkit?.messageHandlers?.[MESSAGE_HANDLER_NAME];
  return handler && typeof handler.postMessage === "function" ? handler : null;
}

/** True when the page runs inside the shell, that is when backend calls can reach anything. */
export function inShell(): boolean {
  return nativeHandler() !== null;
}
