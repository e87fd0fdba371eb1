// The delivery script the shell injects into every page (kDeliveryScript in bridge_endpoint.cpp),
// run as it is against a stand-in for the shell's message handler: which requests for output it
// keeps out, and when it hands each answer to the page.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), "../../../src/webview/bridge_endpoint.cpp");
const REQUESTS_OUT = 2;

function deliveryScript(): string {
  const source = readFileSync(SOURCE, "utf8");
  const match = /kDeliveryScript = R"JS\(([\s\S]*?)\)JS";/.exec(source);
  if (!match) throw new Error("no delivery script in bridge_endpoint.cpp");
  return match[1]!.replace("@REQUESTS_OUT@", String(REQUESTS_OUT));
}

interface Request {
  light: boolean;
  received: number;
  answer(batch: string): Promise<void>;
}

/** A page running the script: its requests to the shell, and what it handed to `deliver`. */
function page() {
  const requests: Request[] = [];
  const handed: string[] = [];
  let behind: { promise: Promise<void>; resolve: () => void } | null = null;
  const doc = { defaultView: {} as object | null };
  const handler = {
    postMessage(body: string) {
      const { args } = JSON.parse(body) as { args: { received: number; light?: boolean } };
      return new Promise<string>((resolve) => {
        requests.push({
          light: args.light === true,
          received: args.received,
          answer: async (batch) => {
            requests.splice(requests.indexOf(request), 1);
            resolve(batch);
            await settle();
          },
        });
        const request = requests[requests.length - 1]!;
      });
    },
  };
  const window = {
    webkit: { messageHandlers: { tarnwick: handler } },
    __TARNWICK_IPC__: {
      deliver(batch: string) {
        handed.push(batch);
        return behind?.promise;
      },
      takesLight: () => true,
    },
  };
  new Function("window", "document", deliveryScript())(window, doc);
  return {
    requests,
    handed,
    heavy: () => requests.filter((r) => !r.light),
    light: () => requests.filter((r) => r.light),
    fallBehind() {
      let resolve!: () => void;
      const promise = new Promise<void>((done) => {
        resolve = done;
      });
      behind = { promise, resolve };
    },
    async catchUp() {
      const was = behind!;
      behind = null;
      was.resolve();
      await settle();
    },
    reload() {
      doc.defaultView = null;
    },
  };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

describe("the page's delivery script", () => {
  it("keeps one request out while idle and two while output flows, each telling what it has received", async () => {
    const p = page();
    expect(p.requests.map((r) => [r.light, r.received])).toEqual([[false, 0]]);
    await p.heavy()[0]!.answer('["a"]');
    expect(p.handed).toEqual(['["a"]']);
    expect(p.requests.map((r) => [r.light, r.received])).toEqual([
      [false, 1],
      [false, 1],
    ]);
    await p.heavy()[0]!.answer("[]");
    await p.heavy()[0]!.answer("[]");
    expect(p.heavy().length).toBe(1);
  });

  it("hands over an answer that comes while the page is behind at once, and asks for no more output until it catches up", async () => {
    const p = page();
    await p.heavy()[0]!.answer('["first"]');
    expect(p.heavy().length).toBe(REQUESTS_OUT);
    p.fallBehind();
    await p.heavy()[0]!.answer('["flood"]');
    // The request for the next batch went out before this one was handed over; behind, a light
    // request goes out too.
    expect(p.light().length).toBe(1);
    expect(p.heavy().length).toBe(REQUESTS_OUT);
    // Those heavy answers may hold a quiet pane's echo: they reach the page as they come, not after
    // the flood, and nothing more is asked.
    await p.heavy()[0]!.answer('["more flood"]');
    await p.heavy()[0]!.answer('["echo of pane B"]');
    expect(p.handed).toEqual(['["first"]', '["flood"]', '["more flood"]', '["echo of pane B"]']);
    expect(p.heavy().length).toBe(0);
    // Light answers keep coming and going one at a time.
    await p.light()[0]!.answer('["next echo"]');
    expect(p.handed[p.handed.length - 1]).toBe('["next echo"]');
    expect(p.light().length).toBe(1);
    expect(p.heavy().length).toBe(0);
    await p.catchUp();
    expect(p.heavy().length).toBe(REQUESTS_OUT);
    // Every request counts every answer received, light ones included.
    expect(p.heavy().map((r) => r.received)).toEqual([5, 5]);
    // Caught up: the light request still out is answered and not renewed.
    await p.light()[0]!.answer("[]");
    expect(p.light().length).toBe(0);
  });

  it("asks nothing more once its page was replaced", async () => {
    const p = page();
    p.reload();
    await p.heavy()[0]!.answer('["late"]');
    expect(p.requests).toEqual([]);
  });
});
