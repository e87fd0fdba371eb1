import { describe, expect, it } from "vitest";
import { PageBacklog } from "../bridge/pageBacklog";
import { HIDDEN_HOLD_BYTES, OutputPump, WRITE_BATCH_BYTES } from "./outputPump";

// A terminal that parses only when told to, like xterm calling back after its own write loop.
function fakeTerminal() {
  const writes: { data: string | Uint8Array; callback: () => void }[] = [];
  let done = 0;
  return {
    writes,
    write(data: string | Uint8Array, callback: () => void) {
      writes.push({ data, callback });
    },
    /** Calls back every write handed over so far. */
    parseAll() {
      while (done < writes.length) writes[done++]!.callback();
    },
    text() {
      return writes.map((w) => (typeof w.data === "string" ? w.data : new TextDecoder().decode(w.data))).join("");
    },
  };
}

const bytes = (text: string) => new TextEncoder().encode(text);

describe("a pane's output pump", () => {
  it("writes at once when xterm is idle, joins what piles up meanwhile, and keeps text writes in order", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog);
    pump.push(bytes("a"));
    expect(terminal.writes).toHaveLength(1);
    for (let i = 0; i < 2000; i += 1) pump.push(bytes("b".repeat(300)));
    pump.push("[closed]");
    pump.push(bytes("c"));
    // xterm holds one write; the rest waits, to go joined into few writes.
    expect(terminal.writes).toHaveLength(1);
    expect(pump.held).toBe(600_000 + "[closed]".length + 1);
    while (terminal.writes.length < 100 && pump.held > 0) terminal.parseAll();
    terminal.parseAll();
    expect(pump.held).toBe(0);
    expect(terminal.text()).toBe("a" + "b".repeat(600_000) + "[closed]c");
    expect(terminal.writes.length).toBeLessThan(10);
    expect(terminal.writes.every((w) => w.data.length <= WRITE_BATCH_BYTES)).toBe(true);
    expect(backlog.size).toBe(0);
  });

  it("holds the page's backlog up while xterm is behind and lets it go as xterm catches up", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog(1000, 100);
    const pump = new OutputPump(terminal, backlog);
    pump.push(new Uint8Array(800));
    pump.push(new Uint8Array(800));
    expect(backlog.size).toBe(1600);
    expect(backlog.pressure()).toBeInstanceOf(Promise);
    terminal.parseAll();
    expect(backlog.size).toBe(0);
    expect(backlog.pressure()).toBeUndefined();
  });

  it("takes a quiet pane's output while another floods, up to twice the high mark", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog(1000, 100);
    const flooding = new OutputPump(terminal, backlog);
    flooding.push(new Uint8Array(1500));
    expect(backlog.pressure()).toBeInstanceOf(Promise);
    expect(backlog.takesLight()).toBe(true);
    // The quiet pane's echo is written at once, beside the flood.
    const quietTerminal = fakeTerminal();
    new OutputPump(quietTerminal, backlog).push(bytes("e"));
    expect(quietTerminal.writes).toHaveLength(1);
    flooding.push(new Uint8Array(600));
    expect(backlog.takesLight()).toBe(false);
    terminal.parseAll();
    expect(backlog.takesLight()).toBe(true);
  });

  it("writes nothing while hidden and everything, in order, once shown", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog);
    pump.setVisible(false);
    pump.push(bytes("one "));
    pump.push("two ");
    pump.push(bytes("three"));
    expect(terminal.writes).toHaveLength(0);
    expect(backlog.size).toBe(0);
    pump.setVisible(true);
    terminal.parseAll();
    expect(terminal.text()).toBe("one two three");
    expect(backlog.size).toBe(0);
  });

  it("a hidden pane past its hold bound parses rather than grow without limit", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog);
    pump.setVisible(false);
    const chunk = new Uint8Array(1 << 20);
    for (let i = 0; i < 12; i += 1) {
      pump.push(chunk);
      terminal.parseAll();
    }
    expect(pump.held).toBeLessThanOrEqual(HIDDEN_HOLD_BYTES + chunk.length);
    expect(terminal.writes.length).toBeGreaterThan(0);
    expect(backlog.size).toBe(0);
  });

  it("gives its share of the backlog back when the pane goes away mid-flood", () => {
    const terminal = fakeTerminal();
    const backlog = new PageBacklog();
    const pump = new OutputPump(terminal, backlog);
    for (let i = 0; i < 10; i += 1) pump.push(new Uint8Array(200_000));
    pump.dispose();
    terminal.parseAll();
    pump.push(bytes("late"));
    expect(backlog.size).toBe(0);
  });
});
