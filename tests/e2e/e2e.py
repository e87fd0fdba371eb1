"""End-to-end tests of the real Tarnwick window, driven by WebKitWebDriver under Xvfb.

Every test starts its own WebKitWebDriver, which launches `tarnwick-e2e --automation` (the app plus
the hooks through which a test names its own update server and CAs) with a fresh temporary HOME and
XDG directories; tests marked @test_of_the_app launch the app `make run` starts instead. With
--jobs N the tests are shared out over N runner processes, each with an Xvfb of its own that it
keeps for the whole run, taking the next test as it finishes one, the longest first (see `lasts`);
without --jobs there are as many runners as the cores this process may use allow (see
`default_jobs`). Tests marked @runs_alone load
their cores on purpose: where there are cores enough, they run one at a time in a runner of their
own pinned to cores of their own, beside the other runners on the rest; on fewer cores they run
after the others, one at a time. Every process the runners start is stopped by its process id.
With --free-cores FILE the run says which of its cores no test needs any more, so that other work
can start there while the @runs_alone tests go on (see `write_free_cores`).
Prints "e2e: N passed, M failed" and exits non-zero on failure.
"""
import argparse
import fcntl
import glob
import json
import multiprocessing
import os
import pwd
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import uuid
import zlib

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
import xscreen  # noqa: E402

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


# The screen of each Xvfb this process started, by display name: screenshots are read from there.
SCREENS = {}

# Large enough for every window size the suites set (up to 1920x1080 at the top left corner, where
# the window opens without a window manager), so a screenshot always finds the whole viewport. The
# server's pointer rests in the middle of the screen (the driver's input never moves it) and is
# drawn into the screen the screenshots read: at 3840x2400 it rests outside every window.
SCREEN_SIZE = "3840x2400x24"


# How long a key must be held before the server repeats it, and then between repeats, in ms: a
# minute, longer than any test holds a key however late its release comes.
KEY_REPEAT_AFTER_MS = 60000


class Xvfb:
    """A virtual X server that repeats no key a test types: a test's key is pressed and released by
    xdotool, and on a loaded machine the release can reach the server over 660 ms (the default
    delay) after the press, where the server would start repeating the key (a dead key twice gives
    its own character, ¨ or ^, and the letter after it comes plain; Enter held gives blank lines;
    xdotool lets go of AltGr before the letter, so AltGr+s gives ß and then a plain s).

    `-r` turns repeat off only until something turns it on again: XAutoRepeatOn does, and so does
    any change of the keyboard's XKB controls, whichever control it sets (the server's XKB repeat
    control stays on under `-r`, and each such change turns the core repeat on to match it); the
    accessibility registry that the app's accessibility bus starts on the display sends one when it
    relatches latched modifiers. A runner's server also had repeat turned on between two tests with
    neither request sent, first for the XTEST keyboard alone while the core state still said off.
    So the delay before a repeat is a minute as well, which none of these changes."""

    def __init__(self):
        self.fbdir = tempfile.mkdtemp(prefix="tarnwick-xvfb-")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN_SIZE, "-fbdir", self.fbdir,
             "-nolisten", "tcp", "-r", "-ardelay", str(KEY_REPEAT_AFTER_MS), "-arinterval", str(KEY_REPEAT_AFTER_MS)],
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
        SCREENS[self.display] = xscreen.Framebuffer(xscreen.screen_file(self.fbdir))

    def stop(self):
        SCREENS.pop(getattr(self, "display", None), None)
        stop_pid(self.proc.pid)
        self.proc.wait()
        shutil.rmtree(self.fbdir, ignore_errors=True)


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
        if failed:
            self._save_logs()
        if failed and self.keep_logs:
            print(f"    files kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def _save_logs(self):
        """A failed test's logs (the app's, which its driver collects, and those of the servers the
        test started) go beside its artefacts, where they stay when its folder goes: a failure seen
        once under load is read from them."""
        artefacts = getattr(self, "artefacts", None)
        if artefacts is None:
            return
        target = os.path.join(artefacts, self.test_name, "logs")
        for folder, _, names in os.walk(self.root):
            for name in names:
                if not name.endswith(".log"):
                    continue
                relative = os.path.relpath(os.path.join(folder, name), self.root)
                os.makedirs(os.path.join(target, os.path.dirname(relative)), exist_ok=True)
                try:
                    shutil.copyfile(os.path.join(folder, name), os.path.join(target, relative))
                except OSError as e:
                    print(f"    log {relative} not kept: {e}")
        print(f"    logs kept in {target}")


class App(Home):
    """One WebKitWebDriver session around a fresh `tarnwick --automation` with its own HOME.

    `stop` and `start` end and relaunch the app in the same HOME, for tests of what it left behind."""

    def __init__(self, binary, display, keep_logs, prepare=None):
        super().__init__(binary, display, keep_logs)
        self.log_path = os.path.join(self.root, "webdriver.log")
        self.log = open(self.log_path, "wb")
        self.driver = None
        # What the test's `prepare` (see `prepared_by`) started for the app; the test closes it.
        self.prepared = prepare(self) if prepare is not None else None
        try:
            self.start()
        except BaseException:
            if self.prepared is not None:
                self.prepared.close()
            raise

    def start(self):
        port = free_port()
        # The driver starts the app with its own standard output and error: what the app and its
        # web processes write goes to webdriver.log, which a failed test keeps.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=self.env,
                                       cwd=self.env["HOME"], stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        wait_until(self._driver_ready, "WebKitWebDriver to listen", 30)
        self.session = webdriver.new_session(self.base, self.binary, ["--automation"])
        screen = SCREENS.get(self.env["DISPLAY"])
        if screen is not None:
            self.session.capture = lambda: viewport_screenshot(self, screen)
        self.app_pids = children_of(self.driver.pid)
        wait_until(lambda: self.execute("return document.readyState === 'complete'"), "the page to load")

    def stop(self):
        """Ends the app and its driver and waits for every process of theirs to go."""
        if self.driver is None:
            return
        tree = descendants(self.driver.pid)
        self.session.delete()
        for pid in tree + self.app_pids:
            stop_pid(pid)
        stop_pid(self.driver.pid)
        self.driver.wait()
        self.driver = None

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
        self.stop()
        self.log.close()
        super().close(failed)


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


def test_of_the_app(fn):
    """A test of the app itself (`tarnwick --automation`), which has none of the test executable's hooks."""
    fn.of_the_app = True
    TESTS.append(fn)
    return fn


def runs_alone(fn):
    """A test that loads every core it may use on purpose, so it runs where no other test does: on
    cores of its own, or after the other tests."""
    fn.alone = True
    return fn


def prepared_by(prepare):
    """The test's app starts for the first time only after `prepare(app)` has run in the test's fresh
    HOME: it sets what the app's environment must hold and starts what the app must find running
    (returning that, with a `close`, as `app.prepared`, or None), so the test need not start the
    app, stop it and start it again."""
    def mark(fn):
        fn.prepare = prepare
        return fn
    return mark


def lasts(seconds):
    """About how long the test takes, in seconds, on a loaded 8-core run (one that takes half a
    minute or more says so). Each runner takes the longest test left first, so a run does not end
    waiting on a long test it started last; tests that say nothing come after, in the order they
    were added."""
    def mark(fn):
        fn.seconds = seconds
        return fn
    return mark


def longest_first(tests):
    return sorted(tests, key=lambda fn: -getattr(fn, "seconds", 0))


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
def a_stream_longer_than_one_batch_arrives_complete_and_in_order_on_two_channels(app):
    app.tap()
    # Enough records that the two streams cannot fit one batch (2 MiB of text), however early or
    # late the page asks: whether a smaller stream came in one batch or several was a race.
    count = 60_000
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
    # The clipboard's writer takes a text and nothing else.
    eq(app.call("plugin:clipboard|write_text"),
       {"err": "invalid args `text` for command `write_text`: command write_text missing required key text"}, "no text")
    check("err" in app.call("plugin:clipboard|write_text", {"text": 5}), "a number for a text")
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


# --- The interface: the startup gate, chrome, tabs and terminal panes ---------------------------

def testid(name, **attributes):
    """A CSS selector for an element by its data-testid and further data attributes."""
    extra = "".join(f'[data-{key.replace("_", "-")}="{value}"]' for key, value in attributes.items())
    return f'[data-testid="{name}"]{extra}'


def shown(app, selector):
    return app.execute("return document.querySelector(arguments[0]) !== null", selector)


def wait_shown(app, selector, what=None):
    wait_until(lambda: shown(app, selector), what or selector)


def click(app, selector, covered_limit=10.0):
    # React may draw the element anew between finding and clicking it (a list updated by a record
    # that came meanwhile); the element the selector names then is the one to click. A click the
    # driver finds covered (a dialog on its way out) is not sent at all; it is tried again, as a user
    # waits for the cover to go, and fails if the cover stays.
    stale = 0
    end = time.monotonic() + covered_limit
    while True:
        try:
            app.session.click(app.session.find(selector))
            return
        except webdriver.WebDriverError as e:
            if e.error == "stale element reference" and stale < 4:
                stale += 1
            elif e.error == "element click intercepted" and time.monotonic() < end:
                print(f"    click on {selector} covered; trying again", flush=True)
            else:
                raise
            time.sleep(0.1)


def text_of(app, selector):
    return app.execute("return document.querySelector(arguments[0]).textContent", selector)


def pointer_at(app, selector, steps=()):
    """Moves the pointer onto the element (which shows what appears on hover), then runs the
    given pointer steps there."""
    origin = {webdriver.Session.ELEMENT_KEY: app.session.find(selector)}
    actions = [{"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0}] + list(steps)
    app.session._call("POST", "/actions", {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    app.session._call("DELETE", "/actions")


# Counts the page's clicks (with the click count the browser gave each) and double-clicks, at the
# window before any handler of the page sees them.
CLICK_COUNTER_JS = """
const counter = {details: [], doubles: 0};
counter.click = (event) => counter.details.push(event.detail);
counter.dblclick = () => { counter.doubles += 1; };
addEventListener('click', counter.click, true);
addEventListener('dblclick', counter.dblclick, true);
window.__e2eClicks = counter;
"""

CLICK_COUNTER_END_JS = """
const counter = window.__e2eClicks;
removeEventListener('click', counter.click, true);
removeEventListener('dblclick', counter.dblclick, true);
delete window.__e2eClicks;
"""


def double_click_on(app, selector, tries=5):
    """A user's double-click on the element's centre, as real X button events.

    The browser takes two presses for one double-click only when the X server stamped them close
    together; on a loaded machine even xdotool's two clicks can be stamped apart, and the page then
    gets two single clicks (which select and open nothing). The page's own events tell which it
    got: two single clicks are double-clicked again, as a user does whose double-click was too
    slow, well after them so the new presses are not counted with the old. Exactly one double-click
    reaches the page."""
    app.execute(CLICK_COUNTER_JS)
    try:
        for attempt in range(tries):
            if attempt:
                # Past the double-click time: the next press starts a count of its own.
                time.sleep(1.0)
            clicks_before = len(app.execute("return window.__e2eClicks.details"))
            xdotool(app, "mousemove", *screen_point(app, selector))
            xdotool(app, "click", "--repeat", 2, "--delay", 30, 1)
            counted = wait_until(lambda: (lambda c: c if len(c["details"]) >= clicks_before + 2 else None)(
                app.execute("return window.__e2eClicks")), f"both clicks of the double-click on {selector}")
            if counted["doubles"]:
                eq(counted["doubles"], 1, f"double-clicks the page got on {selector} (clicks {counted['details']})")
                return
            print(f"    the double-click on {selector} came as single clicks {counted['details']}; again", flush=True)
        raise Failure(f"{tries} double-clicks on {selector} all came as single clicks")
    finally:
        app.execute(CLICK_COUNTER_END_JS)
        # The X pointer back off the window, where each test starts it: it draws into screenshots
        # and holds rows in their hover state.
        width, height = SCREEN_SIZE.split("x")[:2]
        xdotool(app, "mousemove", int(width) - 1, int(height) - 1)


def file_pane(side):
    """The files view's "local" or "remote" pane."""
    return f'[data-file-pane="{side}"]'


def file_entry(side, name):
    return file_pane(side) + " " + testid("file-entry") + f'[data-name="{name}"]'


def file_names(app, side):
    return app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.dataset.name)",
                       file_pane(side) + " " + testid("file-entry"))


def pending_dialogs(app):
    """The native file dialogs waiting for an answer (only under --automation)."""
    reply = app.call("plugin:automation|file_dialogs")
    check("ok" in reply, f"file_dialogs: {reply}")
    return reply["ok"]


def answer_dialog(app, paths, kind=None):
    """Waits for the dialog the page's action opened, checks its kind when given, answers with paths
    (or None for a cancel) and returns the request."""
    waiting = wait_until(lambda: pending_dialogs(app), f"a {kind or 'file'} dialog to open")
    if kind is not None:
        eq(waiting[0]["kind"], kind, "dialog kind")
    reply = app.call("plugin:automation|answer_file_dialog", {"paths": paths})
    check("ok" in reply, f"answer_file_dialog: {reply}")
    return waiting[0]


def wait_for_app(app):
    """The startup gate let the interface through."""
    wait_shown(app, testid("app-root"), "the startup gate to show the app")
    check(not shown(app, testid("startup-screen")), "the startup screen stays up next to the app")


def recorded_calls(app, cmd):
    """Replies of the page's own calls of one command since `tap`, once answered."""
    return app.execute("return window.__e2eTap.calls.filter(c => c.body.cmd === arguments[0] && c.reply)"
                       ".map(c => c.reply)", cmd)


# Finds the xterm.js terminal of a pane: the terminal view keeps it in a ref next to its connection;
# React's fiber of the view's host element leads to that ref. Reading it changes nothing.
TERMINAL_OF_JS = """
const livePaneOf = (paneId) => {
  const box = document.querySelector(`[data-testid="pane-box"][data-pane-id="${paneId}"]`);
  const host = box && box.querySelector('[data-testid="terminal-host"]');
  if (!host) return null;
  const key = Object.keys(host).find((k) => k.startsWith('__reactFiber$'));
  for (let fiber = key ? host[key] : null; fiber; fiber = fiber.return) {
    for (let hook = fiber.memoizedState; hook && typeof hook === 'object' && 'next' in hook; hook = hook.next) {
      const live = hook.memoizedState && hook.memoizedState.current;
      if (live && live.terminal && live.terminal.buffer && live.connection) return live;
    }
  }
  return null;
};
const terminalOf = (paneId) => {
  const live = livePaneOf(paneId);
  return live ? live.terminal : null;
};
const rendererOf = (paneId) => {
  const box = document.querySelector(`[data-testid="pane-box"][data-pane-id="${paneId}"]`);
  if (!box || !box.querySelector('.xterm-screen')) return 'none';
  if (box.querySelector('.xterm-rows')) return 'dom';
  return box.querySelector('.xterm-screen canvas:not(.xterm-link-layer)') ? 'webgl' : 'none';
};
"""

PANE_TEXT_JS = TERMINAL_OF_JS + """
const paneId = arguments[0];
const terminal = terminalOf(paneId);
if (!terminal) return null;
const buffer = terminal.buffer.active;
const lines = [];
for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
const rows = document.querySelector(`[data-testid="pane-box"][data-pane-id="${paneId}"] .xterm-rows`);
return {renderer: rendererOf(paneId), lines,
        drawn: rows ? [...rows.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null};
"""


# What every pane (those of hidden tabs too) shows of itself: the state its terminal view marks,
# the header's status line (the hop and stage while connecting, the error after a failure), the
# host-key question, the Reconnect button and the countdown to an automatic reconnect, the route
# panel when it is open. The route itself (each hop's stages, what the route panel lists) is read
# from the pane's connection, as the panel reads it, so it is known without opening the panel.
PANES_JS = TERMINAL_OF_JS + """
const text = (element) => (element ? element.textContent.replace(/\\s+/g, ' ').trim() : null);
return [...document.querySelectorAll('[data-testid="pane-box"]')].map((box) => {
  const find = (name) => box.querySelector(`[data-testid="${name}"]`);
  const pane = find('terminal-pane');
  const status = find('pane-status');
  const hostKey = find('host-key-dialog');
  const panel = find('route-panel');
  const report = {
    paneId: box.dataset.paneId, tabId: box.dataset.tabId, visible: box.dataset.visible === 'true',
    state: pane ? pane.dataset.state : null, title: text(find('pane-title')),
    status: status ? {text: text(status), title: status.title} : null,
    hostKey: hostKey ? hostKey.dataset.status : null, reconnect: find('pane-reconnect') !== null,
    countdown: text(find('pane-countdown-text')),
    routePanel: panel ? {summary: text(find('route-summary')),
                         hops: [...panel.querySelectorAll('[data-testid="route-hop"]')].map(text)} : null,
    loading: find('pane-loading') !== null, failed: find('pane-failed') !== null, route: null};
  try {
    const live = livePaneOf(report.paneId);
    if (live) report.route = live.connection.view.route.map((record) => ({...record}));
  } catch (error) {
    report.route = String(error);
  }
  return report;
});
"""


def pane_summary(pane):
    """One line of what a pane (a report of PANES_JS) shows the user."""
    if pane is None:
        return "not on the page"
    parts = [pane["state"] or ("still loading" if pane["loading"] else "failed to draw" if pane["failed"] else
                               "without a terminal view")]
    status = pane["status"]
    if status:
        parts.append(f"status {status['text']!r}" + (f" (title {status['title']!r})"
                                                     if status["title"] != status["text"] else ""))
    if isinstance(pane["route"], list) and pane["route"]:
        last = pane["route"][-1]
        parts.append(f"last stage {last['stage']} at hop {last['hop']} of {last['total']}")
    if pane["hostKey"]:
        parts.append(f"asking about a host key ({pane['hostKey']})")
    if pane["countdown"]:
        parts.append(f"countdown {pane['countdown']!r}")
    if pane["reconnect"]:
        parts.append("offering Reconnect")
    return ", ".join(parts)


def pane_ids(app):
    return app.execute("return [...document.querySelectorAll('[data-testid=\"pane-box\"]')].map(b => b.dataset.paneId)")


def visible_pane_ids(app):
    return app.execute("return [...document.querySelectorAll('[data-testid=\"pane-box\"][data-visible=\"true\"]')]"
                       ".map(b => b.dataset.paneId)")


def wait_connected(app, pane_id):
    sel = testid("pane-box", pane_id=pane_id) + " " + testid("terminal-pane")
    try:
        wait_until(lambda: app.execute("const p = document.querySelector(arguments[0]); return p && p.dataset.state",
                                       sel) == "connected", f"pane {pane_id} to connect")
    except Failure as e:
        # Where the connect stood: its state, the status line (a step's error names hop and step)
        # and whatever the terminal was told.
        where = next((p for p in app.execute(PANES_JS) if p["paneId"] == pane_id), None)
        lines = [l for l in (app.execute(PANE_TEXT_JS, pane_id) or {"lines": []})["lines"] if l.strip()]
        raise Failure(f"{e}; the pane is {pane_summary(where)}; its terminal holds {lines[-8:]}") from None


def pane_text(app, pane_id):
    text = app.execute(PANE_TEXT_JS, pane_id)
    check(text is not None, f"pane {pane_id} has no terminal")
    return text


def wait_for_line(app, pane_id, line, limit=30):
    """Waits until a whole line of the pane's terminal reads `line`; returns the pane's text then.

    With the DOM renderer the line must also be drawn in the rows, not only held in the buffer."""
    def probe():
        text = pane_text(app, pane_id)
        if line not in [l.strip() for l in text["lines"]]:
            return None
        if text["renderer"] == "dom" and line not in [r.strip() for r in text["drawn"]]:
            return None
        return text
    try:
        return wait_until(probe, f"{line!r} in pane {pane_id}", limit)
    except Failure:
        lines = [l for l in pane_text(app, pane_id)["lines"] if l.strip()]
        raise Failure(f"{line!r} never showed in pane {pane_id}; the terminal holds {lines[-12:]}") from None


def type_into(app, pane_id, keys):
    """Types into a pane the way a user does: key events into xterm's focused input element.

    ASCII and WebDriver's special keys go as key actions with Shift pressed where a character needs
    it (see `webdriver.Session.type_keys`); other text through the driver's element typing."""
    area = app.session.find(testid("pane-box", pane_id=pane_id) + " .xterm-helper-textarea")
    if not all(ch.isascii() or "\ue000" <= ch <= "\ue05d" for ch in keys):
        app.session.send_keys(area, keys)
        return
    app.execute("arguments[0].focus()", {webdriver.Session.ELEMENT_KEY: area})
    app.session.type_keys(keys)


ENTER = "\ue007"


def run_in(app, pane_id, command, expected_line, limit=30):
    type_into(app, pane_id, command + ENTER)
    return wait_for_line(app, pane_id, expected_line, limit)


def shell_pid(app, pane_id, tag):
    """The process id of the pane's shell, asked of the shell itself."""
    # The arithmetic keeps the typed command line from matching the answer; the closing word tells
    # a whole answer from one still arriving.
    type_into(app, pane_id, f"echo {tag}-$((0+1))-$$-end" + ENTER)
    answer = re.compile(rf"{re.escape(tag)}-1-(\d+)-end")
    pid = wait_until(lambda: next((m.group(1) for m in map(answer.fullmatch, pane_text(app, pane_id)["lines"]) if m),
                                  None), f"the shell's process id in pane {pane_id}")
    return int(pid)


def xdotool(app, *args):
    """Real X input: xdotool against the test's X server."""
    result = subprocess.run(["xdotool", *map(str, args)], env={"DISPLAY": app.env["DISPLAY"], "PATH": app.env["PATH"]},
                            capture_output=True, text=True, timeout=120)
    check(result.returncode == 0, f"xdotool {' '.join(map(str, args))}: {result.stderr}")
    return result.stdout


# `xdotool key` names of the characters that are not names of their own key on a US layout.
_KEY_NAMES = {"-": "minus", ".": "period", " ": "space", "_": "underscore", "/": "slash", "@": "at", ":": "colon"}


def key_names(text):
    """The `xdotool key` arguments that type `text` on a US layout, one key per character. Unlike
    `xdotool type`, which may remap a spare keycode for each character, these are the layout's own keys."""
    return [_KEY_NAMES.get(ch, ch) for ch in text]


def focus_app_window(app):
    """The X input focus on the app's window, so the X server's keys go to it."""
    windows = xdotool(app, "search", "--onlyvisible", "--class", "tarnwick").split()
    check(windows, "no window of the app")
    xdotool(app, "windowfocus", "--sync", windows[0])


def screen_point(app, selector, dx=0):
    """Screen coordinates of a point `dx` pixels right of the element's centre."""
    left, top, _, _ = app.execute(VIEWPORT_JS)
    x, y = app.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [r.left + r.width / 2 + arguments[1], r.top + r.height / 2];", selector, dx)
    return round(left + x), round(top + y)


def open_local_tab_from_more_menu(app):
    before = set(pane_ids(app))
    click(app, testid("more-button"))
    wait_shown(app, testid("more-menu"))
    click(app, testid("menu-item-local-terminal"))
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the new tab's pane")[0]


def open_local_tab_from_tab_strip(app):
    before = set(pane_ids(app))
    click(app, testid("tab-strip-new-local"))
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the new tab's pane")[0]


# --- Screenshots ---------------------------------------------------------------------------------

def png_pixels(data, rows_wanted=None):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG: (width, height, rows of (r, g, b) tuples).

    With `rows_wanted`, only that many rows from the top are decoded."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0, f"unexpected PNG format {header}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height if rows_wanted is None else min(height, rows_wanted)):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if filt == 1:
                line[i] = (line[i] + left) & 0xFF
            elif filt == 2:
                line[i] = (line[i] + up) & 0xFF
            elif filt == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif filt == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def luminance(rgb):
    r, g, b = (c / 255.0 for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def css_rgb(value):
    """'rgb(1, 2, 3)' or 'rgba(1, 2, 3, 1)' as (1, 2, 3)."""
    inner = value[value.index("(") + 1:value.index(")")]
    return tuple(int(float(part)) for part in inner.split(",")[:3])


# Where the page's viewport lies on the X screen, in device pixels. Without a window manager the
# window has no frame of the server's, but a frame of the window's own would show as the difference
# between its outer and inner size (the sides alike, the rest at the top).
VIEWPORT_JS = """
const side = (outerWidth - innerWidth) / 2;
return [screenX + side, screenY + outerHeight - innerHeight - side, innerWidth, innerHeight].map(
  (v) => Math.round(v * devicePixelRatio));
"""


def viewport_screenshot(app, screen, execute=None):
    """A PNG of the page's viewport as the X server shows it, once it has stopped changing; what
    WebDriver's screenshot of the viewport would show, taken where WebKit cannot take one."""
    left, top, width, height = (execute or app.execute)(VIEWPORT_JS)
    return xscreen.png(width, height, screen.settled_rgb(left, top, width, height))


# Each busy loop spins HOG_BUSY seconds, then sleeps HOG_REST: the cores stay about 90% busy. Loops
# that never slept, one per core, left the test's own servers runnable and unscheduled for seconds
# on a 2-core machine (an sshd in key exchange, our client's packet unread in its socket, our side
# asleep waiting for it, for 10 s; past the app's 15 s connect limit the pane rightly shows the
# time-out). A loaded desktop's programs wait now and then; with the rest, every core is free for
# a moment each cycle, so the test's servers get their turn (the longest wait to run of any sshd
# before authentication fell from 10 s to under a second), and the app and its page still run late.
HOG_BUSY = 0.045
HOG_REST = 0.005
_HOG_LOOP = f"""import time
while True:
    end = time.monotonic() + {HOG_BUSY}
    while time.monotonic() < end:
        pass
    time.sleep({HOG_REST})
"""


class CpuHog:
    """A busy loop on every core this process may use (its runner's), so the page and the app run
    late as on a loaded machine (see HOG_BUSY). Stopped by process id."""

    def __init__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", _HOG_LOOP])
                          for _ in range(len(os.sched_getaffinity(0)))]

    def close(self):
        for process in self.processes:
            stop_pid(process.pid)
            process.wait()


def x_keyboard(app, layout="us"):
    """Sets the X keyboard layout that real key events are typed in."""
    result = subprocess.run(["setxkbmap", "-display", app.env["DISPLAY"], layout], capture_output=True, text=True,
                            timeout=30)
    check(result.returncode == 0, f"setxkbmap {layout}: {result.stderr}")


_CLIPBOARD_READER = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
                     "import sys; sys.stdout.write(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '')")


def x_clipboard(app):
    """The text on the X clipboard of the test's display, read by another client the way a terminal
    the user pastes into would."""
    result = subprocess.run(["/usr/bin/python3", "-c", _CLIPBOARD_READER], env=app.env, capture_output=True, text=True,
                            timeout=60)
    check(result.returncode == 0, f"reading the X clipboard: {result.stderr}")
    return result.stdout


def painted(app):
    """Returns once the page has painted its current state: two animation frames have passed."""
    app.execute_async("const done = arguments[arguments.length - 1];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def save_artefact(app, name, data):
    directory = os.path.join(app.artefacts, app.test_name)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# --- Tests of the interface ----------------------------------------------------------------------

@test
def a_fresh_data_directory_opens_the_app(app):
    data_dir = os.path.join(app.env["XDG_DATA_HOME"], "tarnwick")
    wait_for_app(app)
    eq(app.call("get_startup_status"), {"ok": {"status": "ready"}}, "startup status")
    # The interface behind the gate works: the chrome is there and the (empty) host list answers.
    for name in ("title-bar", "more-button", "language-switch", "settings-button", "host-overview"):
        check(shown(app, testid(name)), f"{name} is shown")
    eq(app.call("list_hosts"), {"ok": []}, "hosts of a fresh store")
    # The check created the store and its key, private to the user.
    check(os.path.isfile(os.path.join(data_dir, "hosts.db")), "hosts.db was created")
    eq(oct(os.stat(os.path.join(data_dir, "vault.key")).st_mode & 0o777), oct(0o600), "vault.key mode")
    eq(oct(os.stat(data_dir).st_mode & 0o777), oct(0o700), "data directory mode")


@test
def a_vault_without_its_key_offers_recovery_until_the_key_is_back(app):
    data_dir = os.path.join(app.env["XDG_DATA_HOME"], "tarnwick")
    key_path = os.path.join(data_dir, "vault.key")
    wait_for_app(app)
    payload = {"label": "vaulted", "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": 22,
               "username": "e2e", "authType": "password", "password": "e2e-secret", "colorTag": "#38bdf8"}
    saved = app.call("save_host", {"payload": payload})
    check("ok" in saved, f"save_host: {saved}")
    app.stop()
    aside = os.path.join(app.root, "vault.key.aside")
    os.rename(key_path, aside)
    with open(os.path.join(data_dir, "hosts.db"), "rb") as f:
        check(b"e2e-secret" not in f.read(), "the password is stored in the clear")

    app.start()
    wait_shown(app, testid("startup-recovery"), "the recovery screen")
    eq(app.execute("return document.querySelector(arguments[0]).dataset.reason", testid("startup-reason")),
       "vaultKey", "recovery reason")
    eq(app.session.property(app.session.find(testid("startup-directory-path")), "value"), data_dir,
       "data directory shown")
    check(not shown(app, testid("app-root")), "the app shows without its key")
    check(not os.path.exists(key_path), "a new key was made over the existing secrets")

    # Checking again while the key is still missing keeps the recovery screen; the answer is the
    # backend's fresh one, not the first check's.
    app.tap()
    click(app, testid("startup-retry"))
    replies = wait_until(lambda: recorded_calls(app, "retry_startup"), "the retry's answer")
    eq(replies, [{"ok": {"status": "recovery", "reason": "vaultKey", "dataDirectory": data_dir}}], "retry answer")
    wait_until(lambda: app.execute("return !document.querySelector(arguments[0]).disabled", testid("startup-retry")),
               "the retry button to be ready again")
    check(shown(app, testid("startup-recovery")) and not shown(app, testid("app-root")), "recovery screen after retry")

    os.rename(aside, key_path)
    click(app, testid("startup-retry"))
    wait_for_app(app)
    hosts = app.call("list_hosts")["ok"]
    eq([(h["label"], h["hasPassword"]) for h in hosts], [("vaulted", True)], "hosts after the key came back")


# A chrome label in each language: the title bar's search field and the More button.
CHROME_TEXTS = {
    "en": {"search-field": "Find hosts, tabs, or actions", "more-button": "More"},
    "zh": {"search-field": "搜索主机、标签页或操作", "more-button": "更多"},
}


def choose_theme(app, theme):
    click(app, testid("settings-button"))
    wait_shown(app, testid("settings-dialog"))
    click(app, testid("settings-nav-appearance"))
    wait_shown(app, testid(f"settings-theme-{theme}"))
    click(app, testid(f"settings-theme-{theme}"))
    click(app, testid("settings-close"))
    wait_until(lambda: not shown(app, testid("settings-dialog")), "the settings dialog to close")


def reload_page(app):
    app.session.navigate(APP_ORIGIN + "/index.html")
    wait_for_app(app)


@test
def language_and_theme_change_what_is_drawn(app):
    wait_for_app(app)
    # Each step, then what the window must show: (artefact name, step, language, theme). A fresh
    # profile under LANG=C.UTF-8 starts in English and in the dark theme; the reload shows that
    # both choices are kept.
    steps = [
        ("en-dark", None, "en", "dark"),
        ("zh-dark", lambda: click(app, testid("language-zh")), "zh", "dark"),
        ("zh-light", lambda: choose_theme(app, "light"), "zh", "light"),
        ("zh-light-reloaded", lambda: reload_page(app), "zh", "light"),
        ("en-light", lambda: click(app, testid("language-en")), "en", "light"),
        ("en-dark-again", lambda: choose_theme(app, "dark"), "en", "dark"),
    ]
    backgrounds = {}
    search_fields = {}
    for name, step, locale, theme in steps:
        if step:
            step()
        wait_until(lambda: app.execute("return document.documentElement.lang") == locale, f"{name}: language")
        for element, expected in CHROME_TEXTS[locale].items():
            eq(text_of(app, testid(element)).strip(), expected, f"{name}: {element} text")
        eq(app.execute("return document.documentElement.dataset.theme"), theme, f"{name}: theme attribute")
        root = app.session.find(testid("app-root"))
        background = css_rgb(app.session.css(root, "background-color"))
        foreground = css_rgb(app.session.css(root, "color"))
        dark = theme == "dark"
        check((luminance(background) < 0.2 < luminance(foreground)) if dark else
              (luminance(background) > 0.8 > luminance(foreground)),
              f"{name}: {theme} theme computes {background} on {foreground}")
        backgrounds.setdefault(theme, background)
        eq(background, backgrounds[theme], f"{name}: background of the {theme} theme")

        # What is drawn: a spot of the title bar's empty middle in a screenshot of the window. The
        # page paints after the change; the probe waits for that paint, not for a time.
        at = app.execute("const bar = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "const search = document.querySelector(arguments[1]).getBoundingClientRect();"
                         "const px = (v) => Math.round(v * devicePixelRatio);"
                         "return {spot: [px(search.left - 30), px(bar.top + bar.height / 2)],"
                         "        field: [px(search.left), px(search.top), px(search.right), px(search.bottom)]};",
                         testid("title-bar"), testid("search-field"))
        shot = {}

        def drawn_in_theme():
            painted(app)
            shot["png"] = app.session.screenshot()
            _, _, shot["pixels"] = png_pixels(shot["png"], max(at["spot"][1], at["field"][3]) + 1)
            pixel = shot["pixels"][at["spot"][1]][at["spot"][0]]
            return (luminance(pixel) < 0.2) if dark else (luminance(pixel) > 0.8)

        try:
            wait_until(drawn_in_theme, f"{name}: the {theme} title bar to be drawn", 15)
        finally:
            if "png" in shot:
                print(f"    screenshot {save_artefact(app, name + '.png', shot['png'])}")
        left, top, right, bottom = at["field"]
        search_fields.setdefault((locale, theme), [row[left:right] for row in shot["pixels"][top:bottom]])
    # The label is drawn differently in the two languages, not only held in the DOM.
    check(search_fields[("en", "dark")] != search_fields[("zh", "dark")], "the search field draws the same in both "
                                                                          "languages")
    check(backgrounds["dark"] != backgrounds["light"], "both themes have one background")


# Makes WebGL contexts unavailable to terminals created from now on, so they keep xterm's DOM
# renderer, as on a machine without WebGL.
NO_WEBGL_JS = """
const original = HTMLCanvasElement.prototype.getContext;
HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
  return kind === 'webgl' || kind === 'webgl2' ? null : original.call(this, kind, ...rest);
};
return true;
"""


@test
def local_shell_tabs_run_what_is_typed(app):
    wait_for_app(app)
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    eq(len(app.session.find_all(testid("tab"))), 1, "tabs")
    seen = run_in(app, first, "echo e2e-$((6*7))", "e2e-42")
    first_renderer = seen["renderer"]
    print(f"    first tab drawn by the {first_renderer} renderer")
    check(first_renderer in ("webgl", "dom"), f"renderer {first_renderer}")

    # The second tab from the tab strip, on the DOM renderer whatever this machine offers: its text
    # is read back from the drawn rows too.
    app.execute(NO_WEBGL_JS)
    second = open_local_tab_from_tab_strip(app)
    wait_connected(app, second)
    eq(len(app.session.find_all(testid("tab"))), 2, "tabs")
    seen = run_in(app, second, "echo second-$((6*7+1))", "second-43")
    eq(seen["renderer"], "dom", "renderer of the second tab")
    check("e2e-42" not in [l.strip() for l in seen["lines"]], "the first tab's output shows in the second")
    # Two shells, each on its own terminal.
    second_pid = shell_pid(app, second, "pid")
    click(app, testid("tab") + ":nth-child(1)")
    wait_until(lambda: first in visible_pane_ids(app), "the first tab to show")
    first_pid = shell_pid(app, first, "pid")
    check(first_pid != second_pid, f"both tabs run shell {first_pid}")
    check("second-43" not in [l.strip() for l in pane_text(app, first)["lines"]],
          "the second tab's output shows in the first")
    tty = lambda pid: os.readlink(f"/proc/{pid}/fd/0")  # noqa: E731
    check(tty(first_pid) != tty(second_pid) and tty(first_pid).startswith("/dev/pts/"),
          f"terminals {tty(first_pid)} and {tty(second_pid)}")


@test
def a_split_pane_runs_its_own_shell_and_closing_it_leaves_the_first_working(app):
    wait_for_app(app)
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    run_in(app, first, "echo one-$((2*3))", "one-6")
    first_pid = shell_pid(app, first, "first")

    click(app, testid("pane-box", pane_id=first) + " " + testid("pane-split-right"))
    second = wait_until(lambda: [p for p in visible_pane_ids(app) if p != first], "the second pane")[0]
    wait_connected(app, second)
    eq(len(app.session.find_all(testid("split-divider"))), 1, "dividers")
    boxes = app.execute("return [...document.querySelectorAll('[data-testid=\"pane-box\"]')]"
                        ".map(b => { const r = b.getBoundingClientRect(); return [b.dataset.paneId, r.left, r.width]; })")
    left, right = sorted(boxes, key=lambda b: b[1])
    eq([left[0], right[0]], [first, second], "panes from left to right")
    check(right[1] >= left[1] + left[2] - 1, f"the panes overlap: {boxes}")

    seen = run_in(app, second, "echo two-$((2*4))", "two-8")
    check("one-6" not in [l.strip() for l in seen["lines"]], "the first pane's output shows in the second")
    check("two-8" not in [l.strip() for l in pane_text(app, first)["lines"]], "the second pane's output shows in "
                                                                               "the first")
    second_pid = shell_pid(app, second, "second")
    check(second_pid != first_pid, "both panes run the same shell")

    click(app, testid("pane-box", pane_id=second) + " " + testid("pane-close"))
    wait_until(lambda: pane_ids(app) == [first], "the second pane to go")
    eq(app.session.find_all(testid("split-divider")), [], "dividers after closing")
    wait_until(lambda: not alive(second_pid), "the closed pane's shell to end")
    check(alive(first_pid), "the first pane's shell ended with the second")
    wait_connected(app, first)
    run_in(app, first, "echo three-$((3*3))", "three-9")


def open_host_by_launch_link(app, host_id):
    """Opens a saved host the way a launch link does: a second launch hands the link over, the page
    reviews it and the user connects. Returns the new pane's id (not waiting for it to connect)."""
    env = dict(app.env)
    del env["DISPLAY"]
    second = subprocess.run([app.binary, f"tarnwick://open?profile={host_id}"], env=env, capture_output=True,
                            timeout=60)
    eq(second.returncode, 0, f"second launch exit status ({second.stderr.decode(errors='replace')})")
    wait_shown(app, testid("launch-review-connect"), "the launch review")
    before = set(pane_ids(app))
    click(app, testid("launch-review-connect"))
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the SSH pane")[0]


def start_sshd(directory, config, port):
    """Starts `sshd -D` with the given configuration file, its log in `directory`, and waits until
    it listens on the loopback port; returns the process and the open log (stop it by pid)."""
    log = open(os.path.join(directory, "sshd.log"), "wb")
    process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=subprocess.STDOUT)

    def listening():
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", port)) == 0
    wait_until(listening, "sshd to listen", 30)
    return process, log


def sshd_config_head(directory, port):
    """How every test server's configuration starts: a loopback port, a host key of its own in
    `directory`, no pid file."""
    return f"Port {port}\nListenAddress 127.0.0.1\nHostKey {directory}/host\nPidFile none\nStrictModes no\n"


class Sshd:
    """A real OpenSSH server on a loopback port for the current user, with a key of its own and a
    client key the test hands to the app. Stopped by process id.

    Its sessions run with HOME set to an empty folder of the test's own (`shell_home`; the working
    folder stays the user's home). sshd starts every session through the user's shell, the SFTP
    subsystem and one-off commands as well, and bash then reads ~/.bashrc: the machine's own, which
    on this image runs `pyenv init`, whose rehash takes a lock every login on the machine shares.
    Under load that took a login shell 10-150 s to reach its prompt and an SFTP start 12-24 s
    (the app gives one 15 s), where the same logins without it took 1-4 s."""

    def __init__(self, root):
        self.dir = os.path.join(root, "sshd")
        os.makedirs(self.dir, mode=0o700)
        self.shell_home = os.path.join(self.dir, "home")
        os.makedirs(self.shell_home, mode=0o700)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, name)],
                           check=True, capture_output=True)
        shutil.copy(os.path.join(self.dir, "client.pub"), os.path.join(self.dir, "authorized_keys"))
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.key = os.path.join(self.dir, "client")
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(sshd_config_head(self.dir, self.port) + f"""AuthorizedKeysFile {self.dir}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server
SetEnv HOME={self.shell_home}
""")
        self.process, self.log = start_sshd(self.dir, config, self.port)

    def save_as_host(self, app, label):
        """Saves this server as a host (key authentication) and reloads the page so the host library
        holds it; returns the host's id."""
        saved = app.call("save_host", {"payload": {
            "label": label, "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": self.port,
            "username": self.user, "authType": "key", "privateKeyPath": self.key, "colorTag": "#38bdf8"}})
        check("ok" in saved, f"save_host: {saved}")
        reload_page(app)
        return saved["ok"]["id"]

    def close(self):
        stop_pid(self.process.pid)
        self.process.wait()
        self.log.close()


# Accounts of the earlier layout: one per run, its process id in the name.
HOST_USER_PREFIX = "twe2e"

# The machine's pool of test accounts, shared with the C++ fixtures, the same layout and the same
# locks (tests/fixtures/user_pool.h): an account is made once per machine, every change to the user
# database is made holding users.lock, and a borrower holds the account's own lock while it uses it.
POOL_DIR = "/var/lib/tarnwick-test-users"
POOL_PREFIX = "twpool"
POOL_CAPACITY = 64


def _open_lock_file(path):
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)


class _UserChanges:
    """Holds users.lock, waiting as long as it takes (its holder is one of ours changing the database)."""

    def __enter__(self):
        self.fd = _open_lock_file(os.path.join(POOL_DIR, "users.lock"))
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        os.close(self.fd)


def _remove_stale_host_users():
    """Users left by e2e runs of the earlier layout whose process is gone."""
    stale = [entry.pw_name for entry in pwd.getpwall()
             if entry.pw_name.startswith(HOST_USER_PREFIX) and entry.pw_name[len(HOST_USER_PREFIX):].isdigit()
             and not alive(int(entry.pw_name[len(HOST_USER_PREFIX):]))]
    if stale:
        with _UserChanges():
            for name in stale:
                subprocess.run(["userdel", "-f", "-r", name], capture_output=True)


def _kept_password(name, home):
    """The password kept for an account, when the database still holds the hash it was kept with
    and the account's home is where the pool puts it."""
    try:
        if pwd.getpwnam(name).pw_dir != home:
            return None
        with open(os.path.join(POOL_DIR, name + ".password")) as f:
            password, hash_ = (f.read().split("\n") + ["", ""])[:2]
        with open("/etc/shadow") as f:
            held = next((line.split(":")[1] for line in f if line.split(":")[0] == name), None)
    except (KeyError, OSError):
        return None
    return password if password and hash_ == held else None


def _make_account(name, home):
    """Makes the account, or sets a fresh password and the pool's home on it."""
    password = os.urandom(18).hex()
    hash_ = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", capture_output=True,
                           text=True, check=True).stdout.strip()
    with _UserChanges():
        try:
            pwd.getpwnam(name)
            subprocess.run(["usermod", "-p", hash_, "-d", home, name], check=True, capture_output=True)
        except KeyError:
            subprocess.run(["useradd", "-M", "-p", hash_, "-d", home, "-s", "/bin/sh", name], check=True,
                           capture_output=True)
        path = os.path.join(POOL_DIR, name + ".password")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600), "w") as f:
            f.write(f"{password}\n{hash_}\n")
    return password


def _processes_of(uid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if "Z" not in fields.get("State", "") and str(uid) in fields.get("Uid", "").split():
            found.append(int(name))
    return found


class PoolAccount:
    """An account borrowed from the machine's pool until close(): the lowest one whose lock is free,
    with no process of an earlier holder left running as it and an empty home of its own."""

    def __init__(self):
        os.makedirs(POOL_DIR, mode=0o700, exist_ok=True)
        os.chmod(POOL_DIR, 0o700)
        _remove_stale_host_users()
        self.lock = None
        for index in range(POOL_CAPACITY):
            name = f"{POOL_PREFIX}{index:02d}"
            fd = _open_lock_file(os.path.join(POOL_DIR, name + ".lock"))
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            self.name, self.lock = name, fd
            break
        if self.lock is None:
            raise RuntimeError(f"every one of the {POOL_CAPACITY} test accounts is in use")
        try:
            # The database keeps the home's path: a fixed one, whatever TMPDIR a run has.
            self.home = f"/tmp/{self.name}-home"
            self.password = _kept_password(self.name, self.home) or _make_account(self.name, self.home)
            entry = pwd.getpwnam(self.name)
            for pid in _processes_of(entry.pw_uid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # it ended between the scan and the signal
            wait_until(lambda: not _processes_of(entry.pw_uid),
                       "processes of an earlier holder of the test account to end", limit=10)
            shutil.rmtree(self.home, ignore_errors=True)
            os.makedirs(self.home, mode=0o755)
            os.chown(self.home, entry.pw_uid, entry.pw_gid)
        except BaseException:
            os.close(self.lock)
            raise

    def close(self):
        """Empties the home and gives the account back to the pool."""
        shutil.rmtree(self.home, ignore_errors=True)
        os.close(self.lock)


class PasswordSshd:
    """OpenSSH on a loopback port for a test user with a password: password logins and
    keyboard-interactive logins through PAM, and forwarding so that it can be its own jump host.
    The user is borrowed from the pool of test accounts and given back on close; sshd is stopped by
    pid."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pam-sshd")
        os.makedirs(self.dir, mode=0o755)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # Its home lies outside the test's private directory, where the user could not enter it.
        self.account = PoolAccount()
        self.user, self.password, self.home = self.account.name, self.account.password, self.account.home
        self.process = None
        try:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, "host")],
                            check=True, capture_output=True)
            self.port = free_port()
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write(sshd_config_head(self.dir, self.port) + f"""AllowUsers {self.user}
PermitRootLogin no
PubkeyAuthentication no
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM yes
AllowTcpForwarding yes
MaxStartups 50
""")
            self.process, self.log = start_sshd(self.dir, config, self.port)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.process is not None:
            stop_pid(self.process.pid)
            self.process.wait()
            self.log.close()
            self.process = None
        if self.account is not None:
            self.account.close()
            self.account = None

@test
def an_ssh_pane_asks_about_an_unknown_host_key_then_trusts_it_and_runs_a_command(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        host_id = sshd.save_as_host(app, "fixture")
        pane = open_host_by_launch_link(app, host_id)

        # No key is known for the server: the pane asks, and nothing is trusted before the user says so.
        dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
        wait_shown(app, dialog, "the host-key dialog")
        fingerprint = text_of(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-fingerprint"))
        expected = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                  capture_output=True, text=True, check=True).stdout.split()[1]
        check(expected in fingerprint, f"the dialog shows {fingerprint!r}, the server's key is {expected}")
        click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))

        wait_connected(app, pane)
        run_in(app, pane, "echo ssh-$((6*7))", "ssh-42")
        # The trust was stored: the store now answers with the pinned key.
        again = app.call("trust_host_key", {"hostPort": f"127.0.0.1:{sshd.port}", "algorithm": "ssh-ed25519",
                                            "fingerprint": "SHA256:somethingelse"})
        check("err" in again and again["err"].startswith("Host key already pinned for "),
              f"a different key replaced the pinned one: {again}")
    finally:
        sshd.close()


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


# --- What a failed test's window showed ----------------------------------------------------------

# How long each question to a failed test's page may take: a page that does not answer costs the
# evidence the pieces it holds, never the run its time.
EVIDENCE_TIMEOUT = 10
# The picture's and the text's name, apart from the failure*.png some tests keep themselves.
FAILURE_WINDOW = "failure-window"
# The end of each pane's terminal that is kept: the prompt, what was typed and what came back.
EVIDENCE_LINES = 40

TABS_JS = """
return [...document.querySelectorAll('[data-testid="tab"]')].map((tab) => {
  const dot = tab.querySelector('[data-testid="tab-dot"]');
  return {title: tab.textContent.trim(), selected: tab.getAttribute('aria-selected') === 'true',
          state: dot ? dot.dataset.state || null : null};
});
"""

# Dialogs and alerts, those of hidden tabs' panes too, with the text they show.
DIALOGS_JS = """
return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"], [role="alert"]')].map((element) => {
  const box = element.closest('[data-testid="pane-box"]');
  return {testid: element.dataset.testid || null, role: element.getAttribute('role'),
          status: element.dataset.status || null, paneId: box ? box.dataset.paneId : null,
          shown: element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden',
          text: (element.innerText || element.textContent || '').trim()};
});
"""


def window_on_screen(app, screen):
    """The app's largest window on the X screen, where the X server has it: for a page that no
    longer says where its viewport is."""
    best = None
    for window in xdotool(app, "search", "--onlyvisible", "--class", "tarnwick").split():
        geometry = dict(line.split("=", 1) for line in xdotool(app, "getwindowgeometry", "--shell", window).split())
        x, y, width, height = (int(geometry[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
        left, top = max(0, x), max(0, y)
        width, height = min(x + width, screen.width) - left, min(y + height, screen.height) - top
        if width > 0 and height > 0 and (best is None or width * height > best[2] * best[3]):
            best = (left, top, width, height)
    check(best is not None, "no window of the app on the X screen")
    return best


def failure_screenshot(app, ask):
    """A PNG of the window and what it shows: the page's viewport, or, when the page does not
    answer, the app's window read from the X screen without it."""
    screen = SCREENS[app.env["DISPLAY"]]
    try:
        return viewport_screenshot(app, screen, ask), "the page's viewport"
    except (webdriver.WebDriverError, OSError, ValueError) as e:
        left, top, width, height = window_on_screen(app, screen)
        return (xscreen.png(width, height, screen.rgb(left, top, width, height)),
                f"the app's window on the X screen (the page gave no viewport: {e})")


def indented(text, prefix):
    return [prefix + line for line in text.splitlines()] or [prefix.rstrip()]


def describe_pane(pane):
    """What a pane (a report of PANES_JS) shows, line by line, its route hop by hop."""
    route = pane["route"]
    if isinstance(route, list):
        hops = {}
        for record in route:
            hops.setdefault((record["hop"], record["total"], record["host"], record["port"]), []).append(
                record["stage"])
        route = "; ".join(f"hop {hop} of {total} to {host}:{port}: {', '.join(stages)}"
                          for (hop, total, host, port), stages in hops.items()) or "no records yet"
    return [f"    {pane_summary(pane)}", f"    title: {pane['title']!r}", f"    route: {route or 'no connection'}",
            f"    route panel: {pane['routePanel'] or 'not open'}"]


def keep_failure_evidence(app, detail):
    """Keeps what the user would have seen when the test failed, beside its artefacts: the window as
    a picture, and as text the tab strip, every pane with its state, status line, route and the end
    of its terminal, and every dialog. Each piece is gathered on its own, so a hung page or a closed
    session loses only the pieces it holds; once the page has let one question go unanswered, the
    rest are not asked."""
    silent = []

    def ask(script, *args):
        if silent:
            raise TimeoutError(f"not asked, the page did not answer before: {silent[0]}")
        try:
            return app.session.execute(script, *args, timeout=EVIDENCE_TIMEOUT)
        except (OSError, webdriver.WebDriverError) as e:
            if not isinstance(e, webdriver.WebDriverError) or e.error == "script timeout":
                silent.append(f"{type(e).__name__}: {e}")
            raise

    def read(gather, indent="  "):
        try:
            return gather()
        except Exception as e:  # noqa: BLE001 - a piece that cannot be read says why; the others stay
            return [f"{indent}not read: {type(e).__name__}: {e}"]

    def screenshot():
        png, source = failure_screenshot(app, ask)
        return [f"  {os.path.basename(save_artefact(app, FAILURE_WINDOW + '.png', png))}: {source}"]

    def tabs():
        return [f"  {'*' if tab['selected'] else ' '} {tab['title']!r} ({tab['state'] or 'no state'})"
                for tab in ask(TABS_JS)] or ["  no tabs"]

    def terminal(pane_id):
        text = ask(PANE_TEXT_JS, pane_id)
        if text is None:
            return ["    no terminal"]
        lines = list(text["lines"])
        while lines and not lines[-1].strip():
            lines.pop()
        if not lines:
            return [f"    terminal ({text['renderer']} renderer): empty"]
        return ([f"    terminal ({text['renderer']} renderer), its last {min(len(lines), EVIDENCE_LINES)} lines:"] +
                [f"    | {line}" for line in lines[-EVIDENCE_LINES:]])

    def panes():
        found = ask(PANES_JS)
        lines = []
        for pane in found:
            lines.append(f"  pane {pane['paneId']} (tab {pane['tabId']}, {'shown' if pane['visible'] else 'hidden'})")
            lines += read(lambda: describe_pane(pane), "    ")
            lines += read(lambda: terminal(pane["paneId"]), "    ")
        return lines or ["  no panes"]

    def dialogs():
        lines = []
        for dialog in ask(DIALOGS_JS):
            where = ", ".join(filter(None, [dialog["role"], dialog["status"], "shown" if dialog["shown"] else "hidden",
                                            dialog["paneId"] and f"in pane {dialog['paneId']}"]))
            lines.append(f"  {dialog['testid'] or 'unnamed'} ({where}):")
            lines += indented(dialog["text"], "    ")
        return lines or ["  none"]

    report = [f"{app.test_name} failed: {detail.strip()}", ""]
    for title, gather in (("Screenshot", screenshot), ("Tabs (* the selected one)", tabs), ("Panes", panes),
                          ("Dialogs and alerts", dialogs)):
        report += [title] + read(gather) + [""]
    try:
        path = save_artefact(app, FAILURE_WINDOW + ".txt", "\n".join(report).encode())
        print(f"    the window at the failure kept in {os.path.dirname(path)} "
              f"({FAILURE_WINDOW}.png, {FAILURE_WINDOW}.txt)")
    except OSError as e:
        print(f"    the window at the failure not kept: {e}")


def run_one(fn, binaries, display, keep_logs, artefacts):
    binary, app_binary = binaries
    if getattr(fn, "of_the_app", False):
        binary = app_binary
    listener = Listener()
    app = None
    ok = False
    shutil.rmtree(os.path.join(artefacts, fn.__name__), ignore_errors=True)
    # The X server draws its pointer into the screen the screenshots are read from: whatever an
    # earlier test on this display did with it, each test starts with it in the screen's far corner,
    # off every window.
    width, height = SCREEN_SIZE.split("x")[:2]
    subprocess.run(["xdotool", "mousemove", str(int(width) - 1), str(int(height) - 1)],
                   env={"DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                   capture_output=True, timeout=60)
    try:
        if getattr(fn, "without_window", False):
            app = Home(binary, display, keep_logs)
        else:
            app = App(binary, display, keep_logs, getattr(fn, "prepare", None))
            app.listener = listener
        app.artefacts = artefacts
        app.test_name = fn.__name__
        app.binaries = binaries
        fn(app)
        ok = True
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
        print(f"FAIL {fn.__name__}: {detail}")
        if isinstance(app, App) and app.driver is not None:
            keep_failure_evidence(app, detail)
    finally:
        if app:
            app.close(not ok)
        listener.close()
    return ok


def run_serial(tests, binaries, keep_logs, artefacts):
    """Runs the tests one after another in this process, in one Xvfb."""
    passed = failed = 0
    xvfb = Xvfb()
    try:
        for fn in tests:
            start = time.monotonic()
            if run_one(fn, binaries, xvfb.display, keep_logs, artefacts):
                passed += 1
                print(f"ok   {fn.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
            else:
                failed += 1
    finally:
        xvfb.stop()
    return passed, failed


def _runner(tests, tasks, results, binaries, keep_logs, artefacts, cores):
    """One runner process on `cores`: its own Xvfb, then the tests handed to it, each one's output
    kept apart so it is printed as a whole. Everything it starts (the app, its web processes, the
    servers a test starts) inherits its cores."""
    os.sched_setaffinity(0, cores)
    xvfb = Xvfb()
    try:
        while True:
            index = tasks.get()
            if index is None:
                return
            start = time.monotonic()
            with tempfile.TemporaryFile() as out:
                sys.stdout.flush()
                sys.stderr.flush()
                saved = os.dup(1), os.dup(2)
                os.dup2(out.fileno(), 1)
                os.dup2(out.fileno(), 2)
                try:
                    ok = run_one(tests[index], binaries, xvfb.display, keep_logs, artefacts)
                finally:
                    sys.stdout.flush()
                    sys.stderr.flush()
                    os.dup2(saved[0], 1)
                    os.dup2(saved[1], 2)
                    os.close(saved[0])
                    os.close(saved[1])
                out.seek(0)
                text = out.read().decode(errors="replace")
            results.put((index, ok, text, time.monotonic() - start))
    finally:
        xvfb.stop()


def run_shared(groups, binaries, keep_logs, artefacts, group_done=lambda cores: None):
    """Runs each group (tests, runners, cores) in its own runner processes on its cores; a runner
    takes its group's next test when it is free. A test has its own HOME, XDG directories, servers,
    ports and users (named by its runner's process id), so tests in different runners share nothing
    but the machine. `group_done` is called with a group's cores once all its tests are reported."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    tests = [fn for group, _, _ in groups for fn in group]
    plans = []
    first = 0
    left = []  # per group: its cores and the indexes of its tests not reported yet
    for group, count, cores in groups:
        left.append((cores, set(range(first, first + len(group)))))
        tasks = context.Queue()
        for index in range(first, first + len(group)):
            tasks.put(index)
        for _ in range(count):
            tasks.put(None)
        plans += [(tasks, cores)] * count
        first += len(group)
    runners = []
    for tasks, cores in plans:
        runner = context.Process(target=_runner, args=(tests, tasks, results, binaries, keep_logs, artefacts, cores))
        runner.start()
        runners.append(runner)
    passed = failed = 0
    reported = set()
    while len(reported) < len(tests):
        try:
            index, ok, text, seconds = results.get(timeout=5)
        except queue.Empty:
            if any(runner.is_alive() for runner in runners):
                continue
            try:  # a result sent just before its runner ended
                index, ok, text, seconds = results.get(timeout=5)
            except queue.Empty:
                break
        reported.add(index)
        sys.stdout.write(text)
        if ok:
            passed += 1
            print(f"ok   {tests[index].__name__} ({seconds:.1f}s)", flush=True)
        else:
            failed += 1
            sys.stdout.flush()
        for cores, indexes in left:
            if index in indexes:
                indexes.discard(index)
                if not indexes:
                    group_done(cores)
    for index, fn in enumerate(tests):
        if index not in reported:
            failed += 1
            print(f"FAIL {fn.__name__}: its runner ended before reporting it", flush=True)
    for runner in runners:
        runner.join()
    return passed, failed


# The cores a runner of @runs_alone tests gets to itself, where at least as many are left for the
# other runners: enough for the app, its web process and the driver to run late together, as on a
# loaded 2-core machine.
ALONE_CORES = 2


def default_jobs(cores):
    """Runners for `cores` cores: one a core, as on a 2-core machine (a test mostly waits on the
    page, the app and its servers); never fewer than two runners."""
    return max(2, cores)


def write_free_cores(path, cores):
    """Replaces `path` with the cores as a list for taskset ("0,1,2"), in one step: whoever waits for
    the file never reads half of it."""
    if not path:
        return
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(",".join(map(str, sorted(cores))) + "\n")
    os.replace(path + ".new", path)


def run(binaries, only, keep_logs, artefacts, jobs, free_cores_file=""):
    os.makedirs(artefacts, exist_ok=True)
    chosen = [fn for fn in TESTS if not only or only in fn.__name__]
    shared = longest_first(fn for fn in chosen if not getattr(fn, "alone", False))
    alone = longest_first(fn for fn in chosen if getattr(fn, "alone", False))
    cores = sorted(os.sched_getaffinity(0))
    beside = bool(shared) and bool(alone) and len(cores) >= 2 * ALONE_CORES and jobs != 1
    if beside:
        cores, alone_cores = cores[:-ALONE_CORES], cores[-ALONE_CORES:]
    jobs = min(jobs or default_jobs(len(cores)), len(shared)) if shared else 0
    print(f"e2e: artefacts in {artefacts}; {jobs} runner(s) on cores {','.join(map(str, cores))}"
          + (f", @runs_alone tests on cores {','.join(map(str, alone_cores))}" if beside else ""), flush=True)
    if beside:
        # The cores of the runners that share them are free once their tests are all done: what
        # waits for them starts there, beside the @runs_alone tests that keep their own cores.
        started = time.monotonic()
        free = set()

        def group_done(group_cores):
            free.update(group_cores)
            print(f"e2e: cores {','.join(map(str, group_cores))} free after {time.monotonic() - started:.0f}s",
                  flush=True)
            # The @runs_alone runner's two cores alone are too few for what waits.
            if set(cores) <= free:
                write_free_cores(free_cores_file, free)

        passed, failed = run_shared([(shared, jobs, cores), (alone, 1, alone_cores)], binaries, keep_logs, artefacts,
                                    group_done)
        alone = []
    elif jobs > 1:
        passed, failed = run_shared([(shared, jobs, cores)], binaries, keep_logs, artefacts)
    else:
        passed, failed = run_serial(shared, binaries, keep_logs, artefacts) if shared else (0, 0)
    if alone:
        more_passed, more_failed = run_serial(alone, binaries, keep_logs, artefacts)
        passed, failed = passed + more_passed, failed + more_failed
    write_free_cores(free_cores_file, os.sched_getaffinity(0))
    print(f"e2e: {passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


def load_suites():
    """Each suite_*.py beside this file adds its tests with @test and uses the helpers above."""
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "suite_*.py"))):
        with open(path, encoding="utf-8") as f:
            # Each suite in a namespace of its own over a copy of these helpers, so two suites'
            # private helpers of the same name never replace each other.
            exec(compile(f.read(), path, "exec"), dict(globals()))  # noqa: S102 - our own test files


def main():
    load_suites()
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the test executable (tarnwick-e2e)")
    parser.add_argument("--app", required=True, help="the app `make run` starts (tarnwick)")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep-logs", action="store_true")
    parser.add_argument("--jobs", type=int, default=0, help="runner processes, each with its own Xvfb "
                                                             "(default: from the cores this process may use)")
    parser.add_argument("--artefacts", default="", help="where tests keep screenshots "
                                                         "(default: e2e-artefacts next to the binary)")
    parser.add_argument("--free-cores", default="", help="a file to write the cores no test needs any more "
                                                          "to: those of the shared runners once their tests "
                                                          "are done, then every core when the run ends")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    app_binary = os.path.abspath(args.app)
    artefacts = os.path.abspath(args.artefacts or os.path.join(os.path.dirname(binary), "e2e-artefacts"))
    for tool in ("WebKitWebDriver", "Xvfb"):
        if not shutil.which(tool):
            print(f"e2e: {tool} is missing (install webkit2gtk-driver and xvfb)")
            print("e2e: 0 passed, 1 failed")
            return 1
    for path in (binary, app_binary):
        if not os.access(path, os.X_OK):
            print(f"e2e: {path} is not built")
            print("e2e: 0 passed, 1 failed")
            return 1
    return run((binary, app_binary), args.only, args.keep_logs, artefacts, max(0, args.jobs), args.free_cores)


if __name__ == "__main__":
    sys.exit(main())
