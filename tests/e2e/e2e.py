"""End-to-end tests of the real Tarnwick window, driven by WebKitWebDriver under Xvfb.

Every test starts its own WebKitWebDriver, which launches `tarnwick --automation` with a fresh
temporary HOME and XDG directories; the runner owns one Xvfb for the whole run. Every process it
starts is stopped by its process id. Prints "e2e: N passed, M failed" and exits non-zero on failure.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import uuid

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

APP_ORIGIN = "tarnwick-ui://localhost"

# Page-side helpers, run in the page's own world by WebDriver.
CALL_JS = """
const [body, done] = [arguments[0], arguments[arguments.length - 1]];
window.webkit.messageHandlers.tarnwick.postMessage(body).then(
  (reply) => done({reply}), (error) => done({rejected: String(error)}));
"""

# Wraps the page's delivery hook so the test sees every entry the shell delivers, then passes the
# batch on to the page unchanged.
TAP_JS = """
if (!window.__e2eTap) {
  const original = window.__TARNWICK_IPC__;
  const tap = {batches: 0, channels: {}, events: [], bad: []};
  window.__e2eTap = tap;
  Object.defineProperty(window, "__TARNWICK_IPC__", {configurable: true, value: {deliver(batch) {
    tap.batches += 1;
    const entries = JSON.parse(batch);
    for (const e of entries) {
      if (e.k === "c") (tap.channels[e.id] ||= []).push([e.seq, e.msg]);
      else if (e.k === "e") tap.events.push([e.event, e.payload]);
      else tap.bad.push(e);
    }
    if (original) return original.deliver(batch);
  }}});
  // The page's own calls and their replies, as the bridge carried them.
  tap.calls = [];
  const handler = window.webkit.messageHandlers.tarnwick;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (body) => {
    const call = {body: JSON.parse(body), reply: null};
    tap.calls.push(call);
    return post(body).then((reply) => { call.reply = JSON.parse(reply); return reply; });
  };
}
return window.webkit.messageHandlers.tarnwick.postMessage !== undefined;
"""


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def eq(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def wait_until(probe, what, limit=60.0):
    """Polls `probe` until it returns a truthy value; the limit only bounds a hung run."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def alive(pid):
    """True while the process runs; a zombie waiting for its parent counts as ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def descendants(pid):
    out = []
    for child in children_of(pid):
        out += descendants(child) + [child]
    return out


def stop_pid(pid, grace=5.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + grace
    while time.monotonic() < end:
        if not alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        stop_pid(self.proc.pid)
        self.proc.wait()


class Home:
    """Fresh temporary HOME and XDG directories for one test."""

    def __init__(self, binary, display, keep_logs):
        self.binary = binary
        self.keep_logs = keep_logs
        self.root = tempfile.mkdtemp(prefix="tarnwick-e2e-")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self._dir("home"),
            "XDG_RUNTIME_DIR": self._dir("runtime"),
            "XDG_DATA_HOME": self._dir("data"),
            "XDG_CACHE_HOME": self._dir("cache"),
            "XDG_CONFIG_HOME": self._dir("config"),
            "XDG_STATE_HOME": self._dir("state"),
            "TMPDIR": self._dir("tmp"),
            "DISPLAY": display,
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        }

    def _dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=0o700)
        os.chmod(path, 0o700)
        return path

    def close(self, failed):
        if failed and self.keep_logs:
            print(f"    files kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class App(Home):
    """One WebKitWebDriver session around a fresh `tarnwick --automation` with its own HOME."""

    def __init__(self, binary, display, keep_logs):
        super().__init__(binary, display, keep_logs)
        self.log_path = os.path.join(self.root, "webdriver.log")
        self.log = open(self.log_path, "wb")
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=self.env,
                                       cwd=self.env["HOME"], stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        wait_until(self._driver_ready, "WebKitWebDriver to listen", 30)
        self.session = webdriver.new_session(self.base, binary, ["--automation"])
        self.app_pids = children_of(self.driver.pid)
        wait_until(lambda: self.execute("return document.readyState === 'complete'"), "the page to load")

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return json.loads(r.read()).get("value", {}).get("ready", False)
        except OSError:
            return False

    def execute(self, script, *args):
        return self.session.execute(script, *args)

    def execute_async(self, script, *args):
        return self.session.execute_async(script, *args)

    def listener_accepts(self):
        """Connections the test's local listener has seen, after one round trip through the page."""
        self.execute("return 1")
        return self.listener.accepted

    def call(self, cmd, args=None):
        """Posts one bridge call from the page and returns the parsed reply {"ok":…} or {"err":…}."""
        result = self.session.execute_async(CALL_JS, json.dumps({"cmd": cmd, "args": args or {}}))
        check("reply" in result, f"{cmd}: the call was rejected: {result}")
        check(isinstance(result["reply"], str), f"{cmd}: the reply is not JSON text: {result['reply']!r}")
        return json.loads(result["reply"])

    def tap(self):
        self.execute(TAP_JS)

    def close(self, failed):
        tree = descendants(self.driver.pid)
        self.session.delete()
        for pid in tree + self.app_pids:
            stop_pid(pid)
        stop_pid(self.driver.pid)
        self.driver.wait()
        self.log.close()
        super().close(failed)


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


def test_without_window(fn):
    """A test that starts the binary itself, with a fresh HOME but no WebDriver session."""
    fn.without_window = True
    TESTS.append(fn)
    return fn


@test
def page_loads_from_the_custom_scheme(app):
    eq(app.session.url(), APP_ORIGIN + "/index.html", "page address")
    info = app.execute("""
      return {protocol: location.protocol, origin: location.origin, title: document.title,
              secure: window.isSecureContext,
              resources: performance.getEntriesByType('resource').map(e => e.name),
              scripts: [...document.scripts].map(s => s.src)};
    """)
    eq(info["protocol"], "tarnwick-ui:", "scheme")
    eq(info["title"], "Ruvex", "title")
    check(info["secure"], "the app's scheme counts as a secure context")
    for name in info["resources"] + info["scripts"]:
        check(name.startswith(APP_ORIGIN + "/"), f"resource from elsewhere: {name}")
    # The window opens at its configured size, hidden until the page (or the fail-safe) shows it.
    rect = app.session._call("GET", "/window/rect")
    eq((rect["width"], rect["height"]), (1280, 820), "window size")
    wait_until(lambda: app.execute("return document.visibilityState") == "visible", "the window to be shown")
    # The minimum size holds.
    rect = app.session._call("POST", "/window/rect", {"width": 500, "height": 300})
    eq((rect["width"], rect["height"]), (900, 580), "window size after shrinking")
    # An address outside the table fails.
    missing = app.execute_async("""
      const done = arguments[arguments.length - 1];
      const s = document.createElement('script');
      s.src = '/assets/not-there.js';
      s.onload = () => done('loaded'); s.onerror = () => done('failed');
      document.head.appendChild(s);
    """)
    eq(missing, "failed", "unknown asset")


@test
def content_security_policy_blocks_eval_inline_script_and_connections(app):
    result = app.execute_async("""
      const done = arguments[arguments.length - 1];
      const out = {violations: []};
      document.addEventListener('securitypolicyviolation', e => out.violations.push(e.violatedDirective));
      try { out.eval = String(eval('6 * 7')); } catch (e) { out.eval = e.name; }
      try { out.func = String(new Function('return 1')()); } catch (e) { out.func = e.name; }
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      out.inline = window.__inlineRan;
      fetch(arguments[0]).then(() => 'connected', e => e.name).then(f => {
        out.fetch = f;
        setTimeout(() => done(out), 0);
      });
    """, f"http://127.0.0.1:{app.listener.port}/")
    eq(result["eval"], "EvalError", "eval")
    eq(result["func"], "EvalError", "new Function")
    eq(result["inline"], False, "inline script ran")
    eq(result["fetch"], "TypeError", "fetch to a local port")
    check(any(v.startswith("script-src") for v in result["violations"]), f"violations: {result['violations']}")
    check(any(v.startswith("connect-src") for v in result["violations"]), f"violations: {result['violations']}")
    eq(app.listener_accepts(), 0, "connections reaching the local listener")


@test
def invoke_returns_a_value_a_string_error_and_an_object_error(app):
    cases = [
        ("plugin:automation|echo", {"value": {"a": [1, "two", None]}}, {"ok": {"a": [1, "two", None]}}),
        ("plugin:automation|echo", {"value": None}, {"ok": None}),
        ("plugin:automation|echo", {"mode": "err", "value": "Host not found"}, {"err": "Host not found"}),
        ("plugin:automation|echo", {"mode": "err", "value": {"code": "conflict", "revision": "r1"}},
         {"err": {"code": "conflict", "revision": "r1"}}),
        ("get_app_version", {}, {"ok": "1.0.0"}),
        ("no_such_command", {}, {"err": "Command no_such_command not found"}),
        ("plugin:window|is_maximized", {}, {"ok": False}),
        ("plugin:automation|stream", {"count": 1}, {"err": "invalid args `onEvent` for command `stream`: "
                                                         "expected a channel"}),
        ("plugin:dialog|open", {"options": 5}, {"err": "invalid args `options` for command `open`: "
                                                      "invalid type: integer `5`, expected a map"}),
        ("plugin:window|set_fullscreen", {}, {"err": "invalid args `value` for command `set_fullscreen`: "
                                                     "command set_fullscreen missing required key value"}),
    ]
    for cmd, args, expected in cases:
        eq(app.call(cmd, args), expected, cmd)
    # A message that is not a call is answered, not dropped.
    result = app.execute_async(
        CALL_JS.replace("const [body, done] = [arguments[0], arguments[arguments.length - 1]];",
                        "const done = arguments[arguments.length - 1]; const body = {cmd: 1};"))
    eq(json.loads(result["reply"]), {"err": "The bridge message must be JSON text"}, "non-text message")


@test
def a_channel_stream_of_ten_thousand_records_arrives_complete_and_in_order(app):
    app.tap()
    count = 10_000
    replies = app.execute_async("""
      const done = arguments[arguments.length - 1];
      const post = (id) => window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(
        {cmd: 'plugin:automation|stream', args: {onEvent: {__channel: id}, count: arguments[0]}}));
      Promise.all([post(900001), post(900002)]).then(done, e => done(String(e)));
    """, count)
    eq([json.loads(r)["ok"]["sent"] for r in replies], [count, count], "records sent")
    for channel in ("900001", "900002"):
        wait_until(lambda: app.execute("return (window.__e2eTap.channels[arguments[0]] || []).length >= arguments[1]",
                                       channel, count), f"channel {channel} to fill")
        records = app.execute("return window.__e2eTap.channels[arguments[0]]", channel)
        eq(len(records), count, f"records on channel {channel}")
        for i, (seq, msg) in enumerate(records):
            if seq != i or msg != {"n": i}:
                raise Failure(f"channel {channel} entry {i}: seq {seq}, msg {msg}")
    eq(app.execute("return window.__e2eTap.bad"), [], "malformed entries")
    check(app.execute("return window.__e2eTap.batches") >= 2, "records arrive in batches")


@test
def a_reloaded_page_starts_with_fresh_channels_and_the_old_streams_stop(app):
    # A stream far too long to finish, then the page goes away under it.
    app.execute_async("""
      const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(
        {cmd: 'plugin:automation|stream', args: {onEvent: {__channel: 5}, count: 100000000}}));
      setTimeout(() => done(true), 100);
    """)
    app.session.navigate(APP_ORIGIN + "/index.html")
    wait_until(lambda: app.execute("return document.readyState === 'complete'"), "the page to load again")
    app.tap()
    # The new page reuses channel 5: its records start again at 0 and nothing of the old stream
    # reaches it.
    eq(app.call("plugin:automation|stream", {"onEvent": {"__channel": 5}, "count": 100})["ok"]["sent"], 100, "sent")
    wait_until(lambda: app.execute("return (window.__e2eTap.channels[5] || []).length >= 100"), "the new stream")
    app.call("get_app_version")  # one more round trip for anything stray to arrive
    records = app.execute("return window.__e2eTap.channels[5]")
    eq(records, [[i, {"n": i}] for i in range(100)], "records of the new page's channel")


@test
def shell_commands_outside_the_permission_set_are_refused(app):
    for name in ("window|outer_position", "window|set_title", "window|set_size", "window|hide", "shell|open",
                 "fs|read_file", "http|fetch", "webview|create_webview_window", "app|version", "event|emit",
                 "dialog|save", "dialog|message"):
        eq(app.call("plugin:" + name), {"err": f"The shell command `{name}` is not allowed"}, name)
    # Granted ones run.
    eq(app.call("plugin:window|is_fullscreen"), {"ok": False}, "is_fullscreen")
    check("ok" in app.call("plugin:event|listen", {"event": "tarnwick://desktop-launch"}), "event listen")
    eq(app.call("plugin:window|show"), {"ok": None}, "show")
    eq(app.call("plugin:window|set_focus"), {"ok": None}, "set_focus")
    # The link opener takes web addresses only; under automation it does not start a browser.
    for url in ("javascript:alert(1)", "file:///etc/passwd", "tarnwick://open?profile=x", "https://"):
        eq(app.call("plugin:opener|open_url", {"url": url}), {"err": "Only http and https addresses can be opened"}, url)
    eq(app.call("plugin:opener|open_url", {"url": "https://127.0.0.1:9/docs"}), {"ok": None}, "open_url")
    check(app.listener_accepts() == 0, "opening a link made no connection from the app")


@test
def navigation_to_an_outside_address_is_refused_before_any_connection(app):
    target = f"https://127.0.0.1:{app.listener.port}/"
    app.session.set_timeouts(page_load_ms=3000)
    try:
        app.session.navigate(target)
    except webdriver.WebDriverError:
        pass  # the load the driver waits for never happens
    eq(app.session.url(), APP_ORIGIN + "/index.html", "address after navigating away")
    result = app.execute_async("""
      const [target, done] = [arguments[0], arguments[arguments.length - 1]];
      const opened = window.open(target);
      const a = document.createElement('a');
      a.href = target; a.target = '_blank'; a.id = 'e2e-link'; a.textContent = 'outside';
      document.body.appendChild(a);
      location.href = target;
      setTimeout(() => done({opened: opened === null, href: location.href}), 200);
    """, target)
    eq(result, {"opened": True, "href": APP_ORIGIN + "/index.html"}, "page-side attempts")
    # A real click on a link to the outside is handed to the backend, never loaded here.
    link = app.session._call("POST", "/element", {"using": "css selector", "value": "#e2e-link"})
    app.session._call("POST", f"/element/{list(link.values())[0]}/click", {})
    eq(len(app.session.window_handles()), 1, "windows")
    eq(app.execute("return location.href"), APP_ORIGIN + "/index.html", "address after the click")
    eq(app.listener_accepts(), 0, "connections reaching the outside address")


@test
def a_second_launch_with_an_argument_reaches_the_first_instance(app):
    app.tap()
    link = f"tarnwick://open?profile={uuid.uuid4()}"
    workdir = tempfile.mkdtemp(dir=app.env["TMPDIR"])
    env = dict(app.env)
    del env["DISPLAY"]  # the hand-over happens before any window exists
    second = subprocess.run([app.binary, link], env=env, cwd=workdir, capture_output=True, timeout=60)
    eq(second.returncode, 0, f"second launch exit status ({second.stderr.decode(errors='replace')})")
    handovers = wait_until(lambda: app.call("plugin:automation|handovers")["ok"], "the hand-over")
    eq(handovers, [{"args": [app.binary, link], "cwd": workdir}], "hand-overs received")
    # The link goes to the launch queue and the page is told.
    wait_until(lambda: app.execute("return window.__e2eTap.events.some(e => e[0] === 'tarnwick://desktop-launch')"),
               "the launch event")
    # The page drains the queue when told; what it took is the link's host id.
    host_id = link.split("=", 1)[1]
    taken = wait_until(lambda: app.execute("""
      return window.__e2eTap.calls.filter(c => c.body.cmd === 'take_desktop_launches' && c.reply)
                                  .flatMap(c => c.reply.ok || []);"""), "the page to take the launch")
    eq(taken, [host_id], "launches the page took")
    # Only one instance runs.
    eq(len([p for p in children_of(app.driver.pid) if p in app.app_pids]), 1, "running instances")


@test
def closing_the_main_window_ends_the_process(app):
    pids = list(app.app_pids)
    check(pids and all(alive(p) for p in pids), "the app runs")
    try:
        app.call("plugin:window|close")
    except (webdriver.WebDriverError, OSError):
        pass  # the page may go before its reply does
    wait_until(lambda: not any(alive(p) for p in pids), "the process to end")


@test_without_window
def building_without_a_display_is_fatal_with_status_101(home):
    env = dict(home.env)
    del env["DISPLAY"]
    env.pop("WAYLAND_DISPLAY", None)
    result = subprocess.run([home.binary], env=env, cwd=env["HOME"], capture_output=True, timeout=60)
    eq(result.returncode, 101, "exit status")
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    check(lines and lines[-1].startswith("error while building Tarnwick: "), f"stderr: {lines}")


class Listener:
    """A TCP listener on 127.0.0.1 that counts connections; nothing should ever reach it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


def run_one(fn, binary, display, keep_logs):
    listener = Listener()
    app = None
    ok = False
    try:
        if getattr(fn, "without_window", False):
            app = Home(binary, display, keep_logs)
        else:
            app = App(binary, display, keep_logs)
            app.listener = listener
        fn(app)
        ok = True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
        print(f"FAIL {fn.__name__}: {detail}")
    finally:
        if app:
            app.close(not ok)
        listener.close()
    return ok


def run(binary, only, keep_logs):
    xvfb = Xvfb()
    passed = failed = 0
    try:
        for fn in TESTS:
            if only and only not in fn.__name__:
                continue
            start = time.monotonic()
            if run_one(fn, binary, xvfb.display, keep_logs):
                passed += 1
                print(f"ok   {fn.__name__} ({time.monotonic() - start:.1f}s)")
            else:
                failed += 1
    finally:
        xvfb.stop()
    print(f"e2e: {passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep-logs", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    for tool in ("WebKitWebDriver", "Xvfb"):
        if not shutil.which(tool):
            print(f"e2e: {tool} is missing (install webkit2gtk-driver and xvfb)")
            print("e2e: 0 passed, 1 failed")
            return 1
    if not os.access(binary, os.X_OK):
        print(f"e2e: {binary} is not built")
        print("e2e: 0 passed, 1 failed")
        return 1
    return run(binary, args.only, args.keep_logs)


if __name__ == "__main__":
    sys.exit(main())
