import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderEntry } from "../bridge";
import { FRAME_WAIT_MS } from "../lib/useSteps";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { host } from "../test/fixtures";
import { mount, unmountAll } from "../test/render";
import { HostOverview } from "./HostOverview";

const FOLDERS: FolderEntry[] = [
  { id: "f-web", name: "web", parentId: null },
  { id: "f-db", name: "db", parentId: null },
];
const HOSTS = Array.from({ length: 120 }, (_, i) =>
  host({ id: `h-${i}`, label: `host-${i}`, host: `10.0.0.${i}`, folderId: FOLDERS[i % 2].id, group: FOLDERS[i % 2].name }),
);

/** Properties whose reading makes the page lay itself out at once when anything changed since. */
const LAYOUT_READS = ["offsetTop", "offsetLeft", "offsetHeight", "offsetWidth", "clientHeight", "clientWidth", "scrollTop"] as const;

/** Counts layout reads of elements from now on. */
function countLayoutReads() {
  const reads: string[] = [];
  for (const name of LAYOUT_READS) {
    const descriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name) ?? Object.getOwnPropertyDescriptor(Element.prototype, name);
    if (!descriptor?.get) continue;
    const get = descriptor.get;
    vi.spyOn(HTMLElement.prototype, name, "get").mockImplementation(function (this: HTMLElement) {
      reads.push(name);
      return get.call(this) as number;
    });
  }
  const rect = Element.prototype.getBoundingClientRect;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    reads.push("getBoundingClientRect");
    return rect.call(this);
  });
  return reads;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  localStorage.clear();
  useLocaleThemeStore.getState().setLocale("en");
  useHostLibrary.setState({ hosts: HOSTS, folders: FOLDERS, loading: false, searchQuery: "", selectedProtocolFilter: "all" });
});

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

describe("the host overview following the search", () => {
  it("draws each answer to a key without reading the page's layout", () => {
    const view = mount(
      <HostOverview onAddHost={() => {}} onImportHosts={() => {}} onOpenGuide={() => {}} onOpenWorkspaces={() => {}} onConnectHost={() => {}} onEditHost={() => {}} />,
    );
    const labels = () => [...view.container.querySelectorAll<HTMLElement>('[data-testid="overview-host"]')].map((item) => item.dataset.hostLabel);
    expect(labels()).toContain("host-119");

    const reads = countLayoutReads();
    for (const query of ["host-1", "host-11", "host-111"]) {
      act(() => useHostLibrary.getState().setSearchQuery(query));
      act(() => vi.advanceTimersByTime(FRAME_WAIT_MS));
      act(() => vi.runOnlyPendingTimers());
    }
    expect(labels()).toEqual(["host-111"]);
    expect(view.get("overview-count").textContent).toContain("1");
    expect(reads).toEqual([]);
  });
});
