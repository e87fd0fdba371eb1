# Bytes through the bridge, both ways, in the real window: payloads go out through the page's own
# `invoke` (which sends them in the bridge's compact form) and come back on channels through the
# page's own delivery code, as terminal output does; and a 1 MiB paste reaches a shell intact.

import hashlib

# Sends every case on two channels at once (both calls made before either is answered; the records
# of the two interleave on the bridge), then compares what each channel's callback received with
# what was sent.
ROUND_TRIP_JS = """
const done = arguments[arguments.length - 1];
const bridge = window.__TARNWICK_BRIDGE_UNDER_TEST__;
if (!bridge) { done({error: 'the page did not lend its bridge to the test'}); return; }
let seed = 12345;
const random = (n) => {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) { seed = (seed * 1103515245 + 12345) >>> 0; out[i] = seed >>> 24; }
  return out;
};
const every = Uint8Array.from({length: 256}, (_, i) => i);
const cases = [
  ['every byte value', every],
  ['every byte value, reversed', every.slice().reverse()],
  ['empty', new Uint8Array()],
  ['one byte', Uint8Array.of(0)],
  ['one byte 255', Uint8Array.of(255)],
  ['64 KiB', random(64 * 1024)],
  ['1 MiB + 1', random((1 << 20) + 1)],
  ['empty again', new Uint8Array()],
];
const channels = ['a', 'b'].map((name) => {
  const received = [];
  const channel = new bridge.Channel((record) => received.push(record));
  return {name, channel, received};
});
// One call per channel, both made before either is answered: each echoes every case in order.
const sent = cases.map(([, bytes]) => bytes.length);
const calls = channels.map((c) =>
  bridge.invoke('plugin:automation|echo_bytes', {payloads: cases.map(([, bytes]) => bytes), onEvent: c.channel})
    .then((sizes) => JSON.stringify(sizes) === JSON.stringify(sent) ? null
                     : `${c.name}: the backend read sizes ${JSON.stringify(sizes)}`));
Promise.all(calls).then(async (replies) => {
  const problems = replies.filter((r) => r);
  const deadline = performance.now() + 60000;
  while (channels.some((c) => c.received.length < cases.length) && performance.now() < deadline)
    await new Promise((resolve) => setTimeout(resolve, 20));
  const rows = [];
  for (const c of channels) {
    if (c.received.length !== cases.length) problems.push(`${c.name}: ${c.received.length} records arrived`);
    cases.forEach(([label, sent], i) => {
      const record = c.received[i];
      const got = record && record.bytes;
      let same = got instanceof Uint8Array && got.length === sent.length && record.type === 'data';
      for (let k = 0; same && k < sent.length; k++) same = got[k] === sent[k];
      rows.push({channel: c.name, label, sent: sent.length, type: record && record.type,
                 kind: got && got.constructor && got.constructor.name, got: got ? got.length : null, same});
    });
    c.channel.close();
  }
  done({problems, rows});
}, (error) => done({error: String(error)}));
"""


@test
def bytes_cross_the_bridge_both_ways_unchanged_and_in_order_on_two_channels(app):
    wait_for_app(app)
    app.session.set_timeouts(script_ms=300_000)  # a loaded machine takes its time over 2 MiB
    result = app.execute_async(ROUND_TRIP_JS)
    check("error" not in result, result.get("error", ""))
    for row in result["rows"]:
        check(row["kind"] == "Uint8Array", f"{row['channel']} {row['label']}: the callback got {row['kind']}, not bytes")
        check(row["same"], f"{row['channel']} {row['label']}: sent {row['sent']} bytes, got {row['got']} ({row})")
    check(not result["problems"], "; ".join(result["problems"]))
    eq(len(result["rows"]), 16, "cases checked")
    # A payload that is not base64 is refused with a clear error, and the bridge goes on working.
    reply = app.execute_async("""
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(
  {cmd: 'plugin:automation|echo_bytes', args: {payloads: [{__bytes: 'no!'}], onEvent: {__channel: 1}}})).then(done);
""")
    eq(reply, '{"err":"The bridge message carries bytes that are not valid base64"}', "reply to bad base64")
    eq(app.call("plugin:automation|echo", {"value": 7}), {"ok": 7}, "a call after the refused one")


PASTE_JS = TERMINAL_OF_JS + """
const [paneId, text] = arguments;
const terminal = terminalOf(paneId);
if (!terminal) return false;
terminal.paste(text);
return true;
"""


def paste_text(size):
    """Printable lines like a pasted log or key file, exactly `size` bytes, ending in a line feed."""
    line = bytes((ord("A") + (i * 7) % 26) for i in range(75)) + b"\n"
    body = (line * (size // len(line) + 1))[:size - 1] + b"\n"
    return body


@test
def a_pasted_mebibyte_arrives_intact_in_the_shell(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    size = (1 << 20)
    text = paste_text(size)
    want = hashlib.sha256(text).hexdigest()
    # Echo off, so the shell does not draw a mebibyte back; the marker tells when head is reading.
    run_in(app, pane, f"stty -echo; echo READY-$((40+2)); head -c {size} | sha256sum; stty echo", "READY-42")
    check(app.execute(PASTE_JS, pane, text.decode("ascii")), "the pane's terminal was not found")
    lines = wait_for_line(app, pane, f"{want}  -")["lines"]
    check(f"{want}  -" in [l.strip() for l in lines], "the checksum line")
    painted(app)
    save_artefact(app, "pasted-mebibyte-checksum.png", app.session.screenshot())
