import { describe, expect, it, vi } from "vitest";
import { WebglRenderer, type WebglAddonLike } from "./webglRenderer";

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
};

function fakeModule(options: { throwOnCreate?: boolean } = {}) {
  const created: (WebglAddonLike & { loseContext(): void; dispose: ReturnType<typeof vi.fn> })[] = [];
  class FakeWebglAddon {
    private lost: (() => void) | null = null;
    dispose = vi.fn();
    clearTextureAtlas = vi.fn();
    constructor() {
      if (options.throwOnCreate) throw new Error("WebGL2 not supported");
      created.push(this as never);
    }
    onContextLoss(listener: () => void) {
      this.lost = listener;
      return { dispose: () => {} };
    }
    loseContext() {
      this.lost?.();
    }
  }
  return { load: vi.fn(async () => ({ WebglAddon: FakeWebglAddon })), created };
}

describe("WebglRenderer", () => {
  it("attaches the renderer once, and only while it is wanted", async () => {
    const module = fakeModule();
    const terminal = { loadAddon: vi.fn() };
    let wanted = true;
    const renderer = new WebglRenderer(terminal, () => wanted, module.load);
    renderer.ensure();
    renderer.ensure();
    await flush();
    expect(module.load).toHaveBeenCalledTimes(1);
    expect(terminal.loadAddon).toHaveBeenCalledTimes(1);
    expect(renderer.attached).toBe(true);

    wanted = false;
    renderer.detach();
    renderer.ensure();
    await flush();
    expect(module.load).toHaveBeenCalledTimes(1);
  });

  it("falls back to the DOM renderer when the WebGL context is lost", async () => {
    const module = fakeModule();
    const renderer = new WebglRenderer({ loadAddon: vi.fn() }, () => true, module.load);
    renderer.ensure();
    await flush();
    module.created[0]!.loseContext();
    expect(module.created[0]!.dispose).toHaveBeenCalled();
    expect(renderer.attached).toBe(false);
  });

  it.each([
    ["the chunk fails to load", () => ({ load: vi.fn(async () => Promise.reject(new Error("offline"))) }), () => {}],
    ["WebGL is unavailable", () => fakeModule({ throwOnCreate: true }), () => {}],
    [
      "attaching throws",
      () => fakeModule(),
      (terminal: { loadAddon: ReturnType<typeof vi.fn> }) =>
        terminal.loadAddon.mockImplementation(() => {
          throw new Error("no context");
        }),
    ],
  ])("keeps the terminal on the DOM renderer when %s", async (_name, makeModule, prepare) => {
    const module = makeModule();
    const terminal = { loadAddon: vi.fn() };
    prepare(terminal);
    const renderer = new WebglRenderer(terminal, () => true, module.load);
    renderer.ensure();
    await flush();
    expect(renderer.attached).toBe(false);
  });

  it("does not attach to a terminal that went away or got a wallpaper while the chunk loaded", async () => {
    const module = fakeModule();
    const terminal = { loadAddon: vi.fn() };
    const gone = new WebglRenderer(terminal, () => true, module.load);
    gone.ensure();
    gone.dispose();
    let wanted = true;
    const covered = new WebglRenderer(terminal, () => wanted, module.load);
    covered.ensure();
    wanted = false;
    await flush();
    expect(terminal.loadAddon).not.toHaveBeenCalled();
  });

  it.each(["dispose", "detach"] as const)("gives the renderer's GL context back at once on %s, after the addon is gone", async (how) => {
    const module = fakeModule();
    const events: string[] = [];
    const element = document.createElement("div");
    // A canvas of the terminal's own (not the renderer's) stays untouched.
    const own = element.appendChild(document.createElement("canvas"));
    const context = (name: string) => ({ getExtension: () => ({ loseContext: () => events.push(`lost ${name}`) }) });
    own.getContext = (() => context("own")) as never;
    const terminal = {
      element,
      loadAddon: vi.fn(() => {
        const canvas = element.appendChild(document.createElement("canvas"));
        canvas.getContext = (() => context("renderer")) as never;
      }),
    };
    const renderer = new WebglRenderer(terminal, () => true, module.load);
    renderer.ensure();
    await flush();
    module.created[0]!.dispose.mockImplementation(() => events.push("disposed"));
    renderer[how]();
    renderer.dispose();
    expect(events).toEqual(["disposed", "lost renderer"]);
  });
});
