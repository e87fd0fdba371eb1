import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderEntry } from "../bridge";
import { FRAME_WAIT_MS } from "../lib/useSteps";
import { useHostLibrary } from "../stores/hostLibrary";
import { SEARCH_PAUSE_MS } from "../stores/useListFilter";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { host } from "../test/fixtures";
import { click, mount, unmountAll } from "../test/render";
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
  // A page that draws no frames: the lists go on after the longest wait for one.
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.stubGlobal("cancelAnimationFrame", () => {});
  localStorage.clear();
  useLocaleThemeStore.getState().setLocale("en");
  useHostLibrary.setState({ hosts: HOSTS, folders: FOLDERS, loading: false, searchQuery: "", selectedProtocolFilter: "all" });
});

afterEach(() => {
  unmountAll();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function showOverview() {
  const view = mount(
    <HostOverview onAddHost={() => {}} onImportHosts={() => {}} onOpenGuide={() => {}} onOpenWorkspaces={() => {}} onConnectHost={() => {}} onEditHost={() => {}} />,
  );
  const labels = () => [...view.container.querySelectorAll<HTMLElement>('[data-testid="overview-host"]')].map((item) => item.dataset.hostLabel);
  return { view, labels };
}

const type = (query: string) => act(() => useHostLibrary.getState().setSearchQuery(query));
const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe("the host overview following the search", () => {
  it("draws each answer to a key without reading the page's layout", () => {
    const { view, labels } = showOverview();
    expect(labels()).toContain("host-119");

    const reads = countLayoutReads();
    for (const query of ["host-1", "host-11", "host-111"]) {
      type(query);
      wait(SEARCH_PAUSE_MS + FRAME_WAIT_MS);
      act(() => vi.runOnlyPendingTimers());
    }
    expect(labels()).toEqual(["host-111"]);
    expect(view.get("overview-count").textContent).toContain("1");
    expect(reads).toEqual([]);
  });

  it("follows the search once typing pauses, with the newest query, and a protocol filter at once", () => {
    const { view, labels } = showOverview();
    const everyHost = labels();
    const count = view.get("overview-count").textContent;
    expect(everyHost).toContain("host-0");

    // Keys faster than the pause: the overview keeps its answer, however long they go on, and
    // whatever else redraws it meanwhile (here a change of view).
    for (const query of ["h", "ho", "hos", "host", "host-", "host-1", "host-11"]) {
      type(query);
      if (query === "host-") click(view.get("overview-view-cards"));
      wait(SEARCH_PAUSE_MS - 10);
    }
    expect(view.get("overview-hosts").dataset.view).toBe("cards");
    expect(labels()).toEqual(everyHost);
    expect(view.get("overview-count").textContent).toBe(count);

    // Then the answer to the last key, once.
    wait(SEARCH_PAUSE_MS);
    wait(FRAME_WAIT_MS);
    act(() => vi.runOnlyPendingTimers());
    expect(labels().sort()).toEqual(["host-11", "host-110", "host-111", "host-112", "host-113", "host-114", "host-115", "host-116", "host-117", "host-118", "host-119"]);

    // The protocol filter does not wait for a pause.
    act(() => useHostLibrary.getState().setProtocolFilter("ftp"));
    wait(FRAME_WAIT_MS);
    expect(view.byTestId("overview-no-matches")).not.toBeNull();
    expect(labels()).toEqual([]);
  });
});
