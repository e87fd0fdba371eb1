import { describe, expect, it, vi } from "vitest";
import type { SshPreferences } from "../bridge/types";
import { SshPreferencesFlight, type SshPreferencesState } from "./sshPreferencesFlight";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const base: SshPreferences = { keepaliveSeconds: 15, connectTimeoutSeconds: 15 };

describe("SshPreferencesFlight", () => {
  it("ignores a choice while a save is in flight and keeps confirmed values after a failure", async () => {
    const save = deferred<SshPreferences>();
    const api = {
      getSshPreferences: vi.fn().mockResolvedValue(base),
      saveSshPreferences: vi.fn().mockReturnValueOnce(save.promise).mockRejectedValueOnce("disk full"),
    };
    const states: SshPreferencesState[] = [];
    const flight = new SshPreferencesFlight(api, (s) => states.push(s));
    await flight.load();
    expect(flight.current.preferences).toEqual(base);

    const first = flight.choose("keepaliveSeconds", 30);
    expect(flight.current.busy).toBe(true);
    await flight.choose("connectTimeoutSeconds", 60); // ignored: one flight at a time
    await flight.load(); // ignored as well
    expect(api.saveSshPreferences).toHaveBeenCalledTimes(1);
    expect(api.getSshPreferences).toHaveBeenCalledTimes(1);
    save.resolve({ keepaliveSeconds: 30, connectTimeoutSeconds: 15 });
    await first;
    expect(flight.current).toEqual({ preferences: { keepaliveSeconds: 30, connectTimeoutSeconds: 15 }, busy: false, error: null });

    await flight.choose("connectTimeoutSeconds", 10);
    expect(api.saveSshPreferences).toHaveBeenLastCalledWith({ keepaliveSeconds: 30, connectTimeoutSeconds: 10 });
    expect(flight.current).toEqual({ preferences: { keepaliveSeconds: 30, connectTimeoutSeconds: 15 }, busy: false, error: "save" });
  });

  it("reports a load failure, can retry, and drops results after close", async () => {
    const later = deferred<SshPreferences>();
    const api = {
      getSshPreferences: vi.fn().mockRejectedValueOnce("no store").mockReturnValueOnce(later.promise),
      saveSshPreferences: vi.fn(),
    };
    const publish = vi.fn();
    const flight = new SshPreferencesFlight(api, publish);
    await flight.load();
    expect(flight.current.error).toBe("load");
    await flight.choose("keepaliveSeconds", 10); // nothing loaded: nothing to save
    expect(api.saveSshPreferences).not.toHaveBeenCalled();
    const retry = flight.load();
    flight.close();
    const calls = publish.mock.calls.length;
    later.resolve(base);
    await retry;
    expect(publish.mock.calls.length).toBe(calls);
  });
});
