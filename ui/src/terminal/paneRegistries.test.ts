import { describe, expect, it, vi } from "vitest";
import { createRegistry, openPaneLogs, registerPaneLogOpener } from "./paneRegistries";

describe("pane registries", () => {
  it("never lets an older registration's removal take out a newer one", () => {
    const registry = createRegistry<() => string>();
    const older = () => "older";
    const newer = () => "newer";
    const removeOlder = registry.register("p1", older);
    const removeNewer = registry.register("p1", newer);
    removeOlder();
    expect(registry.get("p1")).toBe(newer);
    removeNewer();
    expect(registry.get("p1")).toBeUndefined();
  });

  it("opens a pane's logs by tab and pane", () => {
    const opener = vi.fn();
    const remove = registerPaneLogOpener("t1", "p1", opener);
    expect(openPaneLogs("t1", "p1")).toBe(true);
    expect(openPaneLogs("t2", "p1")).toBe(false);
    remove();
    expect(openPaneLogs("t1", "p1")).toBe(false);
    expect(opener).toHaveBeenCalledTimes(1);
  });
});
