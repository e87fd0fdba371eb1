import { describe, expect, it } from "vitest";
import { makeSplit, type PaneLeaf, type PaneNode } from "../models/paneTree";
import { broadcastTargets, broadcastTargetSessions, type BroadcastScope, type Tab } from "../models/tabModel";
import { sendToTargets } from "./ComposeBar";

const leaf = (paneId: string, sessionId: string | null, protocol: "local" | "ssh" = "ssh"): PaneLeaf => ({
  kind: "leaf",
  paneId,
  sessionId,
  title: paneId,
  protocol,
});

function tab(id: string, tree: PaneNode | undefined): Tab {
  return { id, title: id, kind: "ssh", colorTag: "", viewMode: "terminal", splitTree: tree, fileConnStatus: "idle" };
}

// Tab A: a split of a1 (s1) and a2 (no session yet); tab B: b1 sharing s1 and b2 (s3); tab C: files only.
const tabs = [
  tab("A", makeSplit(leaf("a1", "s1"), leaf("a2", null), "horizontal", 0.5)),
  tab("B", makeSplit(leaf("b1", "s1"), leaf("b2", "s3", "local"), "vertical", 0.5)),
  tab("C", undefined),
];

describe("broadcast targets per scope", () => {
  it.each<[string, BroadcastScope, string[] | null, string[], string[]]>([
    ["every pane of every tab", "all-tabs", null, ["a1", "a2", "b1", "b2"], ["s1", "s3"]],
    ["the active tab's panes", "current-tab", null, ["b1", "b2"], ["s1", "s3"]],
    ["custom with no selection yet", "custom", null, [], []],
    ["custom in store order", "custom", ["b2", "a2"], ["a2", "b2"], ["s3"]],
    ["custom with an empty selection", "custom", [], [], []],
    ["custom naming a closed pane", "custom", ["gone", "a1"], ["a1"], ["s1"]],
  ])("%s", (_case, broadcastScope, broadcastSelectedPaneIds, panes, sessions) => {
    const targets = broadcastTargets({ tabs, activeTabId: "B", broadcastScope, broadcastSelectedPaneIds });
    expect(targets.map((pane) => pane.paneId)).toEqual(panes);
    expect(broadcastTargetSessions(targets)).toEqual(sessions);
  });
});

describe("compose bar sends", () => {
  const texts = {
    dispatchPartial: (count: number, total: number) => `Sent to ${count} of ${total} terminal sessions.`,
    dispatchFailed: (error: string) => `Could not send terminal input (${error}).`,
  };

  it("reports a partial send, a failure and nothing to send", async () => {
    const sent: [readonly string[], string][] = [];
    const api = (reached: number | Error) => ({
      broadcastWriteSessions: async (ids: readonly string[], bytes: Uint8Array) => {
        sent.push([ids, new TextDecoder().decode(bytes)]);
        if (reached instanceof Error) throw reached;
        return reached;
      },
    });
    await expect(sendToTargets(api(3), ["a", "b", "c"], "ls\r", texts)).resolves.toEqual({ reached: 3, status: null });
    await expect(sendToTargets(api(2), ["a", "b", "c"], "ls\r", texts)).resolves.toEqual({
      reached: 2,
      status: "Sent to 2 of 3 terminal sessions.",
    });
    await expect(sendToTargets(api(new Error("bridge gone")), ["a"], "\u0003", texts)).resolves.toEqual({
      reached: 0,
      status: "Could not send terminal input (bridge gone).",
    });
    await expect(sendToTargets(api(1), [], "x", texts)).resolves.toEqual({ reached: 0, status: null });
    expect(sent).toEqual([
      [["a", "b", "c"], "ls\r"],
      [["a", "b", "c"], "ls\r"],
      [["a"], "\u0003"],
    ]);
  });
});
