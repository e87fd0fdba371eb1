import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/render";
import { gateStateFromStatus, StartupCheck, type StartupCheckView } from "./startupCheck";

async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

describe("gateStateFromStatus", () => {
  it.each<[string, unknown, unknown]>([
    ["ready", { status: "ready" }, { kind: "ready" }],
    [
      "vault key with a directory",
      { status: "recovery", reason: "vaultKey", dataDirectory: "/home/ada/.local/share/tarnwick" },
      { kind: "recovery", reason: "vaultKey", dataDirectory: "/home/ada/.local/share/tarnwick" },
    ],
    ["data directory without a directory", { status: "recovery", reason: "dataDirectory" }, { kind: "recovery", reason: "dataDirectory" }],
    ["storage with a null directory", { status: "recovery", reason: "storage", dataDirectory: null }, { kind: "recovery", reason: "storage" }],
    ["an unknown reason", { status: "recovery", reason: "disk" }, { kind: "recovery", reason: "unavailable" }],
    ["an unknown status", { status: "starting" }, { kind: "recovery", reason: "unavailable" }],
    ["null", null, { kind: "recovery", reason: "unavailable" }],
    ["a text", "ready", { kind: "recovery", reason: "unavailable" }],
  ])("%s", (_, status, expected) => {
    expect(gateStateFromStatus(status)).toEqual(expected);
  });
});

function harness() {
  const view: StartupCheckView = { state: { kind: "loading" }, retrying: false };
  const calls: { command: string; answer: ReturnType<typeof deferred<unknown>> }[] = [];
  const check = new StartupCheck(
    (update) => Object.assign(view, update),
    (command) => {
      const answer = deferred<unknown>();
      calls.push({ command, answer });
      return answer.promise;
    },
  );
  return { view, calls, check };
}

describe("StartupCheck", () => {
  it("asks for the status, and retries with retry_startup", async () => {
    const { view, calls, check } = harness();
    void check.check(false);
    calls[0]!.answer.resolve({ status: "recovery", reason: "storage", dataDirectory: "/d" });
    await settle();
    expect(view.state).toEqual({ kind: "recovery", reason: "storage", dataDirectory: "/d" });

    void check.check(true);
    expect(view.retrying).toBe(true);
    calls[1]!.answer.resolve({ status: "ready" });
    await settle();
    expect(calls.map((c) => c.command)).toEqual(["get_startup_status", "retry_startup"]);
    expect(view).toEqual({ state: { kind: "ready" }, retrying: false });
  });

  it("ignores a request while one is in flight", async () => {
    const { calls, check } = harness();
    void check.check(false);
    void check.check(true);
    void check.check(true);
    expect(calls).toHaveLength(1);
  });

  it("discards the answer of a superseded request, in whatever order the answers arrive", async () => {
    const { view, calls, check } = harness();
    void check.check(false);
    check.cancel();
    void check.check(false);
    // The newer answer comes first, the stale one after it.
    calls[1]!.answer.resolve({ status: "recovery", reason: "vaultKey" });
    await settle();
    calls[0]!.answer.resolve({ status: "ready" });
    await settle();
    expect(view.state).toEqual({ kind: "recovery", reason: "vaultKey" });
  });

  it("discards a stale failure too", async () => {
    const { view, calls, check } = harness();
    void check.check(false);
    check.cancel();
    void check.check(false);
    calls[1]!.answer.resolve({ status: "ready" });
    await settle();
    calls[0]!.answer.reject("Startup state unavailable");
    await settle();
    expect(view.state).toEqual({ kind: "ready" });
  });

  it("changes nothing when an answer arrives after the gate went away", async () => {
    const { view, calls, check } = harness();
    void check.check(false);
    check.cancel();
    calls[0]!.answer.resolve({ status: "ready" });
    await settle();
    expect(view.state).toEqual({ kind: "loading" });
  });

  it.each([
    "Startup recovery is only available in the main window",
    "Startup state unavailable",
    "Startup check could not be completed",
    new Error("bridge missing"),
  ])("shows a rejected check (%s) as unavailable, never staying in loading", async (error) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { view, calls, check } = harness();
    void check.check(false);
    calls[0]!.answer.reject(error);
    await settle();
    expect(view.state).toEqual({ kind: "recovery", reason: "unavailable" });
    // The next request is accepted once the failed one is over.
    void check.check(true);
    expect(calls).toHaveLength(2);
  });

  it("clears retrying when a retry fails", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { view, calls, check } = harness();
    void check.check(true);
    expect(view.retrying).toBe(true);
    calls[0]!.answer.reject("Startup check could not be completed");
    await settle();
    expect(view.retrying).toBe(false);
  });
});
