// One terminal pane's connection: it opens the pane's session (a local shell, an SSH connection or
// a tmux attach), follows the session's records, reconnects an SSH pane after a retryable drop,
// holds the host-key question of a failed connect, and writes the user's input.
//
// Every connect replaces the generation token; records and results of an older generation are
// ignored, and a session that a stale connect still produces is closed at once. At most one
// connect's results act on the pane.

import {
  Channel,
  errorText,
  parseHostKeyChallenge,
  tmuxErrorKind,
  transientConnectMessage,
  type HostKeyChallenge,
  type SessionEvent,
  type SessionState,
  type SshConnectTarget,
} from "../bridge";
import type { PaneLeaf } from "../models/paneTree";
import { commandText, keyboardTarget, type KeyboardTargetState } from "./paneInput";
import { connectErrorLine, RECONNECT_RESET, sessionEndLine, type RouteRecord } from "./terminalText";
import { PaneWriteQueue } from "./writeQueue";

export type PaneKind = "local" | "ssh" | "tmux";

export function paneKind(leaf: Pick<PaneLeaf, "protocol" | "tmuxAttachment">): PaneKind {
  if (leaf.protocol === "local") return "local";
  return leaf.tmuxAttachment ? "tmux" : "ssh";
}

/** Automatic attempts after a drop: at most three, each this long after the drop or failure. */
export const MAX_AUTO_RECONNECT_ATTEMPTS = 3;
export const AUTO_RECONNECT_DELAY_MS = 5000;
const COUNTDOWN_TICK_MS = 1000;
/** How long the terminal's size must hold before the session hears of it. */
export const RESIZE_SETTLE_MS = 60;
const DEFAULT_COLS = 80;
const DEFAULT_ROWS = 24;

export interface ConnectionApi {
  connectLocalShell(cols: number, rows: number, channel: Channel<SessionEvent>): Promise<string>;
  connectSsh(target: SshConnectTarget, cols: number, rows: number, channel: Channel<SessionEvent>): Promise<string>;
  attachTmuxSession(
    sourceSessionId: string,
    tmuxId: string,
    cols: number,
    rows: number,
    channel: Channel<SessionEvent>,
  ): Promise<string>;
  cancelSshAttempt(id: string): Promise<unknown>;
  closeSession(sessionId: string): Promise<unknown>;
  resizeSession(sessionId: string, cols: number, rows: number): Promise<unknown>;
  trustHostKey(hostPort: string, algorithm: string, fingerprint: string): Promise<unknown>;
  writeSession(sessionId: string, bytes: Uint8Array): Promise<unknown>;
  broadcastWriteSessions(sessionIds: readonly string[], bytes: Uint8Array): Promise<unknown>;
}

export interface PaneTerminal {
  write(data: string | Uint8Array): void;
  size(): { cols: number; rows: number };
  focus(): void;
  /** The terminal asked for bracketed paste and the option to ignore that is off. */
  bracketedPaste(): boolean;
}

export interface ConnectionTexts {
  connecting: string;
  sessionClosed: string;
  connectionError: string;
  tmuxUnavailable: string;
  tmuxAttachFailed: string;
  tmuxSourceClosed: string;
  tmuxTerminalClosed: string;
}

/** What the pane needs from the rest of the interface. */
export interface PaneEnvironment {
  setPaneSessionId(paneId: string, sessionId: string | null): void;
  paneExists(paneId: string): boolean;
  /** Some pane of some tab is an SSH pane holding this session. */
  tmuxSourceOpen(sourceSessionId: string): boolean;
  autoReconnect(): boolean;
  /** The pane is the active pane of the visible tab. */
  visibleAndActive(): boolean;
  broadcastState(): KeyboardTargetState;
  pauseBroadcast(): void;
  texts(): ConnectionTexts;
  /** Output of the current connect, for a running recording. */
  onOutput?(bytes: Uint8Array): void;
}

export interface Timers {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface PaneConnectionView {
  state: SessionState;
  statusText: string;
  sessionId: string | null;
  route: readonly RouteRecord[];
  challenge: HostKeyChallenge | null;
  /** Seconds left before an automatic reconnect; null when none is scheduled. */
  countdown: number | null;
}

interface HeldInput {
  bytes: Uint8Array;
  reviewedPaste: boolean;
}

interface Generation {
  k: number;
  channel: Channel<SessionEvent>;
  attemptId: string | null;
  size: { cols: number; rows: number };
  ended: boolean;
  reachedConnected: boolean;
  /**
   * Input typed before this connect's session id is known, in the order typed. The session's
   * records come by the page's delivery and the connect's answer by the command's reply, so the
   * prompt can be on screen, and typed at, before the answer names the session.
   */
  held: HeldInput[];
  heldBytes: number;
}

/** Input held for a connect in flight beyond this is refused: only a paste could reach it. */
export const MAX_HELD_INPUT_BYTES = 1 << 20;

function ignore(call: () => Promise<unknown>): void {
  try {
    void call().catch(() => {});
  } catch {
    // Nothing to undo.
  }
}

export interface PaneConnectionOptions {
  api: ConnectionApi;
  env: PaneEnvironment;
  terminal: PaneTerminal;
  leaf: () => PaneLeaf;
  timers?: Timers;
  newAttemptId?: () => string;
  onChange?: (view: PaneConnectionView) => void;
}

export class PaneConnection {
  private readonly api: ConnectionApi;
  private readonly env: PaneEnvironment;
  private readonly terminal: PaneTerminal;
  private readonly leaf: () => PaneLeaf;
  private readonly timers: Timers;
  private readonly newAttemptId: () => string;
  private readonly onChange: (view: PaneConnectionView) => void;
  private readonly queue: PaneWriteQueue;

  private generation: Generation | null = null;
  /** Input typed while a trusted host key is being stored, for the connect that follows. */
  private trustHeld: HeldInput[] | null = null;
  private liveSession: string | null = null;
  private inFlightAttempt: string | null = null;
  private countdownTimer: unknown = null;
  /** The size the live session was last told, and the pending notice of a newer one. */
  private sessionSize: { cols: number; rows: number } | null = null;
  private resizeTimer: unknown = null;
  /**
   * The resize request not yet answered. The next one waits for it: the backend runs commands
   * concurrently, so two requests in flight may reach the session in either order and leave it
   * with the older size while this side believes the newer one was heard.
   */
  private resizeInFlight: { sessionId: string; newerSize: boolean } | null = null;
  private disposed = false;
  private current: PaneConnectionView;

  constructor(options: PaneConnectionOptions) {
    this.api = options.api;
    this.env = options.env;
    this.terminal = options.terminal;
    this.leaf = options.leaf;
    this.timers = options.timers ?? realTimers;
    this.newAttemptId = options.newAttemptId ?? (() => crypto.randomUUID());
    this.onChange = options.onChange ?? (() => {});
    this.current = { state: "connecting", statusText: "", sessionId: null, route: [], challenge: null, countdown: null };
    this.queue = new PaneWriteQueue(
      {
        write: (sessionId, bytes) => this.api.writeSession(sessionId, bytes),
        broadcast: (sessionIds, bytes) => this.api.broadcastWriteSessions(sessionIds, bytes),
      },
      (sessionId) => !this.disposed && sessionId === this.liveSession,
    );
  }

  get view(): PaneConnectionView {
    return this.current;
  }

  get kind(): PaneKind {
    return paneKind(this.leaf());
  }

  /** The session the pane holds now, if any. */
  get sessionId(): string | null {
    return this.liveSession;
  }

  private update(change: Partial<PaneConnectionView>): void {
    if (this.disposed) return;
    this.current = { ...this.current, ...change };
    this.onChange(this.current);
  }

  private forgetSession(): string | null {
    const sessionId = this.liveSession;
    this.liveSession = null;
    this.sessionSize = null;
    this.resizeInFlight = null;
    this.cancelResize();
    this.env.setPaneSessionId(this.leaf().paneId, null);
    return sessionId;
  }

  /** One run of the connect procedure; `k` is the automatic-attempt number (0 when the user asked). */
  connect(k = 0): void {
    if (this.disposed) return;
    this.clearCountdown();
    if (this.generation !== null) this.dropHeld(this.generation);
    this.generation?.channel.close();
    const kind = this.kind;
    const leaf = this.leaf();
    const size = this.terminal.size();
    const gen: Generation = {
      k,
      channel: new Channel<SessionEvent>(),
      attemptId: null,
      size: { cols: size.cols || DEFAULT_COLS, rows: size.rows || DEFAULT_ROWS },
      ended: false,
      reachedConnected: false,
      held: this.trustHeld ?? [],
      heldBytes: (this.trustHeld ?? []).reduce((sum, chunk) => sum + chunk.bytes.length, 0),
    };
    this.trustHeld = null;
    gen.channel.onmessage = (record) => this.onRecord(gen, record);
    this.generation = gen;

    const previousAttempt = this.inFlightAttempt;
    if (previousAttempt !== null) ignore(() => this.api.cancelSshAttempt(previousAttempt));
    this.inFlightAttempt = null;
    if (kind === "ssh") {
      gen.attemptId = this.newAttemptId();
      this.inFlightAttempt = gen.attemptId;
    }

    if (this.liveSession !== null) {
      const old = this.forgetSession()!;
      ignore(() => this.api.closeSession(old));
    }

    this.update({ challenge: null, route: [], state: "connecting", statusText: this.env.texts().connecting, sessionId: null });

    const { cols, rows } = gen.size;
    let opened: Promise<string>;
    try {
      if (kind === "local") {
        opened = this.api.connectLocalShell(cols, rows, gen.channel);
      } else if (kind === "tmux") {
        const { sourceSessionId, tmuxId } = leaf.tmuxAttachment!;
        opened = this.env.tmuxSourceOpen(sourceSessionId)
          ? this.api.attachTmuxSession(sourceSessionId, tmuxId, cols, rows, gen.channel)
          : Promise.reject(new Error(this.env.texts().tmuxSourceClosed));
      } else {
        opened = this.api.connectSsh(
          { hostId: leaf.hostId ?? null, quickConfig: leaf.quickConfig ?? null, authAttemptId: gen.attemptId },
          cols,
          rows,
          gen.channel,
        );
      }
    } catch (error) {
      opened = Promise.reject(error);
    }

    opened
      .then(
        (sessionId) => this.onOpened(gen, sessionId),
        (error: unknown) => this.onFailed(gen, error),
      )
      .finally(() => {
        if (gen.attemptId !== null && this.inFlightAttempt === gen.attemptId) this.inFlightAttempt = null;
      });
  }

  private isCurrent(gen: Generation | null): boolean {
    return gen !== null && !this.disposed && this.generation === gen;
  }

  private onOpened(gen: Generation, sessionId: string): void {
    if (!this.isCurrent(gen) || gen.ended) {
      this.dropHeld(gen);
      ignore(() => this.api.closeSession(sessionId));
      return;
    }
    this.liveSession = sessionId;
    gen.reachedConnected = true;
    // Before anything else can queue input for the session, so what was typed first goes first.
    const held = gen.held;
    this.dropHeld(gen);
    for (const chunk of held) this.send(sessionId, chunk.bytes, chunk.reviewedPaste);
    this.env.setPaneSessionId(this.leaf().paneId, sessionId);
    this.update({ state: "connected", sessionId });
    this.sessionSize = gen.size;
    this.sendSize();
    if (gen.k === 0 && this.env.visibleAndActive()) this.terminal.focus();
  }

  private onFailed(gen: Generation, error: unknown): void {
    this.dropHeld(gen);
    if (!this.isCurrent(gen) || gen.ended) return;
    gen.ended = true;
    const challenge = parseHostKeyChallenge(error);
    if (challenge) {
      this.update({ challenge, state: "error", statusText: challenge.hostPort });
      return;
    }
    const kind = this.kind;
    const texts = this.env.texts();
    const transient = kind === "ssh" ? transientConnectMessage(error) : null;
    let text = transient ?? errorText(error);
    if (kind === "tmux") text = this.tmuxText(text);
    this.update({ state: "error", statusText: text });
    this.terminal.write(connectErrorLine(kind === "tmux" ? "" : texts.connectionError, text));
    if (transient !== null && gen.k > 0) this.schedule(gen.k + 1);
  }

  private tmuxText(text: string): string {
    const texts = this.env.texts();
    switch (tmuxErrorKind(text)) {
      case "unavailable":
        return texts.tmuxUnavailable;
      case "attachFailed":
        return texts.tmuxAttachFailed;
      default:
        return text;
    }
  }

  private onRecord(gen: Generation, record: SessionEvent): void {
    if (!this.isCurrent(gen)) return;
    if (record.type === "sshRoute") {
      const { stage, host, port, hop, total } = record;
      this.update({ route: [...this.current.route, { stage, host, port, hop, total }] });
      return;
    }
    if (gen.ended) return;
    if (record.type === "data") {
      // The bridge hands over a Uint8Array; a plain array is taken too.
      const bytes = record.bytes instanceof Uint8Array ? record.bytes : Uint8Array.from(record.bytes);
      this.terminal.write(bytes);
      this.env.onOutput?.(bytes);
      return;
    }
    switch (record.state) {
      case "connecting":
        this.update({ state: "connecting", statusText: record.message || this.env.texts().connecting });
        return;
      case "connected":
        gen.reachedConnected = true;
        this.update({ state: "connected", statusText: record.message });
        return;
      case "closed":
      case "error": {
        gen.ended = true;
        this.dropHeld(gen);
        const kind = this.kind;
        const hadSession = this.forgetSession();
        if (hadSession !== null) ignore(() => this.api.closeSession(hadSession));
        const texts = this.env.texts();
        let text: string;
        if (kind === "tmux" && record.state === "closed") text = texts.tmuxTerminalClosed;
        else {
          text = record.message || texts.sessionClosed;
          if (kind === "tmux") text = this.tmuxText(text);
        }
        this.update({ state: record.state, statusText: text, sessionId: null });
        if (kind === "ssh" && gen.reachedConnected && record.retryable === true) {
          this.terminal.write(RECONNECT_RESET);
          this.schedule(hadSession !== null ? 1 : gen.k + 1);
        }
        this.terminal.write(sessionEndLine(text));
        return;
      }
    }
  }

  /** Schedules automatic attempt number n, 5 s from now, with a countdown ticking each second. */
  private schedule(n: number): void {
    if (n > MAX_AUTO_RECONNECT_ATTEMPTS || this.kind !== "ssh") return;
    this.clearCountdown();
    const owner = this.generation;
    const deadline = this.timers.now() + AUTO_RECONNECT_DELAY_MS;
    const tick = () => {
      this.countdownTimer = null;
      if (!this.isCurrent(owner) || !this.env.autoReconnect()) {
        this.clearCountdown();
        return;
      }
      const remaining = deadline - this.timers.now();
      if (remaining > 0) {
        this.update({ countdown: Math.ceil(remaining / 1000) });
        this.countdownTimer = this.timers.setTimeout(tick, Math.min(remaining, COUNTDOWN_TICK_MS));
        return;
      }
      if (this.env.paneExists(this.leaf().paneId)) this.connect(n);
      else this.clearCountdown();
    };
    tick();
  }

  /** Stops a running countdown; no automatic attempt follows. */
  clearCountdown(): void {
    if (this.countdownTimer !== null) this.timers.clearTimeout(this.countdownTimer);
    this.countdownTimer = null;
    if (this.current.countdown !== null) this.update({ countdown: null });
  }

  /** The preference changed; turning it off removes a running countdown at once. */
  autoReconnectChanged(enabled: boolean): void {
    if (!enabled) this.clearCountdown();
  }

  /**
   * Trust the unknown host key of the held challenge, then connect again. A pinned key is never
   * replaced here. The question goes at once; what is typed while the key is being stored is held
   * for the connect that follows, and dropped if storing it fails.
   */
  async trustAndConnect(): Promise<void> {
    const challenge = this.current.challenge;
    if (!challenge || challenge.status !== "unknown" || this.disposed) return;
    const owner = this.generation;
    const held: Generation["held"] = [];
    this.trustHeld = held;
    this.update({ challenge: null, state: "connecting", statusText: this.env.texts().connecting });
    try {
      await this.api.trustHostKey(challenge.hostPort, challenge.algorithm, challenge.fingerprint);
    } catch (error) {
      if (this.trustHeld === held) this.trustHeld = null;
      if (this.generation === owner) this.update({ state: "error", statusText: errorText(error), challenge: null });
      return;
    }
    if (this.generation === owner && !this.disposed) this.connect(0);
    else if (this.trustHeld === held) this.trustHeld = null;
  }

  dismissChallenge(): void {
    this.update({ challenge: null });
  }

  /**
   * The terminal's size changed: tell a live session once the size has settled. A split, a dock or a
   * font change refits several times within a frame or two; the shell hears only the last size, so
   * full-screen programs redraw once.
   */
  resized(): void {
    if (this.liveSession === null || this.disposed) return;
    this.cancelResize();
    this.resizeTimer = this.timers.setTimeout(() => {
      this.resizeTimer = null;
      this.sendSize();
    }, RESIZE_SETTLE_MS);
  }

  private cancelResize(): void {
    if (this.resizeTimer === null) return;
    this.timers.clearTimeout(this.resizeTimer);
    this.resizeTimer = null;
  }

  /**
   * Sends the terminal's size to the live session unless the session has it already, one request
   * at a time; a size reached while a request is in flight goes out when it is answered. A refused
   * request leaves the session's size unknown, so the next size the terminal reaches is sent even
   * if it is the refused one; a refused request is not repeated by itself.
   */
  private sendSize(): void {
    const sessionId = this.liveSession;
    if (sessionId === null || this.disposed) return;
    if (this.resizeInFlight !== null) {
      this.resizeInFlight.newerSize = true;
      return;
    }
    const size = this.terminal.size();
    const known = this.sessionSize;
    if (size.cols <= 0 || size.rows <= 0) return;
    if (known && known.cols === size.cols && known.rows === size.rows) return;
    this.sessionSize = size;
    const request = { sessionId, newerSize: false };
    this.resizeInFlight = request;
    const answered = (applied: boolean) => {
      if (this.resizeInFlight !== request) return;
      this.resizeInFlight = null;
      if (this.disposed || this.liveSession !== sessionId) return;
      if (!applied) this.sessionSize = null;
      if (applied || request.newerSize) this.sendSize();
    };
    let sent: Promise<unknown>;
    try {
      sent = this.api.resizeSession(sessionId, size.cols, size.rows);
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(
      () => answered(true),
      () => answered(false),
    );
  }

  /**
   * Keystrokes and pastes from the terminal. While a connect is in flight they are held, in order,
   * and go to the session it produces; they are dropped if that connect ends without one. Without a
   * connect in flight or a live session there is nothing to type into. A failure puts the pane in
   * "error".
   */
  input(bytes: Uint8Array, reviewedPaste = false): void {
    if (this.disposed) return;
    const sessionId = this.liveSession;
    if (sessionId !== null) {
      this.send(sessionId, bytes, reviewedPaste);
      return;
    }
    if (this.trustHeld !== null) {
      const total = this.trustHeld.reduce((sum, chunk) => sum + chunk.bytes.length, 0);
      if (total + bytes.length <= MAX_HELD_INPUT_BYTES) this.trustHeld.push({ bytes, reviewedPaste });
      return;
    }
    const gen = this.generation;
    if (gen === null || gen.ended || gen.heldBytes + bytes.length > MAX_HELD_INPUT_BYTES) return;
    gen.held.push({ bytes, reviewedPaste });
    gen.heldBytes += bytes.length;
  }

  private dropHeld(gen: Generation): void {
    gen.held = [];
    gen.heldBytes = 0;
  }

  /**
   * Queues input for the live session. The keyboard's target (the pane's session or the broadcast
   * targets) is taken when the input goes into the queue; the queue keeps the order across targets.
   */
  private send(sessionId: string, bytes: Uint8Array, reviewedPaste: boolean): void {
    const target = keyboardTarget(this.env.broadcastState(), this.leaf().paneId, sessionId, reviewedPaste);
    this.queue.write(target, bytes).catch((error: unknown) => {
      if (this.liveSession === sessionId) this.update({ state: "error", statusText: errorText(error) });
    });
  }

  /**
   * The pane input handler of the registry: types (or runs) text in the given session of this pane.
   * Callers outside the pane report a rejected write themselves.
   */
  async runText(sessionId: string, text: string, run: boolean, mayPauseBroadcast: boolean): Promise<boolean> {
    if (this.disposed || !this.env.visibleAndActive()) return false;
    const state = this.env.broadcastState();
    if (state.broadcastEnabled && !run) {
      if (!mayPauseBroadcast) return false;
      this.env.pauseBroadcast();
    }
    if (this.disposed || sessionId !== this.liveSession) return false;
    const bytes = new TextEncoder().encode(commandText(text, run, this.terminal.bracketedPaste()));
    const written = await this.queue.write({ sessionId }, bytes);
    if (written && sessionId === this.liveSession && this.env.visibleAndActive()) this.terminal.focus();
    return written;
  }

  /** The pane is going away: nothing of this connection may act any more. */
  dispose(): void {
    if (this.disposed) return;
    this.clearCountdown();
    this.cancelResize();
    this.disposed = true;
    this.trustHeld = null;
    if (this.generation !== null) this.dropHeld(this.generation);
    this.generation?.channel.close();
    this.generation = null;
    const attempt = this.inFlightAttempt;
    this.inFlightAttempt = null;
    if (attempt !== null) ignore(() => this.api.cancelSshAttempt(attempt));
    const sessionId = this.liveSession;
    this.liveSession = null;
    if (sessionId !== null) ignore(() => this.api.closeSession(sessionId));
  }
}
