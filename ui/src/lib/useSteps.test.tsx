import { act, Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, unmountAll } from "../test/render";
import type { Steps } from "./steps";
import { FRAME_WAIT_MS, REST_MS, useFollowedSteps, type StepSource } from "./useSteps";

/** A field's text as a source: set() changes it without rendering anything. */
function textSource(initial: string) {
  let text = initial;
  const listeners = new Set<() => void>();
  const source: StepSource<string> = {
    read: () => text,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    same: (a, b) => a === b,
  };
  const set = (next: string) => {
    text = next;
    for (const listener of listeners) listener();
  };
  return { source, set };
}

/** Work that waits (yielding) until its input is released, so a test decides when each answer is done. */
function gatedWork(tag: string) {
  const started: string[] = [];
  const released = new Set<string>();
  function* build(input: string): Steps<string> {
    started.push(input);
    while (!released.has(input)) yield;
    return `${tag}:${input}`;
  }
  return { build, started, released };
}

/** A source followed by two lists' work, both done for the empty input. */
function twoLists() {
  const rows = gatedWork("rows");
  const hosts = gatedWork("hosts");
  rows.released.add("");
  hosts.released.add("");
  return { ...textSource(""), rows, hosts };
}

let renders: { value: string; input: string }[];

function Shown({ source, build }: { source: StepSource<string>; build: (input: string) => Steps<string> }) {
  const answer = useFollowedSteps(source, build);
  renders.push(answer);
  return <output data-testid="answer" data-input={answer.input}>{answer.value}</output>;
}

const nextTurn = () => act(() => vi.runOnlyPendingTimers());

/** The page's frames, drawn when a test says so. */
let frames: Map<number, FrameRequestCallback>;
const drawFrame = () =>
  act(() => {
    const waiting = [...frames.values()];
    frames.clear();
    for (const callback of waiting) callback(performance.now());
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  frames = new Map();
  let next = 0;
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frames.set(++next, callback);
    return next;
  });
  vi.stubGlobal("cancelAnimationFrame", (handle: number) => frames.delete(handle));
  renders = [];
});

afterEach(() => {
  unmountAll();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("work that follows a source", () => {
  it("renders nothing for a change of the source until its answer is done, then renders it once", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);
    expect(view.get("answer").textContent).toBe("rows:");
    const before = renders.length;

    act(() => set("g"));
    nextTurn();
    nextTurn();
    expect(work.started).toEqual(["", "g"]);
    expect(renders.length).toBe(before);

    work.released.add("g");
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:g");
    expect(view.get("answer").dataset.input).toBe("g");
    expect(renders.length).toBe(before + 1);
  });

  it("finishes the work under way, shows it, then works on the newest input only", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);

    act(() => set("h"));
    nextTurn();
    // Keys come while "h" is worked on: the ones in between are never worked on.
    act(() => set("ho"));
    act(() => set("hos"));
    act(() => set("host"));
    nextTurn();
    expect(work.started).toEqual(["", "h"]);

    work.released.add("h");
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:h");
    nextTurn();
    expect(work.started).toEqual(["", "h", "host"]);

    work.released.add("host");
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:host");
    nextTurn();
    expect(work.started).toEqual(["", "h", "host"]);
  });

  it("does no work for a change back to the input already shown", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);
    act(() => set("x"));
    // Keys typed and taken back while "x" is worked on: the newest input is the one shown then.
    act(() => {
      set("xy");
      set("x");
    });
    work.released.add("x");
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:x");
    nextTurn();
    nextTurn();
    expect(work.started).toEqual(["", "x"]);
  });

  it("leaves a change's own task and frame to the change, and answers every change made before that frame once", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    for (const input of ["", "g", "gate"]) work.released.add(input);
    const view = mount(<Shown source={source} build={work.build} />);
    const before = renders.length;
    act(() => set("g"));
    act(() => set("ga"));
    act(() => set("gate"));
    // Keys typed before the page draws: no work, no render.
    expect(work.started).toEqual([""]);
    expect(renders.length).toBe(before);
    drawFrame();
    expect(work.started).toEqual([""]);
    // The task after the frame works on the newest input only, and renders its answer once.
    nextTurn();
    expect(work.started).toEqual(["", "gate"]);
    expect(view.get("answer").textContent).toBe("rows:gate");
    expect(renders.length).toBe(before + 1);
    nextTurn();
    drawFrame();
    nextTurn();
    expect(work.started).toEqual(["", "gate"]);
    expect(renders.length).toBe(before + 1);
  });

  it("holds the work under way while a change made meanwhile is drawn, and goes on after that frame", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);
    act(() => set("h"));
    drawFrame();
    nextTurn();
    expect(work.started).toEqual(["", "h"]);

    // A key comes while "h" waits for its next slice: that slice does not run before the key's frame.
    work.released.add("h");
    act(() => set("ho"));
    act(() => vi.advanceTimersByTime(REST_MS * 4));
    expect(view.get("answer").textContent).toBe("rows:");
    drawFrame();
    act(() => vi.advanceTimersByTime(0));
    expect(view.get("answer").textContent).toBe("rows:h");

    // The newest key is worked on after the frame that shows the answer.
    work.released.add("ho");
    drawFrame();
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:ho");
    expect(work.started).toEqual(["", "h", "ho"]);
  });

  it("holds the work under way once, so keys faster than a hidden page's frames never stop it", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);
    act(() => set("h"));
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS));
    expect(work.started).toEqual(["", "h"]);

    // No frame comes, and a key comes every half of the longest wait for one: the work under way
    // waits that longest wait once, not once per key.
    for (const key of ["h", "ho", "hos", "host", "host-"]) work.released.add(key);
    act(() => set("ho"));
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS / 2));
    act(() => set("hos"));
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS / 2));
    expect(view.get("answer").textContent).toBe("rows:h");
    for (const key of ["host", "host-"]) {
      act(() => set(key));
      act(() => vi.advanceTimersByTime(FRAME_WAIT_MS / 2));
    }
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS * 2));
    expect(view.get("answer").textContent).toBe("rows:host-");
  });

  it("follows its source on a page that draws no frames, after the longest wait for one", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    for (const input of ["", "hidden"]) work.released.add(input);
    const view = mount(<Shown source={source} build={work.build} />);
    act(() => set("hidden"));
    act(() => vi.advanceTimersByTime(FRAME_WAIT_MS - 1));
    expect(work.started).toEqual([""]);
    act(() => vi.advanceTimersByTime(1));
    expect(view.get("answer").textContent).toBe("rows:hidden");
    // The frame that comes late starts nothing more.
    drawFrame();
    nextTurn();
    expect(work.started).toEqual(["", "hidden"]);
  });

  it("shows a change of its own inputs before the page is painted when it is done in one slice", () => {
    const { source, set } = textSource("a");
    const first = gatedWork("first");
    const second = gatedWork("second");
    for (const input of ["a", "b"]) {
      first.released.add(input);
      second.released.add(input);
    }
    const view = mount(<Shown source={source} build={first.build} />);
    view.rerender(<Shown source={source} build={second.build} />);
    expect(view.get("answer").textContent).toBe("second:a");

    act(() => set("b"));
    drawFrame();
    nextTurn();
    expect(view.get("answer").textContent).toBe("second:b");
    expect(first.started).toEqual(["a"]);
  });

  it("shows the answers of every component following one source together, in one commit", () => {
    const { source, set, rows, hosts } = twoLists();
    let commits = 0;
    const view = mount(
      <Profiler id="lists" onRender={() => commits++}>
        <Shown source={source} build={rows.build} />
        <Shown source={source} build={hosts.build} />
      </Profiler>,
    );
    const shown = () => [...view.container.querySelectorAll("output")].map((answer) => answer.textContent);
    commits = 0;

    // One list's answer is done at once: it waits for the other's.
    rows.released.add("g");
    act(() => set("g"));
    drawFrame();
    nextTurn();
    nextTurn();
    expect(rows.started).toEqual(["", "g"]);
    expect(hosts.started).toEqual(["", "g"]);
    expect(shown()).toEqual(["rows:", "hosts:"]);
    expect(commits).toBe(0);
    // A key typed meanwhile is worked on by both once both answers for "g" are shown.
    act(() => set("gate"));
    hosts.released.add("g");
    nextTurn();
    expect(shown()).toEqual(["rows:g", "hosts:g"]);
    expect(commits).toBe(1);

    rows.released.add("gate");
    hosts.released.add("gate");
    drawFrame();
    nextTurn();
    nextTurn();
    expect(shown()).toEqual(["rows:gate", "hosts:gate"]);
    expect(commits).toBe(2);
    expect(rows.started).toEqual(["", "g", "gate"]);
    expect(hosts.started).toEqual(["", "g", "gate"]);
  });

  it("has a component whose own inputs change while work runs join that work and show with it", () => {
    const { source, set, rows, hosts } = twoLists();
    const regrouped = gatedWork("regrouped");
    for (const input of ["", "g"]) regrouped.released.add(input);
    hosts.released.add("g");
    const lists = (hostsBuild: (input: string) => Steps<string>) => (
      <>
        <Shown source={source} build={rows.build} />
        <Shown source={source} build={hostsBuild} />
      </>
    );
    const view = mount(lists(hosts.build));
    const shown = () => [...view.container.querySelectorAll("output")].map((answer) => answer.textContent);
    act(() => set("g"));
    drawFrame();
    nextTurn();
    // The overview's own inputs change (the library, a filter of its own) while the sidebar's rows
    // for "g" are still being built.
    view.rerender(lists(regrouped.build));
    nextTurn();
    expect(shown()).toEqual(["rows:", "hosts:"]);
    rows.released.add("g");
    nextTurn();
    expect(shown()).toEqual(["rows:g", "regrouped:g"]);
    expect(regrouped.started).toEqual(["g"]);
  });

  it("goes on with the other components' work when one of them goes", () => {
    const { source, set, rows, hosts } = twoLists();
    const both = (withHosts: boolean) => (
      <>
        <Shown source={source} build={rows.build} />
        {withHosts ? <Shown source={source} build={hosts.build} /> : null}
      </>
    );
    const view = mount(both(true));
    act(() => set("g"));
    drawFrame();
    nextTurn();
    rows.released.add("g");
    nextTurn();
    // The overview closes while its answer is not done: the sidebar's answer is shown without it.
    view.rerender(both(false));
    nextTurn();
    expect(view.get("answer").textContent).toBe("rows:g");
  });

  it("stops its work when the component goes", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    work.released.add("");
    const view = mount(<Shown source={source} build={work.build} />);
    act(() => set("g"));
    nextTurn();
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    act(() => set("gone"));
    expect(vi.getTimerCount()).toBe(0);
  });
});
