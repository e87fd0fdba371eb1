import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, unmountAll } from "../test/render";
import type { Steps } from "./steps";
import { useFollowedSteps, type StepSource } from "./useSteps";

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

let renders: { value: string; input: string }[];

function Shown({ source, build }: { source: StepSource<string>; build: (input: string) => Steps<string> }) {
  const answer = useFollowedSteps(source, build);
  renders.push(answer);
  return <output data-testid="answer" data-input={answer.input}>{answer.value}</output>;
}

const nextTurn = () => act(() => vi.runOnlyPendingTimers());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  renders = [];
});

afterEach(() => {
  unmountAll();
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

  it("renders an answer done in its first slice with the change that asked for it, in the same render", () => {
    const { source, set } = textSource("");
    const work = gatedWork("rows");
    for (const input of ["", "g", "gate"]) work.released.add(input);
    const view = mount(<Shown source={source} build={work.build} />);
    const before = renders.length;
    act(() => set("g"));
    expect(view.get("answer").textContent).toBe("rows:g");
    expect(renders.length).toBe(before + 1);
    act(() => set("gate"));
    expect(view.get("answer").textContent).toBe("rows:gate");
    expect(renders.length).toBe(before + 2);
    // The page's next turn finds the newest input shown: no more work, no more renders.
    nextTurn();
    expect(work.started).toEqual(["", "g", "gate"]);
    expect(renders.length).toBe(before + 2);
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
    expect(view.get("answer").textContent).toBe("second:b");
    expect(first.started).toEqual(["a"]);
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
