import { describe, expect, it } from "vitest";
import { deferred } from "../test/render";
import { PaneWriteQueue, targetKey, type WriteTarget } from "./writeQueue";

interface Request {
  kind: "write" | "broadcast";
  ids: readonly string[];
  text: string;
  done: ReturnType<typeof deferred<void>>;
}

function harness(live: Set<string> = new Set(["s1", "s2"])) {
  const requests: Request[] = [];
  const decoder = new TextDecoder();
  const start = (kind: Request["kind"], ids: readonly string[], bytes: Uint8Array) => {
    const done = deferred<void>();
    requests.push({ kind, ids, text: decoder.decode(bytes), done });
    return done.promise;
  };
  const queue = new PaneWriteQueue(
    {
      write: (sessionId, bytes) => start("write", [sessionId], bytes),
      broadcast: (ids, bytes) => start("broadcast", ids, bytes),
    },
    (sessionId) => live.has(sessionId),
  );
  const encoder = new TextEncoder();
  const write = (target: WriteTarget, text: string) => queue.write(target, encoder.encode(text));
  return { queue, requests, write, live };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const S1: WriteTarget = { sessionId: "s1" };
const BROADCAST: WriteTarget = { sessionId: "s1", broadcastIds: ["s1", "s2"] };

describe("PaneWriteQueue", () => {
  it("keeps one request in flight and sends what was typed meanwhile as one request", async () => {
    const h = harness();
    const results = [h.write(S1, "l"), h.write(S1, "s"), h.write(S1, " -"), h.write(S1, "la\r")];
    await settle();
    expect(h.requests.map((r) => r.text)).toEqual(["l"]);

    h.requests[0]!.done.resolve();
    await settle();
    expect(h.requests.map((r) => [r.kind, r.ids, r.text])).toEqual([
      ["write", ["s1"], "l"],
      ["write", ["s1"], "s -la\r"],
    ]);
    h.requests[1]!.done.resolve();
    expect(await Promise.all(results)).toEqual([true, true, true, true]);
    expect(h.queue.busy).toBe(false);
  });

  it("sends a chunk for another target after the collected chunks, keeping the typed order", async () => {
    const h = harness();
    h.write(S1, "a");
    h.write(S1, "b");
    h.write(BROADCAST, "c");
    h.write(BROADCAST, "d");
    h.write(S1, "e");
    await settle();
    for (let i = 0; i < 4; i += 1) {
      expect(h.requests.filter((r) => r.done)).toHaveLength(i + 1);
      h.requests[i]!.done.resolve();
      await settle();
    }
    expect(h.requests.map((r) => [r.kind, r.text])).toEqual([
      ["write", "a"],
      ["write", "b"],
      ["broadcast", "cd"],
      ["write", "e"],
    ]);
    expect(h.requests[2]!.ids).toEqual(["s1", "s2"]);
  });

  it("drops a batch whose session is no longer the pane's when its turn comes", async () => {
    const h = harness();
    const first = h.write(S1, "a");
    const second = h.write(S1, "b");
    await settle();
    h.live.delete("s1");
    h.requests[0]!.done.resolve();
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(h.requests).toHaveLength(1);
  });

  it("fails every chunk of a failed request and goes on with the next batch", async () => {
    const h = harness();
    h.write(S1, "a");
    const failing = [h.write(S1, "b"), h.write(S1, "c")];
    const after = h.write(BROADCAST, "d");
    await settle();
    h.requests[0]!.done.resolve();
    await settle();
    h.requests[1]!.done.reject("Failed to write to session");
    await expect(failing[0]).rejects.toBe("Failed to write to session");
    await expect(failing[1]).rejects.toBe("Failed to write to session");
    await settle();
    h.requests[2]!.done.resolve();
    expect(await after).toBe(true);
  });

  it("distinguishes targets by session and by broadcast list", () => {
    expect(targetKey({ sessionId: "s1" })).not.toBe(targetKey({ sessionId: "s2" }));
    expect(targetKey({ sessionId: "s1" })).not.toBe(targetKey({ sessionId: "s1", broadcastIds: ["s1"] }));
    expect(targetKey({ sessionId: "s1", broadcastIds: ["s1", "s2"] })).not.toBe(
      targetKey({ sessionId: "s1", broadcastIds: ["s1", "s3"] }),
    );
    expect(targetKey({ sessionId: "s1", broadcastIds: ["s1", "s2"] })).toBe(targetKey({ sessionId: "s1", broadcastIds: ["s1", "s2"] }));
  });
});
