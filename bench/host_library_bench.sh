#!/usr/bin/env bash
# The host sidebar in the real webview with 10,000 saved hosts in 200 folders, under Xvfb and
# WebKitWebDriver:
#  - library load to sidebar drawn: a folder rename makes the page reload the whole library; timed
#    from the moment the reloaded host list reaches the page, and from the reload's request, to the
#    renamed folder standing in the laid-out list (median and p95 of several rounds);
#  - search per keystroke: a query typed one character at a time into the sidebar's search field,
#    timed from the input event to the filtered list laid out (median and p95).
# Prints BENCH rows against the targets (300 ms drawn, 30 ms per keystroke): no other tool draws
# this list, so the targets are the baseline.
#   bash bench/host_library_bench.sh <build dir>
set -euo pipefail
BUILD_DIR="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$ROOT" "$(realpath "$BUILD_DIR")/tarnwick" <<'PY'
import datetime, os, sqlite3, statistics, sys, uuid
root, binary = sys.argv[1], sys.argv[2]
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import e2e  # noqa: E402

HOSTS, FOLDERS, ROUNDS = 10000, 200, 9
QUERY = "host-12 deploy"

# Notes when a reloaded host list reaches the page (the bridge's own reply).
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

# Renames the first folder through its menu the way a user does and resolves once the new name
# stands in the list and layout is done.
RENAME_JS = """
const [name, done] = arguments;
const setValue = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', {bubbles: true}));
};
const list = document.querySelector('[data-testid="sidebar-list"]');
list.scrollTop = 0;
const folder = () => document.querySelector('[data-testid="sidebar-folder"]');
const wait = (probe) => new Promise((resolve) => {
  const step = () => { const found = probe(); if (found) resolve(found); else setTimeout(step, 1); };
  step();
});
(async () => {
  folder().dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 200}));
  (await wait(() => document.querySelector('[data-testid="menu-item-rename-folder"]'))).click();
  const input = await wait(() => document.querySelector('[data-testid="sidebar-folder-rename"]'));
  setValue(input, name);
  const before = window.__libTap.listed.length;
  input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  const drawn = await new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      const shown = document.querySelector('[data-testid="sidebar-folder-name"]');
      if (shown && shown.textContent === name && window.__libTap.listed.length > before) {
        list.getBoundingClientRect();
        document.body.offsetHeight;
        observer.disconnect();
        resolve(performance.now());
      }
    });
    observer.observe(list, {subtree: true, childList: true, characterData: true});
  });
  const load = window.__libTap.listed[window.__libTap.listed.length - 1];
  done({fromArrival: drawn - load.arrived, fromRequest: drawn - load.sent,
        rows: list.firstElementChild.children.length});
})().catch((error) => done({error: String(error)}));
"""

# Types the query one character at a time; each keystroke is timed to the laid-out list.
SEARCH_JS = """
const [query, done] = arguments;
const input = document.querySelector('[data-testid="sidebar-search"]');
const list = document.querySelector('[data-testid="sidebar-list"]');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
(async () => {
  const times = [];
  let typed = '';
  for (const ch of query) {
    typed += ch;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    setter.call(input, typed);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    await Promise.resolve();
    list.getBoundingClientRect();
    document.body.offsetHeight;
    times.push(performance.now() - start);
  }
  const hosts = list.querySelectorAll('[data-testid="sidebar-host"]').length;
  setter.call(input, '');
  input.dispatchEvent(new Event('input', {bubbles: true}));
  done({times, hosts});
})().catch((error) => done({error: String(error)}));
"""


def populate(data_dir):
    """Writes the library straight into the app's own store while the app is stopped."""
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    db = sqlite3.connect(os.path.join(data_dir, "hosts.db"))
    folders = [str(uuid.uuid4()) for _ in range(FOLDERS)]
    with db:
        db.executemany("INSERT INTO folders (id, name, parent_id, sort_order, created_at) VALUES (?, ?, NULL, ?, ?)",
                       [(fid, f"folder-{i}", i, now) for i, fid in enumerate(folders)])
        db.executemany(
            "INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type,"
            " color_tag, created_at, updated_at) VALUES (?, ?, ?, ?, 'ssh', ?, 22, 'deploy', 'agent', '#38bdf8', ?, ?)",
            [(str(uuid.uuid4()), f"host-{i}", f"folder-{i % FOLDERS}", folders[i % FOLDERS],
              f"10.{i // 65536}.{i // 256 % 256}.{i % 256}", now, now) for i in range(HOSTS)])
    db.close()


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


xvfb = e2e.Xvfb()
app = None
try:
    app = e2e.App(binary, xvfb.display, keep_logs=False)
    e2e.wait_for_app(app)
    app.stop()
    populate(os.path.join(app.env["XDG_DATA_HOME"], "tarnwick"))
    app.start()
    e2e.wait_for_app(app)
    e2e.wait_until(lambda: app.execute("return document.querySelector('[data-testid=\"sidebar-host-total\"]')"
                                       ".textContent") == str(HOSTS), "the library to load")
    app.execute(TAP_JS)
    loads = []
    for i in range(ROUNDS):
        result = app.session.execute_async(RENAME_JS, f"renamed-{i}")
        if "error" in result:
            raise RuntimeError(result["error"])
        loads.append(result)
    keystrokes = []
    for _ in range(3):
        result = app.session.execute_async(SEARCH_JS, QUERY)
        if "error" in result:
            raise RuntimeError(result["error"])
        keystrokes += result["times"]
finally:
    if app:
        app.close(False)
    xvfb.stop()

arrival = [r["fromArrival"] for r in loads]
request = [r["fromRequest"] for r in loads]
rows = loads[-1]["rows"]
for label, values, note in [
    ("host sidebar: library load to drawn (median)", arrival,
     f"from the host list reaching the page; {HOSTS} hosts, {FOLDERS} folders, {rows} rows drawn"),
    ("host sidebar: library load to drawn (p95)", arrival, f"{ROUNDS} rounds"),
    ("host sidebar: reload request to drawn (median)", request, "includes list_hosts/list_folders over the bridge"),
]:
    figure = statistics.median(values) if "p95" not in label else p95(values)
    print(f"BENCH\t{label}\t{figure:.1f}\tms\t300.0\t{figure / 300:.2f}\ttarget 300 ms; {note}", flush=True)
for label, figure in [("host sidebar: search per keystroke (median)", statistics.median(keystrokes)),
                      ("host sidebar: search per keystroke (p95)", p95(keystrokes))]:
    print(f"BENCH\t{label}\t{figure:.1f}\tms\t30.0\t{figure / 30:.2f}\t"
          f"target 30 ms; {len(keystrokes)} keystrokes typing {QUERY!r} over {HOSTS} hosts; "
          f"fastest {min(keystrokes):.0f} ms; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
PY
