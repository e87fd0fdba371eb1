#!/usr/bin/env bash
# A local shell pane in the real webview, under Xvfb and WebKitWebDriver (the e2e harness's app):
#  - `cat` of a 64 MiB text file in the pane: MB/s from the first batch of its output reaching the
#    page to the end marker (printed by the shell after cat) parsed by xterm.js, against the same cat
#    into /dev/null in a plain shell;
#  - the ceiling of that figure: the same amount of output written straight into the same pane's
#    xterm in the same page (xterm.write with write callbacks, no bridge), and the pane/xterm ratio;
#    the two alternate, five times each, and the median of each counts;
#  - keystroke to echo: a key typed as a real key event into the pane's input field (xterm's key
#    handling, the pane's write queue, write_session) until the shell's echo is parsed by xterm
#    (median, p99),
#    against the same keys echoed by the same shell on a bare pty, and against the backend's own
#    round trip (write_session to the echo on the channel, no page; local_shell_bench); and the bridge's
#    own round trip of a call that does no work, with the pane at rest and while it draws a frame;
#  - log markers: the same `cat` of a 64 MiB log (one line in four an error or a warning) in a pane
#    with the error and warning markers on (the default) against a pane with them switched off;
#  - idle cost: CPU time of all the app's processes (the app, WebKit's web and network processes and
#    the shells) over 30 s with three idle local panes, first as three panes split in one tab, then
#    as three tabs of one pane each, against the one-percent-of-a-core target; each once the layout
#    has settled, first right after one key in the focused pane (its cursor blinks for a while after
#    any key) and again once that cursor rests.
#  - fairness: a key's echo in pane B while pane A of the same tab runs `cat` of a 50 MiB file,
#    in five runs interleaved with the same keys while A rests (median and p99 against 20 ms and
#    100 ms targets); meanwhile, how often A draws and the gaps between the page's frames (what
#    drawing a flood costs the page's one thread);
#  - the page's memory: the WebKit web process's RSS with one idle tab, after two `cat`s of 20 MiB
#    in a second tab, and after closing that tab (back within 50 MB of before);
#  - the first key after a pause: pane B's echo of keys typed each 2 s after the last, against keys
#    typed densely, in five alternating rounds while pane A beside it cats 50 MiB over and over
#    (median under 10 ms, p99 under 50 ms on a quiet machine), with the medians of each hop of a
#    key's way (its event, write_session posted and answered, the echo's batch, the echo handed
#    to xterm and parsed), the page's longest stall between the post and its answer, and the MB/s
#    pane A's terminal was handed meanwhile;
#  - a flooded tab left open: the web process's RSS 30 s after a `cat` of 50 MiB at the default
#    scrollback against before it, five runs each in a new tab (within 100 MB).
# Each throughput and echo measurement runs on the renderer this machine gives the pane (WebGL when
# available) and on xterm's DOM renderer, the fallback without WebGL. Prints BENCH rows (see
# bench_report.h).
#   bash bench/pane_bench.sh <build dir> [MiB] [keystrokes] [idle seconds] [flood MiB]
# With 0 MiB only the idle cost and the flood phases are measured; with 0 flood MiB no flood phase.
# PANE_BENCH_ONLY=pause-and-memory measures the last two phases only, =first-key the first of them,
# =flooded-tab-memory the last.
set -euo pipefail
BUILD_DIR="${1:-build}"
MIB="${2:-64}"
KEYS="${3:-300}"
IDLE_SECONDS="${4:-30}"  # 0 skips the idle phases
FLOOD_MIB="${5:-50}"  # 0 skips the fairness and memory phases
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$ROOT" "$(realpath "$BUILD_DIR")/tarnwick" "$MIB" "$KEYS" "$IDLE_SECONDS" "$FLOOD_MIB" <<'PY'
import base64, os, pty, pwd, select, statistics, subprocess, sys, time
root, binary, mib, keys, idle_seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
flood_mib = int(sys.argv[6])
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
sys.path.insert(0, os.path.join(root, "bench"))
import e2e  # noqa: E402
from bench_report import load_average, percentile, report  # noqa: E402

MARKER = "END-1234"
MARKER_COMMAND = "echo END-$((1000+234))"  # the typed line itself never reads as the marker

# Hooks on one pane: bytes written into its terminal, when batches reach the page, when the page
# posts write_session. They only observe; everything still flows the way it does for a user.
HOOKS_JS = e2e.TERMINAL_OF_JS + """
const paneId = arguments[0];
const terminal = terminalOf(paneId);
if (!terminal) return null;
const b = window.__paneBench = {terminal, bytes: 0, armed: false, firstDelivery: 0, lastDelivery: 0, lastPost: 0,
                                lastReply: 0, lastWrite: 0, lastSmallDelivery: 0};
if (!window.__paneBenchHooked) {
  window.__paneBenchHooked = true;
  const original = window.__TARNWICK_IPC__;
  // The page's other answers to the bridge (whether it takes light batches, how large a batch it
  // takes at once) stay as they are.
  Object.defineProperty(window, '__TARNWICK_IPC__', {configurable: true, value: {...original, deliver(batch) {
    const bench = window.__paneBench, now = performance.now();
    // The clock starts with the output's first batch, not with the echo of Enter that comes
    // before it: starting the program is no part of carrying its output.
    if (bench.armed && !bench.firstDelivery && typeof batch === 'string' && batch.length >= 1024) {
      bench.firstDelivery = now;
    }
    bench.lastDelivery = now;
    // A batch this small carries no flood: beside one, it is the echo's.
    if (typeof batch === 'string' && batch.length < 1024) bench.lastSmallDelivery = now;
    return original.deliver(batch);
  }}});
  const handler = window.webkit.messageHandlers.tarnwick;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (body) => {
    if (typeof body !== 'string' || !body.includes('"cmd":"write_session"')) return post(body);
    window.__paneBench.lastPost = performance.now();
    return post(body).then((reply) => {
      window.__paneBench.lastReply = performance.now();
      return reply;
    });
  };
}
const write = terminal.write.bind(terminal);
terminal.write = (data, callback) => {
  b.bytes += data.length;
  b.lastWrite = performance.now();
  return write(data, callback);
};
return rendererOf(paneId);
"""

# Types a line (without Enter) through the terminal's input path and waits until its echo is parsed.
TYPE_LINE_JS = """
const [text, done] = arguments;
const terminal = window.__paneBench.terminal;
const sub = terminal.onWriteParsed(() => {
  const buf = terminal.buffer.active;
  let y = buf.baseY + buf.cursorY;
  let shown = buf.getLine(y).translateToString(true);
  while (y > 0 && buf.getLine(y).isWrapped) shown = buf.getLine(--y).translateToString() + shown;
  if (shown.trimEnd().endsWith(text)) {
    sub.dispose();
    done(true);
  }
});
terminal.input(text, true);
"""

CAT_JS = """
const [marker, done] = arguments;
const b = window.__paneBench, terminal = b.terminal;
b.bytes = 0; b.firstDelivery = 0; b.armed = true;
const sub = terminal.onWriteParsed(() => {
  const buf = terminal.buffer.active, y = buf.baseY + buf.cursorY;
  for (let i = Math.max(0, y - 3); i <= y; i++) {
    const line = buf.getLine(i);
    if (line && line.translateToString(true).trim() === marker) {
      const parsed = performance.now();
      sub.dispose();
      b.armed = false;
      const last = b.lastDelivery;
      requestAnimationFrame(() => done({enter, first: b.firstDelivery, last, parsed, painted: performance.now(),
                                        bytes: b.bytes}));
      return;
    }
  }
});
const enter = performance.now();
terminal.input('\\r', true);
"""

# The bridge's own round trip: a call that does no work (get_app_version) posted from the page to its
# reply, with the pane at rest and again with the pane drawing all its rows right after each post.
# The difference is what a frame being drawn adds to a call on its way out of the page.
PING_JS = """
const [draw, done] = arguments;
const terminal = window.__paneBench.terminal;
const handler = window.webkit.messageHandlers.tarnwick;
const body = JSON.stringify({cmd: 'get_app_version', args: {}});
const times = [];
(async () => {
  for (let i = 0; i < 40; i++) {
    const start = performance.now();
    const reply = handler.postMessage(body);
    if (draw) terminal.refresh(0, terminal.rows - 1);
    await reply;
    times.push(performance.now() - start);
    await new Promise((resolve) => setTimeout(resolve, 20 + (i * 7) % 20));
  }
  return times;
})().then(done, (error) => done({error: String(error)}));
"""


def median_p99(values):
    ordered = sorted(values)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def make_file(path, size):
    """Printable text in 76-column lines, like a log or base64 output, ending in a newline."""
    block = bytearray()
    chunk = base64.b64encode(os.urandom(57 * 1024))  # 76 characters per 57 bytes
    for i in range(0, len(chunk), 76):
        block += chunk[i:i + 76] + b"\n"
    with open(path, "wb") as f:
        written = 0
        while written < size - 1:
            part = block[:size - 1 - written]
            f.write(part)
            written += len(part)
        f.write(b"\n")


def make_log_file(path, size):
    """Log-like lines of which one in four reads as an error or a warning, ending in a newline."""
    levels = [b"INFO request served", b"ERROR upstream failed", b"INFO cache refreshed", b"WARNING deprecated call"]
    block = bytearray()
    for i in range(4096):
        block += b"2026-12-14T12:00:%02d " % (i % 60) + levels[i % 4] + b" id=%08x\n" % i
    with open(path, "wb") as f:
        written = 0
        while written < size - 1:
            part = block[:size - 1 - written]
            f.write(part)
            written += len(part)
        f.write(b"\n")


def plain_cat_mbps(path, size, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["bash", "-c", 'cat "$1" > /dev/null', "bash", path], check=True)
        times.append(time.perf_counter() - start)
    return size / statistics.median(times) / 1e6


def bare_pty_echo_ms(env, count):
    """The same keys typed into the same shell on a bare pty: the floor a terminal can reach."""
    shell = pwd.getpwuid(os.getuid()).pw_shell or "/bin/sh"
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(env["HOME"])
        os.execvpe(shell, [shell, "-i"], env)

    def read_until(pred, limit=10.0):
        got = b""
        end = time.monotonic() + limit
        while not pred(got):
            if time.monotonic() > end:
                raise RuntimeError(f"bare pty: no expected output, got {got[-80:]!r}")
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                got += os.read(fd, 65536)
        return got

    try:
        os.write(fd, b"echo READY-$((40+2))\r")
        read_until(lambda got: b"READY-42" in got)
        time.sleep(0.2)
        while select.select([fd], [], [], 0.05)[0]:
            os.read(fd, 65536)
        samples = []
        letters = b"abcdefghijklmnopqrstuvwxyz"
        for i in range(count):
            if i % 40 == 0:
                os.write(fd, b"\x15")
                time.sleep(0.05)
                while select.select([fd], [], [], 0.02)[0]:
                    os.read(fd, 65536)
            ch = letters[i % len(letters):][:1]
            start = time.perf_counter()
            os.write(fd, ch)
            read_until(lambda got: ch in got)
            samples.append((time.perf_counter() - start) * 1000)
            time.sleep((15 + (i * 7) % 20) / 1000)
        return samples
    finally:
        e2e.stop_pid(pid)
        os.waitpid(pid, 0)
        os.close(fd)


def median_run(runs, figure):
    """The run whose figure is the median (the lower middle one of an even count), kept whole so its
    notes describe the run that counts."""
    return sorted(runs, key=figure)[(len(runs) - 1) // 2]


def cat_mbps(cat):
    return cat["bytes"] / ((cat["parsed"] - cat["first"]) / 1000) / 1e6


def raw_mbps(raw):
    return raw["bytes"] / ((raw["parsed"] - raw["start"]) / 1000) / 1e6


def measure_pane(app, pane, path, size, keys, rounds=5):
    load = load_average()
    e2e.wait_connected(app, pane)
    renderer = app.execute(HOOKS_JS, pane)
    if renderer is None:
        raise RuntimeError("the pane's terminal was not found")
    # The shell is up once it answers.
    app.session.execute_async(TYPE_LINE_JS, "echo ready-$((6*7))")
    app.execute("window.__paneBench.terminal.input('\\r', true)")
    e2e.wait_for_line(app, pane, "ready-42")

    # The pane's cat and the raw ceiling alternate, `rounds` of each, so a busy spell of the machine
    # does not fall on one side only; the median run of each is compared.
    cats, raws = [], []
    for _ in range(rounds):
        app.session.execute_async(TYPE_LINE_JS, f'cat "$TMPDIR/{os.path.basename(path)}"; {MARKER_COMMAND}')
        # A loaded machine can take minutes over these; the driver's own limit would cut them short.
        cat = app.session.execute_async(CAT_JS, MARKER, timeout=1200)
        if cat["bytes"] < size:
            raise RuntimeError(f"only {cat['bytes']} bytes reached the terminal")
        cats.append(cat)
        raws.append(app.session.execute_async(RAW_XTERM_JS, cat["bytes"], timeout=1200))
    cat = median_run(cats, cat_mbps)
    raw = median_run(raws, raw_mbps)
    cat["runs"], raw["runs"] = [cat_mbps(c) for c in cats], [raw_mbps(r) for r in raws]
    app.session.execute_async(TYPE_LINE_JS, "clear")
    app.execute("window.__paneBench.terminal.input('\\r', true)")
    samples = typed_keys(app, pane, keys, keys, False)
    pings = [app.session.execute_async(PING_JS, draw, timeout=1200) for draw in (False, True)]
    for ping in pings:
        if isinstance(ping, dict):
            raise RuntimeError(ping["error"])
    return renderer, cat, samples, raw, pings, load


# The ceiling: bytes of the same shape as the pane's output (76 base64 characters and CR LF per
# line, as the pty hands cat's lines over) written straight into the same pane's xterm in the same
# page, in 64 KiB writes with up to four in flight (xterm's own flow control), no bridge.
RAW_XTERM_JS = """
const [total, done] = arguments;
const terminal = window.__paneBench.terminal;
const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const pool = new Uint8Array(1 << 20);
let seed = 7;
for (let i = 0; i < pool.length; i++) {
  const col = i % 78;
  if (col === 76) pool[i] = 13;
  else if (col === 77) pool[i] = 10;
  else { seed = (seed * 1103515245 + 12345) >>> 0; pool[i] = alphabet.charCodeAt(seed >>> 26); }
}
const CHUNK = 65536;
let written = 0, inFlight = 0, offset = 0;
const start = performance.now();
const pump = () => {
  while (inFlight < 4 && written < total) {
    const size = Math.min(CHUNK, total - written, pool.length - offset);
    const chunk = pool.subarray(offset, offset + size);
    offset = (offset + size) % pool.length;
    written += size;
    inFlight += 1;
    terminal.write(chunk, () => {
      inFlight -= 1;
      if (written >= total && inFlight === 0) {
        const parsed = performance.now();
        requestAnimationFrame(() => done({bytes: written, start, parsed, painted: performance.now()}));
      } else pump();
    });
  }
};
pump();
"""

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
BLINK_AFTER_ACTIVITY_S = 10  # how long a pane's cursor blinks after the last key, output or focus


def cpu_ticks(pid):
    """User plus system time of one process so far, in clock ticks; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def app_processes(app):
    return sorted(set(app.app_pids + e2e.descendants(app.driver.pid)))


def idle_cpu(app, seconds):
    """Percent of one core used by every process of the app while nothing happens, and by name:
    /proc/<pid>/stat read before and after, with no WebDriver call in between (the page is left
    alone). A process that ends meanwhile counts what it had used by the first reading."""
    pids = app_processes(app)
    before = {pid: cpu_ticks(pid) for pid in pids}
    names = {pid: process_name(pid) for pid in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    per_name = {}
    for pid in pids:
        used = max(0, cpu_ticks(pid) - before[pid]) / CLOCK_TICKS
        per_name[names[pid]] = per_name.get(names[pid], 0.0) + used
    if not any(process_name(pid) == "tarnwick" for pid in pids):
        raise AppEnded("the app ended while it was measured")
    total = sum(per_name.values())
    return 100.0 * total / elapsed, {name: 100.0 * used / elapsed for name, used in per_name.items()}


class AppEnded(Exception):
    pass


CURSORS_REST_JS = e2e.TERMINAL_OF_JS + """
return arguments[0].every((pane) => { const live = livePaneOf(pane); return !live || !live.blink.blinking; });
"""


def wait_cursors_rest(app):
    # A prompt that came late keeps a cursor blinking past the usual period: ask the page.
    e2e.wait_until(lambda: app.execute(CURSORS_REST_JS, e2e.pane_ids(app)), "every cursor to rest",
                   BLINK_AFTER_ACTIVITY_S * 6)
    time.sleep(1)


def idle_phases(app, layout, pane, renderer, seconds):
    """The idle cost of a settled layout (its shells started, its fits and font loads over, every
    cursor at rest), measured twice: right after one key typed into the focused pane, while its
    cursor blinks and its input field briefly holds a caret again, as after any pause in typing;
    then once that cursor has rested again and stays solid until something happens."""
    wait_cursors_rest(app)
    e2e.type_into(app, pane, " ")
    time.sleep(0.5)  # the echo is drawn
    load = load_average()
    blinking = idle_cpu(app, seconds)
    wait_cursors_rest(app)
    load_resting = load_average()
    resting = idle_cpu(app, seconds)
    return [(f"{layout}, cursor blinking after a key", renderer) + blinking + (load,),
            (f"{layout}, cursor resting", renderer) + resting + (load_resting,)]


def press(app, selector):
    """Clicks a button through the page itself: the idle figures need the tabs, not the driver's
    pointer."""
    script = "const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true"
    if not app.execute(script, selector):
        raise RuntimeError(f"nothing to click at {selector}")


# The app takes a second local tab asked for within this long of the last as the same request
# (OPEN_LOCAL_DEBOUNCE_MS, a double click), and each ask starts the period again.
LOCAL_OPEN_DEBOUNCE_S = 0.32


def open_tab_from_tab_strip(app):
    time.sleep(LOCAL_OPEN_DEBOUNCE_S * 2)
    before = set(e2e.pane_ids(app))
    press(app, e2e.testid("tab-strip-new-local"))
    return e2e.wait_until(lambda: [p for p in e2e.visible_pane_ids(app) if p not in before], "the new tab's pane")[0]


def split_panes(app):
    """Three local panes split in one tab; returns the last."""
    first = e2e.open_local_tab_from_more_menu(app)
    e2e.wait_connected(app, first)
    e2e.click(app, e2e.testid("pane-box", pane_id=first) + " " + e2e.testid("pane-split-right"))
    second = e2e.wait_until(lambda: [p for p in e2e.visible_pane_ids(app) if p != first], "the second pane")[0]
    e2e.wait_connected(app, second)
    e2e.click(app, e2e.testid("pane-box", pane_id=second) + " " + e2e.testid("pane-split-down"))
    third = e2e.wait_until(lambda: [p for p in e2e.visible_pane_ids(app) if p not in (first, second)],
                           "the third pane")[0]
    e2e.wait_connected(app, third)
    return third


def tabs_of_one_pane(app):
    """Three tabs of one local pane each; returns the pane shown."""
    e2e.open_local_tab_from_more_menu(app)  # the tab strip shows once a tab is open
    for _ in range(2):
        shown = open_tab_from_tab_strip(app)
    for pane in e2e.pane_ids(app):
        e2e.wait_connected(app, pane)
    return shown


IDLE_LAYOUTS = (("three split panes in one tab", split_panes), ("three tabs of one pane", tabs_of_one_pane))


def measure_idle(app, seconds, figures, notes):
    """Each layout from a page with no tabs, its idle cost added to `figures`. The driver loses its
    session when the app or its page ends ("page crash or hang", or an empty "unknown error"), as
    WebKit's software GL now and then ends a web process on a loaded machine. The layout is then
    measured again in a fresh app, and its rows say so. Returns the app that runs now."""
    for layout, build in IDLE_LAYOUTS:
        for attempt in range(3):
            try:
                pane = build(app)
                renderer = app.execute(e2e.TERMINAL_OF_JS + "return rendererOf(arguments[0])", pane)
                figures += idle_phases(app, layout, pane, renderer, seconds)
                break
            except (e2e.Failure, e2e.webdriver.WebDriverError, OSError, AppEnded) as failure:
                notes.append(f"{layout}: the app or its page ended during the idle phase ({failure}); measured again "
                             f"in a fresh app")
                print(f"# idle, {layout}: {failure}; again in a fresh app", flush=True)
                app = fresh_app(app)
                if attempt == 2:
                    raise
        # Back to a page with no tabs, by closing them as a user would.
        try:
            while panes := len(e2e.pane_ids(app)):
                press(app, e2e.testid("tab-close"))
                e2e.wait_until(lambda: len(e2e.pane_ids(app)) < panes, "a tab to close")
        except (e2e.Failure, e2e.webdriver.WebDriverError, OSError) as failure:
            print(f"# idle, {layout}: the tabs did not close ({failure}); going on in a fresh app", flush=True)
            app = fresh_app(app)
    return app


def start_app():
    app = e2e.App(binary, xvfb.display, keep_logs=False)
    app.session.set_timeouts(script_ms=900_000)
    e2e.wait_for_app(app)
    return app


def fresh_app(app):
    try:
        app.close(False)
    except Exception:  # noqa: BLE001 -- what is left of a lost app and its driver is ended by pid below
        pass
    try:
        app.stop()
    except Exception:  # noqa: BLE001
        pass
    return start_app()


# --- Fairness and memory ---------------------------------------------------------------------------

# Starts a command in a pane through its terminal's input and arms a watch for the end marker.
START_FLOOD_JS = e2e.TERMINAL_OF_JS + """
const [paneId, command, marker] = arguments;
const terminal = terminalOf(paneId);
window.__floodDone = false;
const sub = terminal.onWriteParsed(() => {
  const buf = terminal.buffer.active, y = buf.baseY + buf.cursorY;
  for (let i = Math.max(0, y - 3); i <= y; i++) {
    const line = buf.getLine(i);
    if (line && line.translateToString(true).trim() === marker) {
      window.__floodDone = true;
      sub.dispose();
      return;
    }
  }
});
terminal.input(command + '\\r', true);
"""

# Real key events: the keys are typed through WebDriver key actions into the pane's focused input
# field, as a user types them (keydown, xterm's key handling, onData, the write queue). A capturing
# keydown listener stamps each key as the page sees it and notes the cell its echo will fill; each
# time xterm has parsed a write, the keys whose echo is in place are taken off in order. Times are
# page-side, from the key's event to its echo parsed by xterm; the driver's own calls take no part.
KEY_WATCH_JS = e2e.TERMINAL_OF_JS + """
const [paneId] = arguments;
const terminal = terminalOf(paneId);
const area = terminal.textarea;
const buffer = () => terminal.buffer.active;
const watch = window.__keyWatch = {pending: [], samples: [], ticks: [], on: true};
// The page's thread seen from a chain of short timers: a long gap between two ticks is the thread
// busy (parsing, drawing, taking a batch) for that long.
const tick = () => {
  if (!watch.on) return;
  const now = performance.now();
  watch.ticks.push(now);
  while (watch.ticks.length > 0 && watch.ticks[0] < now - 3000) watch.ticks.shift();
  setTimeout(tick, 1);
};
tick();
/** The longest the page's thread was busy between `from` and `to`. */
const stall = (from, to) => {
  let last = from, most = 0;
  for (const t of watch.ticks) {
    if (t <= from) continue;
    if (t > to) break;
    most = Math.max(most, t - last);
    last = t;
  }
  return Math.max(most, to - last);
};
const onKey = (event) => {
  if (event.key.length !== 1 || event.ctrlKey || event.altKey || event.metaKey) return;
  const last = watch.pending[watch.pending.length - 1];
  const b = buffer();
  watch.pending.push({ch: event.key, x: last ? last.x + 1 : b.cursorX, y: last ? last.y : b.baseY + b.cursorY,
                      down: performance.now(), event: event.timeStamp});
};
area.addEventListener('keydown', onKey, true);
const sub = terminal.onWriteParsed(() => {
  const now = performance.now();
  while (watch.pending.length) {
    const key = watch.pending[0];
    const line = buffer().getLine(key.y);
    const cell = line && line.getCell(key.x);
    if (!cell || cell.getChars() !== key.ch) break;
    watch.pending.shift();
    // With the pane bench's hooks in place, the key's trace: write_session posted and answered,
    // the echo's batch reaching the page (the latest of each when the echo is parsed).
    const b = window.__paneBench;
    const sample = {input: key.down, event: key.event, parsed: now, post: b ? b.lastPost : 0,
                    delivery: b ? b.lastDelivery : 0, reply: b ? b.lastReply : 0, write: b ? b.lastWrite : 0,
                    small: b ? b.lastSmallDelivery : 0, painted: now};
    if (b && b.lastReply >= b.lastPost && b.lastPost >= key.down) sample.replyStall = stall(b.lastPost, b.lastReply);
    watch.samples.push(sample);
    requestAnimationFrame(() => { sample.painted = performance.now(); });
  }
});
watch.stop = () => { watch.on = false; area.removeEventListener('keydown', onKey, true); sub.dispose(); };
terminal.focus();
"""

KEYS_PER_LINE = 30  # then Ctrl-U: the line never wraps, whatever the pane's width


def typed_keys(app, pane, least, most, until_flood, pause=None):
    """Keys typed one at a time at a typist's pace (or each after `pause` seconds) into a pane
    through real key events, at least
    `least`, then until the flood's end marker is parsed when `until_flood`, at most `most`; for
    each key its page-side stamps: `input` (its key event), `parsed` (its echo parsed by xterm),
    `painted` (the next frame) and, with the pane bench's hooks, `post`, `reply` and `delivery`."""
    app.execute(KEY_WATCH_JS, pane)
    pending = lambda: app.execute("return window.__keyWatch.pending.length")  # noqa: E731
    try:
        for i in range(most):
            if i >= least and (not until_flood or (i % 5 == 0 and app.execute("return window.__floodDone"))):
                break
            if i % KEYS_PER_LINE == 0:
                e2e.wait_until(lambda: pending() == 0, "the echo of every key typed", 60)
                app.session.press("u", e2e.webdriver.CONTROL)
                time.sleep(0.05)
            if pause is not None:
                time.sleep(pause)
            app.session.type_keys("abcdefghijklmnopqrstuvwxyz"[i % 26])
            if pause is None:
                time.sleep((20 + (i * 7) % 20) / 1000)
        e2e.wait_until(lambda: pending() == 0, "the echo of every key typed", 60)
        time.sleep(0.1)  # the last echo's frame
        app.session.press("u", e2e.webdriver.CONTROL)
        return app.execute("return window.__keyWatch.samples")
    finally:
        app.execute("window.__keyWatch && window.__keyWatch.stop()")


def web_process_rss_mb(app):
    """Resident memory of the WebKit web process that holds the page, in MB."""
    for pid in app_processes(app):
        if process_name(pid).startswith("WebKitWebProces"):
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
    raise RuntimeError("no WebKit web process found")


def settled_rss_mb(app, seconds=6.0):
    """The web process's RSS once the page has had a few quiet seconds (its collector runs on idle)."""
    time.sleep(seconds)
    return web_process_rss_mb(app)


def run_until_marker(app, pane, command):
    app.execute(START_FLOOD_JS, pane, f"{command}; {MARKER_COMMAND}", MARKER)
    e2e.wait_until(lambda: app.execute("return window.__floodDone"), f"{command} to finish", 600)


AFTER_CLOSE_SECONDS = 18.0


def measure_memory(app, path):
    """RSS with one idle tab, after two 20 MiB cats in a second tab, and after closing that tab."""
    load = load_average()
    first = e2e.open_local_tab_from_more_menu(app)
    e2e.wait_connected(app, first)
    before = settled_rss_mb(app)
    flood = open_tab_from_tab_strip(app)
    e2e.wait_connected(app, flood)
    for _ in range(2):
        run_until_marker(app, flood, f'cat "{path}"')
    after_cats = settled_rss_mb(app)
    panes = len(e2e.pane_ids(app))
    # The flooded tab is the last one.
    app.execute("const c = document.querySelectorAll('[data-testid=\"tab-close\"]'); c[c.length - 1].click()")
    e2e.wait_until(lambda: len(e2e.pane_ids(app)) < panes, "the flooded tab to close")
    # The shell returns a closed tab's memory in a series of trims over fifteen seconds after the
    # close, as the page's collector frees it: the figure is taken once that series has run.
    after_close = settled_rss_mb(app, AFTER_CLOSE_SECONDS)
    return load, before, after_cats, after_close


# Counts the frames in which pane A's terminal drew and stamps every frame of the page, from now
# until `window.__frameWatch.stop()`.
FRAME_WATCH_JS = e2e.TERMINAL_OF_JS + """
const terminal = terminalOf(arguments[0]);
const watch = window.__frameWatch = {draws: 0, frames: [], on: true};
const sub = terminal.onRender(() => { watch.draws += 1; });
const frame = () => { if (!watch.on) return; watch.frames.push(performance.now()); requestAnimationFrame(frame); };
requestAnimationFrame(frame);
watch.stop = () => {
  watch.on = false;
  sub.dispose();
  const gaps = watch.frames.slice(1).map((t, i) => t - watch.frames[i]);
  const seconds = (watch.frames[watch.frames.length - 1] - watch.frames[0]) / 1000;
  return {draws: watch.draws, seconds, gaps};
};
"""


def split_panes(app):
    """Panes A and B split in one tab, both connected, B ready for keys."""
    a = e2e.open_local_tab_from_more_menu(app)
    e2e.wait_connected(app, a)
    e2e.click(app, e2e.testid("pane-box", pane_id=a) + " " + e2e.testid("pane-split-right"))
    b = e2e.wait_until(lambda: [p for p in e2e.visible_pane_ids(app) if p != a], "pane B")[0]
    e2e.wait_connected(app, b)
    e2e.run_in(app, b, "echo ready-$((6*7))", "ready-42")
    return a, b


def measure_fairness(app, path, runs=5, least=30):
    """Pane A and pane B split in one tab; B's echo while A cats the file and while A rests, in
    alternation."""
    load = load_average()
    a, b = split_panes(app)
    flooded, quiet, flood_seconds, frames = [], [], [], []
    for _ in range(runs):
        quiet += [s["parsed"] - s["input"] for s in typed_keys(app, b, least, least, False)]
        start = time.monotonic()
        app.execute(FRAME_WATCH_JS, a)
        app.execute(START_FLOOD_JS, a, f'cat "{path}"; {MARKER_COMMAND}', MARKER)
        keys_flooded = [s["parsed"] - s["input"] for s in typed_keys(app, b, least, 2000, True)]
        e2e.wait_until(lambda: app.execute("return window.__floodDone"), "the flood to finish", 600)
        frames.append(app.execute("return window.__frameWatch.stop()"))
        flood_seconds.append(time.monotonic() - start)
        flooded += keys_flooded
    return load, flooded, quiet, flood_seconds, frames


FIRST_KEY_PAUSE_S = 2.0

# Counts the bytes pane A's terminal is handed, from now on.
COUNT_FLOOD_JS = e2e.TERMINAL_OF_JS + """
const terminal = terminalOf(arguments[0]);
const write = terminal.write.bind(terminal);
window.__floodBytes = 0;
terminal.write = (data, callback) => {
  window.__floodBytes += data.length;
  return write(data, callback);
};
"""
RSS_SETTLE_S = 30.0


def measure_first_key(app, path, runs=5, keys=8):
    """Pane B's echo of a key typed after a pause of FIRST_KEY_PAUSE_S against keys typed densely,
    in alternating rounds, while pane A beside it cats the file over and over."""
    load = load_average()
    a, b = split_panes(app)
    app.execute(HOOKS_JS, b)
    app.execute(COUNT_FLOOD_JS, a)
    app.execute(START_FLOOD_JS, a, f'while :; do cat "{path}"; done', "never")
    start = time.monotonic()
    paused, dense = [], []
    try:
        for _ in range(runs):
            paused += typed_keys(app, b, keys, keys, False, FIRST_KEY_PAUSE_S)
            dense += typed_keys(app, b, keys * 4, keys * 4, False)
        flood_mbps = app.execute("return window.__floodBytes") / 1e6 / (time.monotonic() - start)
    finally:
        app.execute(e2e.TERMINAL_OF_JS + "terminalOf(arguments[0]).input('\\x03', true)", a)
    return load, paused, dense, flood_mbps


def key_trace(samples):
    """Medians of each hop of a key's way, page side, over the keys whose stamps are in order: the
    key's event queued to handled, handled to write_session posted, posted to its reply, posted to the
    echo's batch reaching the page, that batch to the echo handed to xterm, handed to parsed."""
    def hop(a, b):
        values = [s[b] - s[a] for s in samples if s.get(a) and s.get(b) and s[b] >= s[a]]
        return f"{statistics.median(values):.1f}" if values else "-"
    traced = [s for s in samples if s["input"] <= s["post"] <= s["small"] <= s["write"] <= s["parsed"]]
    stalled = [s["replyStall"] for s in samples if "replyStall" in s]
    stalls = f"{statistics.median(stalled):.1f}" if stalled else "-"
    return (f"trace (medians of {len(traced)} keys, ms): event queued to handled {hop('event', 'input')}, to "
            f"write_session posted {hop('input', 'post')}, posted to reply {hop('post', 'reply')}, posted to the "
            f"echo's batch {hop('post', 'small')}, batch to handed to xterm {hop('small', 'write')}, handed to parsed "
            f"{hop('write', 'parsed')}; the page's longest stall between post and reply {stalls}; slowest key: "
            + slowest_key(samples))


def slowest_key(samples):
    """The hops of the key whose echo took longest, each from the key's handler (ms)."""
    key = max(samples, key=lambda s: s["parsed"] - s["input"])
    stamps = [(name, key.get(name, 0)) for name in ("event", "post", "reply", "small", "write", "parsed")]
    hops = ", ".join(f"{name} {stamp - key['input']:+.1f}" for name, stamp in stamps if stamp)
    return hops + (f", the page's longest stall from post to reply {key['replyStall']:.1f}" if "replyStall" in key else "")


def measure_flood_rss(app, path, runs=5):
    """The web process's RSS RSS_SETTLE_S after a cat of the file in a tab that stays open, against
    the RSS before the cat; each run in a new tab, closed (and settled) before the next."""
    load = load_average()
    e2e.wait_connected(app, e2e.open_local_tab_from_more_menu(app))
    rows = []
    for _ in range(runs):
        flood = open_tab_from_tab_strip(app)
        e2e.wait_connected(app, flood)
        before = settled_rss_mb(app)
        run_until_marker(app, flood, f'cat "{path}"')
        rows.append((before, settled_rss_mb(app, RSS_SETTLE_S)))
        panes = len(e2e.pane_ids(app))
        app.execute("const c = document.querySelectorAll('[data-testid=\"tab-close\"]'); c[c.length - 1].click()")
        e2e.wait_until(lambda: len(e2e.pane_ids(app)) < panes, "the flooded tab to close")
        time.sleep(AFTER_CLOSE_SECONDS)
    return load, rows


def pause_and_flood_memory_phases():
    """The first key after a pause beside a flood, and a flooded open tab's memory; each in a fresh
    app."""
    size_flood = flood_mib << 20
    app = start_app()
    try:
        path = os.path.join(app.env["TMPDIR"], f"cat-{flood_mib}m.txt")
        make_file(path, size_flood)
        load, paused_keys, dense_keys, flood_mbps = measure_first_key(app, path)
        paused = [s["parsed"] - s["input"] for s in paused_keys]
        dense = [s["parsed"] - s["input"] for s in dense_keys]
        note = (f"{len(paused)} keys each typed {FIRST_KEY_PAUSE_S:g} s after the last one and {len(dense)} keys typed "
                f"densely (20-40 ms apart) into pane B as real key events, in 5 alternating rounds, while pane A "
                f"beside it cats {flood_mib} MiB over and over (A's terminal was handed {flood_mbps:.2f} MB/s meanwhile); "
                f"from the key's event to its echo parsed by xterm; "
                f"baseline: the dense keys; target on a quiet machine; paused keys' {key_trace(paused_keys)}; "
                f"dense keys' {key_trace(dense_keys)}")
        report(f"echo of the first key after a {FIRST_KEY_PAUSE_S:g} s pause beside a flooding pane, median",
               statistics.median(paused), "ms", statistics.median(dense), note, target=("figure<=", 10),
               load_at_start=load)
        report(f"echo of the first key after a {FIRST_KEY_PAUSE_S:g} s pause beside a flooding pane, p99",
               percentile(paused, 0.99), "ms", percentile(dense, 0.99), note, target=("figure<=", 50),
               load_at_start=load)
    finally:
        app.close(False)
    if os.environ.get("PANE_BENCH_ONLY") == "first-key":
        return
    flooded_tab_memory_phase()


def flooded_tab_memory_phase():
    """A flooded open tab's memory, in a fresh app."""
    size_flood = flood_mib << 20
    app = start_app()
    try:
        path = os.path.join(app.env["TMPDIR"], f"cat-{flood_mib}m.txt")
        make_file(path, size_flood)
        load, rows = measure_flood_rss(app, path)
        growth = [after - before for before, after in rows]
        report(f"page RSS growth {RSS_SETTLE_S:g} s after a {flood_mib} MiB cat, its tab still open, median",
               statistics.median(growth), "MB", statistics.median(before for before, _ in rows),
               f"the WebKit web process's RSS, settled, before and after the cat at the default scrollback "
               f"(10,000 rows), {len(rows)} runs each in a new tab: "
               + ", ".join(f"{before:.0f}->{after:.0f}" for before, after in rows) + " MB; baseline: RSS before",
               target=("figure<=", 100), load_at_start=load)
    finally:
        app.close(False)


def flood_phases():
    """Memory and fairness, each in a fresh app; the rows print at once."""
    size20, size_flood = 20 << 20, flood_mib << 20
    app = start_app()
    try:
        path20 = os.path.join(app.env["TMPDIR"], "cat-20m.txt")
        make_file(path20, size20)
        load, before, after_cats, after_close = measure_memory(app, path20)
        report("page RSS growth left after closing the flooded tab", after_close - before, "MB", None,
               f"the WebKit web process's RSS, settled: {before:.0f} MB with one idle tab, {after_cats:.0f} MB "
               f"after two cats of 20 MiB in a second tab, {after_close:.0f} MB {AFTER_CLOSE_SECONDS:.0f} s after that tab closed", target=("figure<=", 50), load_at_start=load)
    finally:
        app.close(False)
    app = start_app()
    try:
        path = os.path.join(app.env["TMPDIR"], f"cat-{flood_mib}m.txt")
        make_file(path, size_flood)
        load, flooded, quiet, seconds, frames = measure_fairness(app, path)
        spread = f"cat of {flood_mib} MiB in pane A took {min(seconds):.1f}-{max(seconds):.1f} s over {len(seconds)} runs"
        report(f"echo in pane B while pane A cats {flood_mib} MiB, median", statistics.median(flooded), "ms",
               statistics.median(quiet),
               f"{len(flooded)} keys typed into B as real key events, from each key's event to its echo parsed by xterm, during 5 cats "
               f"interleaved with 5 rounds of the same keys while A rests (the baseline); {spread}",
               target=("figure<=", 20), load_at_start=load)
        report(f"echo in pane B while pane A cats {flood_mib} MiB, p99", percentile(flooded, 0.99), "ms",
               percentile(quiet, 0.99), f"the same keys; baseline: p99 while A rests; {spread}",
               target=("figure<=", 100), load_at_start=load)
        draws = sum(f["draws"] for f in frames) / sum(f["seconds"] for f in frames)
        report(f"pane A's draws per second while it cats {flood_mib} MiB beside pane B in use", draws, "1/s", None,
               f"frames in which A's terminal drew, from the cat's start to its end marker, over {len(frames)} runs; "
               f"the page draws up to 60 frames a second; {spread}", target=("figure<=", 20), load_at_start=load)
        gaps = [gap for f in frames for gap in f["gaps"]]
        report(f"gap between the page's frames while pane A cats {flood_mib} MiB, p99", percentile(gaps, 0.99), "ms",
               None, f"{len(gaps)} frames; longest {max(gaps):.0f} ms; a frame late is the page's thread busy (parsing, "
               f"drawing) and a key's echo waiting behind it; {spread}", target=("figure<=", 100), load_at_start=load)
    finally:
        app.close(False)


xvfb = e2e.Xvfb()
app = None
results = []
idle = []
idle_notes = []
marker_runs = {"on": [], "off": []}
try:
    if flood_mib > 0:
        if os.environ.get("PANE_BENCH_ONLY") == "flooded-tab-memory":
            flooded_tab_memory_phase()
            sys.exit(0)
        pause_and_flood_memory_phases()
        if os.environ.get("PANE_BENCH_ONLY") in ("pause-and-memory", "first-key"):
            sys.exit(0)
        flood_phases()
    app = start_app()
    try:
        if idle_seconds > 0:
            app = measure_idle(app, idle_seconds, idle, idle_notes)
    except (e2e.Failure, e2e.webdriver.WebDriverError, OSError, AppEnded) as failure:
        # The throughput and echo rows below do not depend on it: say so and go on in a fresh app.
        print(f"# idle phases stopped early: {failure}", flush=True)
        app = fresh_app(app)
    if mib > 0:
        path = os.path.join(app.env["TMPDIR"], f"cat-{mib}m.txt")
        size = mib << 20
        make_file(path, size)
        baseline_cat = plain_cat_mbps(path, size)
        baseline_echo = bare_pty_echo_ms(app.env, keys)
        first = e2e.open_local_tab_from_more_menu(app)
        results.append(measure_pane(app, first, path, size, keys))
        app.execute(e2e.NO_WEBGL_JS)
        second = open_tab_from_tab_strip(app)
        measured = measure_pane(app, second, path, size, keys)
        if measured[0] == results[0][0]:
            results.pop(0)  # no WebGL here: the first pane measured the DOM renderer already
        results.append(measured)
        # Log markers on and off, alternating, each in a fresh page and pane on the same renderer; the
        # median of five runs each, so one slow moment of a busy machine does not decide.
        log_path = os.path.join(app.env["TMPDIR"], f"log-{mib}m.txt")
        make_log_file(log_path, size)
        for state in ("on", "off") * 5:
            app.execute(f"localStorage.setItem('tarnwick_terminal_log_highlighting', '{state}')")
            e2e.reload_page(app)
            app.execute(e2e.NO_WEBGL_JS)
            marker_runs[state].append(measure_pane(app, e2e.open_local_tab_from_more_menu(app), log_path, size, 5,
                                                   rounds=1))
finally:
    if app:
        app.close(False)
    xvfb.stop()


def backend_keystrokes():
    """The backend's own keystroke round trip in the same kind of shell, no page: write_session of
    one key to its echo on the session channel (local_shell_bench, keystrokes only)."""
    bench = os.path.join(os.path.dirname(binary), "bench", "local_shell_bench")
    if mib <= 0 or not os.access(bench, os.X_OK):
        return {}
    env = dict(os.environ, TARNWICK_LOCAL_SHELL_BENCH_KEYS_ONLY="1",
               SHELL=pwd.getpwuid(os.getuid()).pw_shell or "/bin/sh")
    out = subprocess.run([bench], env=env, capture_output=True, text=True, timeout=600).stdout
    figures = {}
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) > 2 and fields[0] == "BENCH":
            figures[fields[1]] = float(fields[2])
    return figures


backend = backend_keystrokes()


for layout, renderer, percent, by_name, load in idle:
    parts = ", ".join(f"{name} {share:.2f}%" for name, share in sorted(by_name.items(), key=lambda item: -item[1])
                      if share >= 0.005)
    report(f"pane idle CPU, {layout}", percent, "% core", None,
        f"{idle_seconds:.0f} s "
        f"{'from half a second after one key' if 'after a key' in layout else 'with nothing typed or printed'}, "
        f"{renderer} renderer, all "
        f"processes of the app: {parts or 'none measurable'}" + "".join(f"; {n}" for n in idle_notes if n.startswith(layout.split(",")[0])),
        target=("figure<=", 1), load_at_start=load)

if mib <= 0:
    sys.exit(0)
base_median, base_p99 = median_p99(baseline_echo)
for renderer, cat, samples, raw, pings, load in results:
    seconds = (cat["parsed"] - cat["first"]) / 1000
    mbps = cat_mbps(cat)
    from_enter = cat["bytes"] / ((cat["parsed"] - cat["enter"]) / 1000) / 1e6
    report(f"pane cat {mib} MiB, {renderer} renderer", mbps, "MB/s", baseline_cat,
        f"first byte to end marker parsed by xterm in {seconds:.2f}s, "
        f"{cat['bytes']} bytes written into xterm; the last batch reached the page at "
        f"{(cat['last'] - cat['first']) / 1000:.2f}s, xterm parsed the rest {cat['parsed'] - cat['last']:.0f} ms "
        f"later; from Enter {from_enter:.1f} MB/s; painted {cat['painted'] - cat['parsed']:.0f} ms after the "
        f"parse; median of runs {', '.join(f'{v:.2f}' for v in cat['runs'])} MB/s; baseline: the same cat into "
        f"/dev/null in a plain shell", target=("figure>=", 20), load_at_start=load)
    ceiling = raw_mbps(raw)
    report(f"raw xterm.write {mib} MiB, {renderer} renderer", ceiling, "MB/s", baseline_cat,
        f"the ceiling: the same amount of cat-shaped lines written straight into the same pane's xterm in the "
        f"same page (64 KiB writes, four in flight, write callbacks), no bridge, first write to last callback; "
        f"painted {raw['painted'] - raw['parsed']:.0f} ms after; median of runs "
        f"{', '.join(f'{v:.2f}' for v in raw['runs'])} MB/s; baseline as for the pane; the page's own xterm must carry "
        f"what the pane is asked to", target=("figure>=", 20), load_at_start=load)
    report(f"pane/xterm throughput ratio, {renderer} renderer", mbps, "MB/s", ceiling,
           "the median of the pane's cats against the median of the raw xterm.write ceilings, the two measured "
           "in alternation", target=("ratio>=", 0.8), load_at_start=load)
    echo = [s["parsed"] - s["input"] for s in samples]
    wire = [s["delivery"] - s["post"] for s in samples if s["post"] >= s["input"] and s["delivery"] >= s["post"]]
    painted = [s["painted"] - s["input"] for s in samples]
    median, p99 = median_p99(echo)
    # The trace of one keystroke, page side (medians over the keys whose stamps are in order): key
    # event to write_session posted, posted to its reply, posted to the echo's batch reaching the
    # page, that batch to the echo parsed by xterm, parsed to the next painted frame.
    traced = [s for s in samples if s["input"] <= s["post"] <= s["delivery"] <= s["parsed"]]
    def stage(a, b, among=traced):
        values = [s[b] - s[a] for s in among if s.get(a) and s.get(b)]
        return statistics.median(values) if values else float("nan")
    trace = (f"trace (medians): key to post {stage('input', 'post'):.2f} ms, post to write_session reply "
             f"{stage('post', 'reply', [s for s in traced if s.get('reply', 0) >= s['post']]):.2f} ms, post to echo batch "
             f"{stage('post', 'delivery'):.2f} ms, batch to parsed {stage('delivery', 'parsed'):.2f} ms, parsed to "
             f"painted {stage('parsed', 'painted'):.2f} ms; ")
    common = (f"{len(echo)} keys typed as real key events, through xterm's key handling, the write queue and "
              f"write_session (page clock in 1 ms steps); baseline: the same shell echoing on a bare pty")
    report(f"pane keystroke echo median, {renderer} renderer", median, "ms", base_median,
        "target on a quiet machine; " + trace + "write_session posted to echo reaching the page: median "
        f"{statistics.median(wire):.2f} ms; to the next painted frame: median {statistics.median(painted):.2f} ms; "
        + common, target=("figure<=", 5), load_at_start=load)
    report(f"pane keystroke echo p99, {renderer} renderer", p99, "ms", base_p99,
           f"to the next painted frame: p99 {median_p99(painted)[1]:.2f} ms; target on a quiet machine; " + common,
           target=("figure<=", 20), load_at_start=load)
    at_rest, drawing = (statistics.median(ping) for ping in pings)
    report(f"bridge round trip while the pane draws, {renderer} renderer", drawing, "ms", at_rest,
        f"get_app_version posted from the page to its reply, the pane redrawing all its rows right after each "
        f"post (median of {len(pings[1])}); baseline: the same call with the pane at rest (median of {len(pings[0])}); "
        f"what drawing a frame adds to a call leaving the page, as it does to a keystroke typed while the last "
        f"echo is drawn; target: within one frame at 60 Hz", target=("figure<=", 16), load_at_start=load)
    for stat, figure in (("median", median), ("p99", p99)):
        theirs = backend.get(f"local_shell_keystroke_round_trip_{stat}")
        if theirs:
            report(f"pane keystroke echo {stat} vs backend only, {renderer} renderer", figure, "ms", theirs,
                   "baseline: write_session of one key to its echo on the session channel in the same kind of "
                   "shell with no page (local_shell_bench); the difference is the bridge and the page; target as for "
                   "the row without the backend baseline",
                   target=("figure<=", 5 if stat == "median" else 20), load_at_start=load)

if marker_runs["on"] and marker_runs["off"]:
    on = [cat_mbps(run[1]) for run in marker_runs["on"]]
    off = [cat_mbps(run[1]) for run in marker_runs["off"]]
    report(f"pane cat {mib} MiB log, log markers on, {marker_runs['on'][0][0]} renderer", statistics.median(on), "MB/s",
           statistics.median(off),
        f"one line in four an error or warning; medians of runs on "
        f"{', '.join(f'{v:.2f}' for v in on)} MB/s and off {', '.join(f'{v:.2f}' for v in off)} MB/s, alternating; "
        f"baseline: the same cat with the markers switched off", target=("ratio>=", 0.9),
        load_at_start=marker_runs["on"][0][5])
PY
