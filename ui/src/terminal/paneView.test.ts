import { afterEach, describe, expect, it } from "vitest";
import { dictionary } from "../i18n/dictionary";
import type { PaneLeaf } from "../models/paneTree";
import type { PaneConnectionView } from "./paneConnection";
import { fitResize, KEEP_FOCUS_ATTRIBUTE, mayFocusTerminal, showsReconnectButton, showsRouteButton, statusLine } from "./paneView";

const t = dictionary.en;
const pane: PaneLeaf = { kind: "leaf", paneId: "p", sessionId: null, title: "web", subtitle: "deploy@web", protocol: "ssh" };
const route = (total: number) => ({ stage: "authentication", host: "web", port: 22, hop: total, total });

function view(overrides: Partial<PaneConnectionView>): PaneConnectionView {
  return { state: "connected", statusText: "", sessionId: null, route: [], challenge: null, countdown: null, ...overrides };
}

describe("statusLine", () => {
  it.each([
    ["connecting with route", view({ state: "connecting", route: [route(2)] }), "ssh", pane, "Hop 2 of 2 · Authenticating"],
    ["connecting without route", view({ state: "connecting", statusText: "Connecting..." }), "ssh", pane, "Connecting..."],
    ["failed", view({ state: "error", statusText: "refused", route: [route(1)] }), "ssh", pane, "refused"],
    ["connected ssh", view({ statusText: "deploy@web" }), "ssh", pane, "deploy@web"],
    ["connected ssh without subtitle", view({}), "ssh", { ...pane, subtitle: undefined }, ""],
    ["connected ssh, subtitle same as title", view({}), "ssh", { ...pane, subtitle: "web" }, ""],
    ["connected local shows the shell", view({ statusText: "/bin/zsh" }), "local", { ...pane, title: "Local Shell" }, "/bin/zsh"],
    ["connected local, same as title", view({ statusText: "Local Shell" }), "local", { ...pane, title: "Local Shell" }, ""],
  ] as const)("%s", (_name, current, kind, leaf, expected) => {
    expect(statusLine(t, current, kind, leaf)).toBe(expected);
  });
});

describe("header buttons", () => {
  it.each([
    [view({ route: [route(1)] }), pane, false],
    [view({ route: [route(2)] }), pane, true],
    [view({ state: "error", route: [route(1)] }), pane, true],
    [view({ state: "error" }), pane, false],
    [view({ route: [route(2)] }), { ...pane, protocol: "local" as const }, false],
  ])("shows the route button for %j", (current, leaf, expected) => {
    expect(showsRouteButton(current, leaf)).toBe(expected);
  });

  it.each([
    [view({ state: "closed" }), "ssh", true],
    [view({ state: "error" }), "local", true],
    [view({ state: "connected" }), "ssh", false],
    [view({ state: "connecting" }), "ssh", false],
    [view({ state: "error" }), "tmux", false],
    [view({ state: "error", countdown: 3 }), "ssh", false],
    [view({ state: "error", challenge: { status: "unknown", hostPort: "h:22", algorithm: "a", fingerprint: "f" } }), "ssh", false],
  ] as const)("shows Reconnect for %j of a %s pane: %s", (current, kind, expected) => {
    expect(showsReconnectButton(current, kind)).toBe(expected);
  });
});

describe("fitResize", () => {
  const current = { cols: 80, rows: 24 };
  it.each([
    [{ width: 20, height: 500 }, { cols: 100, rows: 30 }, null],
    [{ width: 500, height: 20 }, { cols: 100, rows: 30 }, null],
    [{ width: 21, height: 21 }, { cols: 2, rows: 1 }, { cols: 2, rows: 1 }],
    [{ width: 500, height: 500 }, { cols: 1, rows: 30 }, null],
    [{ width: 500, height: 500 }, { cols: 100, rows: 0 }, null],
    [{ width: 500, height: 500 }, { cols: Number.NaN, rows: 30 }, null],
    [{ width: 500, height: 500 }, undefined, null],
    [{ width: 500, height: 500 }, { cols: 80, rows: 24 }, null],
    [{ width: 500, height: 500 }, { cols: 100, rows: 30 }, { cols: 100, rows: 30 }],
  ])("fits a container of %j with proposal %j to %j", (container, proposal, expected) => {
    expect(fitResize(container, proposal, current)).toEqual(expected);
  });
});

describe("mayFocusTerminal", () => {
  afterEach(() => {
    document.body.replaceChildren();
  });

  it("refuses while a modal dialog is open or focus is on the pane's log or route controls", () => {
    const pane = document.createElement("div");
    const button = document.createElement("button");
    button.setAttribute(KEEP_FOCUS_ATTRIBUTE, "");
    const other = document.createElement("button");
    pane.append(button, other);
    document.body.append(pane);

    other.focus();
    expect(mayFocusTerminal(document, pane)).toBe(true);
    button.focus();
    expect(mayFocusTerminal(document, pane)).toBe(false);
    other.focus();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    document.body.append(dialog);
    expect(mayFocusTerminal(document, pane)).toBe(false);
  });
});
