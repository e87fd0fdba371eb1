#!/usr/bin/env bash
# The file manager in the real webview, under Xvfb and WebKitWebDriver (the e2e harness's app),
# against the e2e sshd on 127.0.0.1, one host tab in "Terminal and files" view:
#  - a 1 GiB download started from the interface (the row's download button: the transfer list,
#    its progress channel, the popover rows) until its row reads completed, against the same
#    download through the backend alone (`start_transfer` posted from the page on a bare channel of
#    its own, no store, no rows) and against OpenSSH `sftp` (one `get`, its connection set-up, a
#    batch of `pwd` timed in the same run, taken off: our side's connection is open before the
#    clock), all into the same folder, interleaved, medians of the runs with their spread; target
#    ratio >= 0.9 against each;
#  - typing in the tab's SSH terminal pane while the interface download runs: one real key event
#    (WebDriver key actions) from its keydown in the pane's input field until its echo is parsed
#    (median, p95; the page's clock steps in whole milliseconds), against the same with nothing
#    running (typed before each run); target median under 20 ms.
# Prints BENCH rows (see bench_report.py). Five runs of 1 GiB take about two minutes on a quiet
# machine.
#   bash bench/file_manager_bench.sh <build dir> [MiB] [runs]
set -euo pipefail
BUILD_DIR="${1:-build}"
MIB="${2:-1024}"
RUNS="${3:-5}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$ROOT" "$(realpath "$BUILD_DIR")/tarnwick" "$MIB" "$RUNS" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time
root, binary, mib, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
sys.path.insert(0, os.path.join(root, "bench"))
import e2e  # noqa: E402
import webdriver  # noqa: E402
from bench_report import load_average, median, percentile, report, spread  # noqa: E402

# The file manager suite's helpers (opening a host's files view and trusting its key, the path a
# pane shows).
suite = dict(vars(e2e))
exec(compile(open(os.path.join(root, "tests", "e2e", "suite_file_manager.py")).read(), "suite_file_manager.py", "exec"), suite)

# Sees every batch the shell delivers: the final record of the backend-only channel, and when an
# interface transfer row turns completed or fails (with the row's text, which holds the error).
HOOKS_JS = """
if (!window.__fmBench) {
  const b = window.__fmBench = {channelDone: {}, channelFailed: {}, rowDone: 0, rowFailed: ''};
  const original = window.__TARNWICK_IPC__;
  Object.defineProperty(window, '__TARNWICK_IPC__', {configurable: true, value: {deliver(batch) {
    try {
      for (const e of JSON.parse(batch)) {
        if (e.k !== 'c' || e.id < 900000 || !e.msg) continue;
        if (e.msg.status === 'completed') b.channelDone[e.id] = performance.now();
        if (e.msg.status === 'failed' || e.msg.status === 'cancelled') b.channelFailed[e.id] = e.msg.error || e.msg.status;
      }
    } catch (error) {}
    return original.deliver(batch);
  }}});
  new MutationObserver(() => {
    // Rows are newest first: the first one is the download just started.
    const newest = document.querySelector('[data-testid="transfer-row"]');
    if (b.rowDone !== 0 || !newest || performance.now() <= b.start) return;
    if (newest.dataset.status === 'completed') b.rowDone = performance.now();
    if (newest.dataset.status === 'failed' || newest.dataset.status === 'cancelled') b.rowFailed = newest.textContent;
  }).observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-status']});
}
return true;
"""

BACKEND_JS = """
const [connId, localPath, remotePath, channel, done] = arguments;
window.__fmBench.start = performance.now();
window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({cmd: 'start_transfer', args: {
  connId, taskId: crypto.randomUUID(), direction: 'download', localPath, remotePath, onProgress: {__channel: channel}}}))
  .then((reply) => { window.__fmBench.reply = reply; });
done(true);
"""

INTERFACE_JS = """
const [row, done] = arguments;
window.__fmBench.start = performance.now();
window.__fmBench.rowDone = 0;
window.__fmBench.rowFailed = '';
document.querySelector(row + ' [data-testid="file-row-transfer"]').click();
done(true);
"""

# Typing goes as real key events (WebDriver key actions, which WebKit dispatches as it does the
# keyboard's) into the pane's focused input field. ARM_JS readies one key's measurement: from the
# keydown reaching the field to the shell's echo parsed by xterm; WAIT_JS hands back its time.
ARM_JS = e2e.TERMINAL_OF_JS + """
const [paneId] = arguments;
const terminal = terminalOf(paneId);
if (document.activeElement !== terminal.textarea) terminal.focus();
const buffer = terminal.buffer.active;
const position = () => buffer.cursorX + buffer.cursorY * 10000 + buffer.baseY * 100000000;
const key = window.__fmKey = {down: 0, echo: 0, before: position()};
terminal.textarea.addEventListener('keydown', () => { key.down = performance.now(); }, {capture: true, once: true});
const sub = terminal.onWriteParsed(() => {
  if (key.down && position() !== key.before) {
    key.echo = performance.now();
    sub.dispose();
  }
});
key.dispose = () => sub.dispose();
return true;
"""

# The key's time, or -1 when its echo has not come in 5 s (the shell was busy elsewhere).
WAIT_JS = """
const done = arguments[arguments.length - 1];
const key = window.__fmKey, limit = performance.now() + 5000;
const poll = () => {
  if (key.echo) return done(key.echo - key.down);
  if (performance.now() > limit) { key.dispose(); return done(-1); }
  setTimeout(poll, 1);
};
poll();
"""


def key_time(app, pane):
    app.execute(ARM_JS, pane)
    app.session.type_keys("x")
    return app.execute_async(WAIT_JS)


def clear_line(app, pane):
    app.execute(ARM_JS, pane)
    app.session.press("u", webdriver.CONTROL)
    app.execute_async(WAIT_JS)


def typing(app, pane, until, limit=400):
    """Keys typed one after another until `until()` or the limit; the line is cleared with Ctrl+U
    every 40 keys and at the end, so the prompt never wraps."""
    samples, pending = [], 0
    while len(samples) < limit and not until():
        samples.append(key_time(app, pane))
        pending += 1
        if pending == 40:
            clear_line(app, pane)
            pending = 0
        time.sleep(0.02)
    if pending:
        clear_line(app, pane)
    return [ms for ms in samples if ms >= 0]


def sftp(sshd, batch):
    """Seconds for one OpenSSH sftp run of the batch, process start and connection included."""
    start = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", "-", "-i", sshd.key, "-P", str(sshd.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    # The key exchange ours negotiates; OpenSSH's own first choice costs more.
                    "-o", "KexAlgorithms=curve25519-sha256",
                    f"{sshd.user}@127.0.0.1"], input=batch, text=True, check=True, capture_output=True)
    return time.monotonic() - start


xvfb = e2e.Xvfb()
app = None
sshd = None
shm = tempfile.mkdtemp(prefix="tarnwick-fm-bench-", dir="/dev/shm")
try:
    app = e2e.App(binary, xvfb.display, keep_logs=False)
    app.artefacts, app.test_name = tempfile.mkdtemp(prefix="tarnwick-fm-bench-shots-"), "bench"
    e2e.wait_for_app(app)
    sshd = e2e.Sshd(app.root)
    remote = os.path.join(shm, "remote")
    os.makedirs(remote)
    source = os.path.join(remote, "big.bin")
    with open(source, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(chunk)
    inbox = os.path.join(app.env["HOME"], "inbox")
    os.makedirs(inbox)
    target = os.path.join(inbox, "big.bin")

    host_id = suite["_open_files"](app, sshd, remote, "bench-box")
    e2e.click(app, e2e.testid("view-switch-split"))
    pane = e2e.wait_until(lambda: e2e.visible_pane_ids(app), "the terminal pane of the split view")[0]
    e2e.wait_connected(app, pane)
    e2e.wait_until(lambda: "big.bin" in e2e.file_names(app, "remote"), "the remote listing in the split view")
    # The local side of the files view receives into the inbox.
    e2e.click(app, e2e.testid("file-split-toggle"))
    e2e.click(app, e2e.file_pane("local") + " " + e2e.testid("file-path"))
    app.execute("document.querySelector(arguments[0]).select()", e2e.testid("file-path-input"))
    app.session.type_keys(inbox + "\ue007")
    e2e.wait_until(lambda: suite["_path"](app, "local") == inbox, "the local inbox")
    e2e.click(app, e2e.testid("file-split-toggle"))
    app.execute(HOOKS_JS)
    reply = app.call("connect_remote_files", {"hostId": host_id, "quickConfig": None, "sshSessionId": None,
                                              "authAttemptId": None})
    e2e.check("ok" in reply, f"connect_remote_files: {reply}")
    conn_id = reply["ok"]["connId"]

    size = mib << 20
    rates = {"backend": [], "interface": [], "sftp": []}
    setups, gets = [], []
    typed_busy, typed_idle = [], []
    row = e2e.file_entry("remote", "big.bin")
    load = load_average()
    for run in range(runs):
        typed_idle += typing(app, pane, lambda: False, 20)
        if os.path.exists(target):
            os.remove(target)
        channel = 900000 + run
        app.execute_async(BACKEND_JS, conn_id, target, source, channel)
        done = e2e.wait_until(lambda: app.execute("const b = window.__fmBench; const id = arguments[0];"
                                                  "return b.channelDone[id] || (b.channelFailed[id] ? -1 : 0)", channel),
                              "the backend-only download", 600)
        e2e.check(done > 0, "the backend-only download failed: " +
                  str(app.execute("return window.__fmBench.channelFailed[arguments[0]]", channel)))
        rates["backend"].append(size / ((done - app.execute("return window.__fmBench.start")) / 1000) / (1 << 20))

        os.remove(target)
        # The local listing must not show the backend's copy, or the row's download asks first.
        e2e.click(app, e2e.testid("file-split-toggle"))
        e2e.click(app, e2e.file_pane("local") + " " + e2e.testid("file-refresh"))
        e2e.wait_until(lambda: "big.bin" not in e2e.file_names(app, "local"), "the local listing without big.bin")
        e2e.click(app, e2e.testid("file-split-toggle"))
        if e2e.shown(app, e2e.testid("transfer-clear")):
            e2e.click(app, e2e.testid("transfer-clear"))
        app.execute_async(INTERFACE_JS, row)
        finished = lambda: app.execute("return window.__fmBench.rowDone > 0 || window.__fmBench.rowFailed !== ''")
        typed_busy += typing(app, pane, finished)
        try:
            e2e.wait_until(finished, "the interface download", 600)
        except e2e.Failure:
            shot = os.path.join(tempfile.gettempdir(), "file-manager-bench-failure.png")
            with open(shot, "wb") as f:
                f.write(app.session.screenshot())
            print(f"screenshot of the failure: {shot}", file=sys.stderr)
            raise
        failed = app.execute("return window.__fmBench.rowFailed")
        e2e.check(not failed, f"the interface download's row reads: {failed}")
        elapsed = app.execute("return window.__fmBench.rowDone - window.__fmBench.start") / 1000
        rates["interface"].append(size / elapsed / (1 << 20))
        e2e.check(os.path.getsize(target) == size, "the interface download's size")

        os.remove(target)
        setups.append(sftp(sshd, "pwd\n"))
        gets.append(sftp(sshd, f"get {source} {target}\n"))
        e2e.check(os.path.getsize(target) == size, "sftp's download's size")

    rates["sftp"] = [size / (elapsed - median(setups)) / (1 << 20) for elapsed in gets]
    middle = {name: median(values) for name, values in rates.items()}
    spreads = (f"medians of {runs} interleaved runs: interface {spread(rates['interface'])}, backend "
               f"{spread(rates['backend'])}, sftp {spread(rates['sftp'])} MiB/s")
    report(f"file manager: {mib} MiB download from the interface", middle["interface"], "MiB/s", middle["backend"],
           f"baseline: the backend alone (start_transfer on a bare channel, no rows); {spreads}",
           target=("ratio>=", 0.9), load_at_start=load)
    report(f"file manager: {mib} MiB download from the interface vs sftp", middle["interface"], "MiB/s",
           middle["sftp"],
           f"baseline: OpenSSH sftp get, same server and folder, less its set-up (a batch of pwd, median "
           f"{median(setups) * 1000:.0f} ms); {spreads}", target=("ratio>=", 0.9), load_at_start=load)
    report("file manager: typing echo during the download (median)", median(typed_busy), "ms", median(typed_idle),
           f"{len(typed_busy)} keys during the interface downloads, p95 {percentile(typed_busy, 0.95):.1f} ms; "
           f"baseline: {len(typed_idle)} keys with nothing running, typed before each run, p95 "
           f"{percentile(typed_idle, 0.95):.1f} ms; real key events, keydown to parsed echo on the page's clock "
           f"(whole ms); target median under 20 ms",
           target=("figure<=", 20.0), load_at_start=load)
    print(f"rates MiB/s: {rates}", file=sys.stderr)
finally:
    if sshd:
        sshd.close()
    if app:
        app.close(False)
    xvfb.stop()
    shutil.rmtree(shm, ignore_errors=True)
    if app:
        shutil.rmtree(app.artefacts, ignore_errors=True)
PY
