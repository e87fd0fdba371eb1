#!/usr/bin/env bash
# The host library in the real webview, under Xvfb and WebKitWebDriver, with 10,000 and then
# 100,000 saved hosts in 200 folders (written straight into the app's store while it is stopped):
#  - library load to drawn: an import of ~/.ssh/config that brings one new host makes the page load
#    the whole library again, as at start; timed from the moment the host list reaches the page
#    (and, in the note, from the list's request) to the sidebar showing the new count, laid out;
#  - search per keystroke: a query typed one character at a time into the sidebar's search field
#    (the host overview beside it follows once typing pauses), timed from the input event to the list
#    laid out (it starts on the key once the page has drawn it in the field, so the time holds that
#    frame), with the elements the page added and removed per key (the rows written anew);
#  - search under load, at 10,000 hosts: real X key events typed every 50 ms (`xdotool key`) with a busy
#    loop on every core, timed from each key's keydown to the frame that shows it in the field, and
#    to the frame that shows the list filtered by it (or by a later key); beside it, in turn, the
#    same keys typed into a plain input with no handler of ours, the machine's own key-to-frame time.
# Medians of 5 runs each, with the load average at the start and end of every row. No other tool
# draws this list, so the rows hold the targets: drawn in 300 ms and 30 ms per keystroke at 10,000
# hosts, 1 s and 100 ms at 100,000; under load, the field within 50 ms of each key and the list
# within 100 ms.
#   bash bench/host_library_bench.sh <build dir>
set -euo pipefail
BUILD_DIR="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$ROOT" "$(realpath "$BUILD_DIR")/tarnwick" <<'PY'
import datetime, os, sqlite3, statistics, sys, time, uuid
root, binary = sys.argv[1], sys.argv[2]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
sys.path.insert(0, os.path.join(root, "bench"))
import e2e  # noqa: E402
from bench_report import load_average, percentile, report, spread  # noqa: E402

FOLDERS, RUNS = 200, 5
QUERY = "host-12 deploy"
# (hosts, drawn target ms, keystroke target ms); TARNWICK_HOST_BENCH_HOSTS=10000 runs one size.
SIZES = [(10000, 300.0, 30.0), (100000, 1000.0, 100.0)]
if os.environ.get("TARNWICK_HOST_BENCH_HOSTS"):
    SIZES = [s for s in SIZES if s[0] == int(os.environ["TARNWICK_HOST_BENCH_HOSTS"])]

# Notes when a host list reaches the page (the bridge's own reply) and when it was asked for.
TAP_JS = """
if (!window.__libTap) {
  window.__libTap = {listed: []};
  const handler = window.webkit.messageHandlers.tarnwick;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (body) => {
    const sent = performance.now();
    const cmd = JSON.parse(body).cmd;
    return post(body).then((reply) => {
      if (cmd === "list_hosts") window.__libTap.listed.push({sent, arrived: performance.now()});
      return reply;
    });
  };
}
return true;
"""

# Runs "Import ~/.ssh/config" from the sidebar's root menu the way a user does and resolves once
# the sidebar shows the new count and layout is done.
IMPORT_JS = """
const [expected, done] = arguments;
const body = document.querySelector('[data-testid="sidebar-body"]');
const total = () => document.querySelector('[data-testid="sidebar-host-total"]');
const wait = (probe) => new Promise((resolve) => {
  const step = () => { const found = probe(); if (found) resolve(found); else setTimeout(step, 1); };
  step();
});
(async () => {
  const before = window.__libTap.listed.length;
  document.querySelector('[data-testid="sidebar-new"]').click();
  const item = await wait(() => document.querySelector('[data-testid="menu-item-import-ssh-config"]'));
  const drawn = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (total().textContent === String(expected) && window.__libTap.listed.length > before) {
        body.getBoundingClientRect();
        document.body.offsetHeight;
        observer.disconnect();
        resolve(performance.now());
      }
    });
    observer.observe(body, {subtree: true, childList: true, characterData: true});
  });
  item.click();
  const at = await drawn;
  const load = window.__libTap.listed[window.__libTap.listed.length - 1];
  const list = document.querySelector('[data-testid="sidebar-list"]');
  done({fromArrival: at - load.arrived, fromRequest: at - load.sent,
        rows: list.firstElementChild.children.length,
        overviewHosts: document.querySelectorAll('[data-testid="overview-host"]').length});
})().catch((error) => done({error: String(error)}));
"""

# Types the query one character at a time; each keystroke is timed to the laid-out lists.
SEARCH_JS = """
const [query, done] = arguments;
const input = document.querySelector('[data-testid="sidebar-search"]');
const list = document.querySelector('[data-testid="sidebar-list"]');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
// The elements each key brings into the page and takes out of it (with everything inside them).
let made = 0;
const size = (nodes) => [...nodes].reduce((sum, n) => sum + (n.nodeType === 1 ? 1 + n.getElementsByTagName('*').length : 0), 0);
const observer = new MutationObserver((records) => {
  for (const r of records) made += size(r.addedNodes) + size(r.removedNodes);
});
observer.observe(document.body, {subtree: true, childList: true});
(async () => {
  const times = [];
  const elements = [];
  let typed = '';
  for (const ch of query) {
    typed += ch;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    setter.call(input, typed);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    // The list follows the field once filtering has caught up; it names the query it shows.
    while (list.dataset.query !== typed) await new Promise((resolve) => setTimeout(resolve, 0));
    list.getBoundingClientRect();
    document.body.offsetHeight;
    times.push(performance.now() - start);
    await new Promise((resolve) => setTimeout(resolve, 0));
    observer.takeRecords().forEach((r) => { made += size(r.addedNodes) + size(r.removedNodes); });
    elements.push(made);
    made = 0;
  }
  observer.disconnect();
  const hosts = list.querySelectorAll('[data-testid="sidebar-host"]').length;
  setter.call(input, '');
  input.dispatchEvent(new Event('input', {bubbles: true}));
  while (list.dataset.query !== '') await new Promise((resolve) => setTimeout(resolve, 0));
  done({times, hosts, elements});
})().catch((error) => done({error: String(error)}));
"""


# Records, for real keys typed into the field `arguments[0]` ("sidebar" or "plain"), each key's
# keydown time, the frame after its input event (the field shows it), and for the sidebar the
# first frame after the list names this key's query or a later one. A keydown's timeStamp is the
# X event's time, on another clock than the page's: `handled` (the page's clock when the handler
# ran) calibrates it on an idle page.
KEY_RECORDER_JS = """
const which = arguments[0];
let field = document.querySelector('[data-testid="sidebar-search"]');
if (which === 'plain') {
  field = document.getElementById('bench-plain-input') || document.createElement('input');
  field.id = 'bench-plain-input';
  field.style.cssText = 'position:fixed;left:420px;top:8px;width:200px;height:28px;z-index:9999';
  document.body.appendChild(field);
}
field.value = '';
const list = document.querySelector('[data-testid="sidebar-list"]');
const rec = window.__keyRec = {keys: [], done: false};
field.onkeydown = (event) => rec.keys.push({stamp: event.timeStamp, handled: performance.now(), value: null,
                                            input: null, field: null, committed: null, list: null});
field.oninput = () => {
  const key = rec.keys[rec.keys.length - 1];
  if (!key || key.value !== null) return;
  key.value = field.value;
  key.input = performance.now();
  requestAnimationFrame(() => { key.field = performance.now(); });
};
if (which === 'sidebar') {
  const seen = () => {
    const shown = list.dataset.query;
    const at = rec.keys.findIndex((k) => k.value === shown);
    if (at < 0) return;
    const committed = performance.now();
    for (let i = 0; i <= at; i++) if (rec.keys[i].committed === null) rec.keys[i].committed = committed;
    requestAnimationFrame(() => {
      const now = performance.now();
      for (let i = 0; i <= at; i++) if (rec.keys[i].list === null) rec.keys[i].list = now;
    });
  };
  if (window.__keyObserver) window.__keyObserver.disconnect();
  window.__keyObserver = new MutationObserver(seen);
  window.__keyObserver.observe(list, {attributes: true, attributeFilter: ['data-query']});
}
field.focus();
return which === 'plain' ? '#bench-plain-input' : '[data-testid="sidebar-search"]';
"""

KEY_RESULT_JS = """
const offset = arguments[0];
const rec = window.__keyRec;
const since = (t, k) => t === null ? null : t - (k.stamp + offset);
return rec.keys.map((k) => ({value: k.value, skew: k.handled - k.stamp, input: since(k.input, k),
                              field: since(k.field, k), committed: since(k.committed, k), list: since(k.list, k)}));
"""

# Counts React's commits and the components each one drew, from the root's own fields: a commit
# replaces `current`, `finishedLanes` says which updates it carries (1: a key's; others: a list's
# answer in a transition or a timer's update). A component drew when it was worked on (the
# PerformedWork flag) in a subtree this commit cloned. The page has no developer tools to ask.
COMMIT_TAP_JS = """
if (!window.__commits) {
  const element = document.getElementById('root');
  const key = Object.keys(element).find((k) => k.startsWith('__reactContainer$'));
  const root = element[key].stateNode;
  const commits = window.__commits = [];
  let current = root.current, finishedLanes = root.finishedLanes, lanes = 0;
  Object.defineProperty(root, 'finishedLanes', {configurable: true, get: () => finishedLanes,
    set: (value) => { finishedLanes = value; if (value) lanes = value; }});
  const drawn = (fiber) => {
    if (fiber.alternate !== null && fiber.alternate.child === fiber.child) return 0;
    let count = 0;
    for (let child = fiber.child; child; child = child.sibling) {
      if ([0, 1, 11, 14, 15].includes(child.tag) && (child.flags & 1)) count++;
      count += drawn(child);
    }
    return count;
  };
  Object.defineProperty(root, 'current', {configurable: true, get: () => current,
    set: (value) => { current = value; commits.push({lanes, components: drawn(value)}); }});
}
window.__commits.length = 0;
return true;
"""

KEY_QUERY = "host-999"

# Resolves once the field holds the typed query and, for the sidebar, the list has followed its last
# key. The page watches for it itself: a WebDriver call every few milliseconds would be work of its
# own in the page, beside the keys and the list being timed.
TYPED_JS = """
const [selector, query, list, done] = arguments;
const field = document.querySelector(selector);
const until = performance.now() + 120000;
const check = () => {
  const keys = window.__keyRec.keys;
  if (field.value === query && (!list || (keys.length === query.length && keys.every((k) => k.list !== null)))) done(true);
  else if (performance.now() > until) done(false);
  else setTimeout(check, 20);
};
check();
"""


def page_processes(app):
    """The app's web content processes: the page's own work runs there, on their main thread."""
    found, todo = [], list(app.app_pids)
    while todo:
        pid = todo.pop()
        kids = e2e.children_of(pid)
        todo += kids
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            pass
    return found


def cpu_ms(pids):
    """CPU time used so far by the processes (all threads) and by their main threads, in ms."""
    tick = 1000.0 / os.sysconf("SC_CLK_TCK")
    total = main = 0.0
    for pid in pids:
        for path, into_main in ((f"/proc/{pid}/stat", False), (f"/proc/{pid}/task/{pid}/stat", True)):
            try:
                with open(path) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            used = (int(fields[11]) + int(fields[12])) * tick
            if into_main:
                main += used
            else:
                total += used
    return total, main


def typed_under_load(app, runs):
    """Real keys every 50 ms, a busy loop on every core; the sidebar's search and a plain input in
    turn. Returns the per-key times of the sidebar and of the plain input (from the keydown to the page's
    input handler, to the frame showing the field, and for the sidebar to the list's commit and the
    frame showing it), and React's commits while the sidebar was typed into."""
    e2e.x_keyboard(app, "us")
    # The two clocks compared on an idle page: slow keys into the plain input, the least skew.
    selector = app.execute(KEY_RECORDER_JS, "plain")
    e2e.xdotool(app, "mousemove", *e2e.screen_point(app, selector))
    e2e.xdotool(app, "key", "--delay", 300, *e2e.key_names("calibrate"))
    e2e.wait_until(lambda: len(app.execute(KEY_RESULT_JS, 0)) == len("calibrate"), "the calibration keys", 60)
    offset = min(k["skew"] for k in app.execute(KEY_RESULT_JS, 0))
    sidebar_keys, plain_keys, commits = [], [], []
    page = page_processes(app)
    cpu = {"sidebar": [0.0, 0.0], "plain": [0.0, 0.0]}
    hog = e2e.CpuHog()
    try:
        for _ in range(runs):
            for which in ("sidebar", "plain"):
                selector = app.execute(KEY_RECORDER_JS, which)
                app.execute(COMMIT_TAP_JS)
                e2e.xdotool(app, "mousemove", *e2e.screen_point(app, selector))
                used_before = cpu_ms(page)
                e2e.xdotool(app, "key", "--delay", 50, *e2e.key_names(KEY_QUERY))
                if not app.execute_async(TYPED_JS, selector, KEY_QUERY, which == "sidebar"):
                    raise RuntimeError(f"the {which} field did not take {KEY_QUERY!r}")
                if which == "plain":
                    time.sleep(0.5)
                used = [after - before for after, before in zip(cpu_ms(page), used_before)]
                cpu[which] = [so_far + more for so_far, more in zip(cpu[which], used)]
                keys = app.execute(KEY_RESULT_JS, offset)
                if [k["value"] for k in keys] != [KEY_QUERY[:n] for n in range(1, len(KEY_QUERY) + 1)]:
                    raise RuntimeError(f"the {which} field took {[k['value'] for k in keys]}")
                if which == "sidebar":
                    sidebar_keys += keys
                    commits.append(app.execute("return window.__commits"))
                else:
                    plain_keys += keys
                # Back to the whole library before the next run.
                app.execute("const f = document.querySelector(arguments[0]);"
                            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, '');"
                            "f.dispatchEvent(new Event('input', {bubbles: true}));", selector)
    finally:
        hog.close()
    per_key = {which: [ms / (runs * len(KEY_QUERY)) for ms in used] for which, used in cpu.items()}
    return sidebar_keys, plain_keys, commits, per_key


def commit_profile(runs):
    """What React drew while the query was typed: per key, and per list answer."""
    keys = [c["components"] for run in runs for c in run if c["lanes"] & 1]
    answers = [c["components"] for run in runs for c in run if not c["lanes"] & 1]
    per_run = len(KEY_QUERY)
    return (f"React commits per run of {per_run} keys: {len(keys) / len(runs):g} for keys (median "
            f"{statistics.median(keys) if keys else 0:g} components each), {len(answers) / len(runs):g} for list "
            f"answers (median {statistics.median(answers) if answers else 0:g} components each)")


def populate(data_dir, hosts):
    """Writes the library straight into the app's own store while the app is stopped."""
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    db = sqlite3.connect(os.path.join(data_dir, "hosts.db"))
    folders = [str(uuid.uuid4()) for _ in range(FOLDERS)]
    with db:
        db.execute("DELETE FROM hosts")
        db.execute("DELETE FROM folders")
        db.executemany("INSERT INTO folders (id, name, parent_id, sort_order, created_at) VALUES (?, ?, NULL, ?, ?)",
                       [(fid, f"folder-{i}", i, now) for i, fid in enumerate(folders)])
        db.executemany(
            "INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type,"
            " color_tag, created_at, updated_at) VALUES (?, ?, ?, ?, 'ssh', ?, 22, 'deploy', 'agent', '#38bdf8', ?, ?)",
            [(str(uuid.uuid4()), f"host-{i}", f"folder-{i % FOLDERS}", folders[i % FOLDERS],
              f"10.{i // 65536}.{i // 256 % 256}.{i % 256}", now, now) for i in range(hosts)])
    db.close()


def measure(xvfb, hosts):
    """Starts the app on a library of `hosts` hosts; returns the load rounds, the keystroke runs and
    the load average when the typing began."""
    app = e2e.App(binary, xvfb.display, keep_logs=False)
    try:
        e2e.wait_for_app(app)
        app.stop()
        populate(os.path.join(app.env["XDG_DATA_HOME"], "tarnwick"), hosts)
        ssh_config = os.path.join(app.env["HOME"], ".ssh", "config")
        os.makedirs(os.path.dirname(ssh_config), mode=0o700, exist_ok=True)
        open(ssh_config, "w").close()
        app.start()
        app.session.set_timeouts(script_ms=300_000)  # a loaded machine takes its time over 100,000 hosts
        e2e.wait_for_app(app)
        e2e.wait_until(lambda: app.execute("return document.querySelector('[data-testid=\"sidebar-host-total\"]')"
                                           "?.textContent") == str(hosts), "the library to load", 300)
        app.execute(TAP_JS)
        loads = []
        # One untimed round first: the page's code paths warm up, as they are by the time a user
        # meets a reload.
        for i in range(RUNS + 1):
            with open(ssh_config, "a") as f:
                f.write(f"Host imported-{i}\n  HostName 10.200.0.{i + 1}\n  User ops\n\n")
            result = app.execute_async(IMPORT_JS, hosts + i + 1)
            if "error" in result:
                raise RuntimeError(result["error"])
            if i > 0:
                loads.append(result)
        searches, churn = [], []
        search_load = load_average()
        for i in range(RUNS + 1):
            result = app.execute_async(SEARCH_JS, QUERY)
            if "error" in result:
                raise RuntimeError(result["error"])
            if result["hosts"] == 0:
                raise RuntimeError(f"typing {QUERY!r} left no host in the sidebar")
            if i > 0:
                searches.append(result["times"])
                churn.append(sum(result["elements"]) / len(result["elements"]))
        typed = None
        if hosts == SIZES[0][0]:
            typed_load = load_average()
            typed = typed_under_load(app, RUNS) + (typed_load,)
        return loads, searches, churn, search_load, typed
    finally:
        app.close(False)


xvfb = e2e.Xvfb()
try:
    for hosts, drawn_target, key_target in SIZES:
        load = load_average()
        loads, searches, churn, search_load, typed = measure(xvfb, hosts)
        arrival = [r["fromArrival"] for r in loads]
        request = [r["fromRequest"] for r in loads]
        size = f"{hosts // 1000}k hosts"
        report(f"host sidebar: library load to drawn, {size}", statistics.median(arrival), "ms", None,
               f"from the host list reaching the page, median of {RUNS} ({spread(arrival)} ms); from its request "
               f"{statistics.median(request):.0f} ms; {FOLDERS} folders; {loads[-1]['rows']} sidebar rows and "
               f"{loads[-1]['overviewHosts']} overview hosts drawn; target {drawn_target:g} ms",
               target=("figure<=", drawn_target), load_at_start=load)
        per_run = [statistics.median(times) for times in searches]
        every = [t for times in searches for t in times]
        report(f"host sidebar: search per keystroke, {size}", statistics.median(per_run), "ms", None,
               f"median of {RUNS} runs typing {QUERY!r} ({spread(per_run)} ms); p95 of all "
               f"{len(every)} keystrokes {percentile(every, 0.95):.1f} ms; elements added and removed per key, "
               f"median of runs {statistics.median(churn):.0f}; target {key_target:g} ms",
               target=("figure<=", key_target), load_at_start=search_load)
        if typed is not None:
            sidebar_keys, plain_keys, commits, per_key, typed_load = typed
            field = [k["field"] for k in sidebar_keys]
            listed = [k["list"] for k in sidebar_keys]
            plain = [k["field"] for k in plain_keys]
            report(f"host sidebar: key to field shown, real keys every 50 ms, CPU hog per core, {size}",
                   statistics.median(field), "ms", statistics.median(plain),
                   f"keydown to the frame after the input event, median of {len(field)} keys in {RUNS} runs of "
                   f"{KEY_QUERY!r}, p95 {percentile(field, 0.95):.0f} ms; baseline: a plain input, same keys, p95 "
                   f"{percentile(plain, 0.95):.0f} ms; {commit_profile(commits)}; target 50 ms",
                   target=("figure<=", 50.0), load_at_start=typed_load)
            report(f"host sidebar: key to list filtered, real keys every 50 ms, CPU hog per core, {size}",
                   statistics.median(listed), "ms", None,
                   f"keydown to the first frame of the list filtered by that key or a later one, median of "
                   f"{len(listed)} keys, p95 {percentile(listed, 0.95):.0f} ms; target 100 ms",
                   target=("figure<=", 100.0), load_at_start=typed_load)
            print("where each key's time went (medians, ms from the keydown): "
                  + "; ".join(f"{name} {statistics.median(k[step] for k in keys):.0f}"
                              for name, keys, step in [("plain input's handler", plain_keys, "input"),
                                                       ("plain frame", plain_keys, "field"),
                                                       ("sidebar field's handler", sidebar_keys, "input"),
                                                       ("field frame", sidebar_keys, "field"),
                                                       ("list commit", sidebar_keys, "committed"),
                                                       ("list frame", sidebar_keys, "list")]),
                  flush=True)
            print("CPU of the page's processes per key (all threads / main thread, ms, until the list followed "
                  f"the last key, or 0.5 s after it for the plain input): sidebar {per_key['sidebar'][0]:.1f} / {per_key['sidebar'][1]:.1f}; plain input "
                  f"{per_key['plain'][0]:.1f} / {per_key['plain'][1]:.1f}", flush=True)
finally:
    xvfb.stop()
PY
