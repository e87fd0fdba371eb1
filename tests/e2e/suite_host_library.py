# The host library as a new user meets it: folders and hosts made in the sidebar and the editor,
# opened into terminals against a real sshd with a password user, a jump through a saved host, a
# keyboard-interactive login answered in the prompt dialog, and what a restart keeps.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.


def _element_actions(app, element, steps):
    """Runs W3C pointer actions that start over the middle of `element`."""
    origin = {webdriver.Session.ELEMENT_KEY: element}
    actions = [{"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0}] + steps
    app.session._call("POST", "/actions", {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    app.session._call("DELETE", "/actions")


def double_click(app, selector):
    press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    _element_actions(app, app.session.find(selector), press + press)


def hover_and_click(app, row_selector, button_selector):
    """Hovers a row (its buttons show on hover) and clicks one of its buttons, the way a user does."""
    _element_actions(app, app.session.find(row_selector), [])
    click(app, row_selector + " " + button_selector)


def drag_to(app, source_selector, target_selector):
    source = app.session.find(source_selector)
    target = app.session.find(target_selector)
    app.session._call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "duration": 0, "origin": {webdriver.Session.ELEMENT_KEY: source}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "duration": 100, "origin": {webdriver.Session.ELEMENT_KEY: source}, "x": 0, "y": 20},
            {"type": "pointerMove", "duration": 200, "origin": {webdriver.Session.ELEMENT_KEY: target}, "x": 0, "y": 0},
            {"type": "pointerUp", "button": 0}]}]})
    app.session._call("DELETE", "/actions")


def type_text(app, selector, keys):
    app.session.send_keys(app.session.find(selector), keys)


def choose_option(app, selector, value):
    """Picks an option of a select element as a user's choice does: the value changes, then React hears it."""
    app.execute("""
      const select = document.querySelector(arguments[0]);
      const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
      setter.call(select, arguments[1]);
      select.dispatchEvent(new Event('change', {bubbles: true}));
    """, selector, value)


def screenshot(app, name):
    painted(app)
    path = save_artefact(app, name, app.session.screenshot())
    return path


def _failure_screenshot(app, name):
    """What the window showed when a test failed, kept beside its other screenshots."""
    try:
        screenshot(app, name)
    except Exception:  # noqa: BLE001 - the first failure is the one to report
        pass


def host_row(host_id, pinned=False):
    return testid("sidebar-host", host_id=host_id) + ('[data-pinned="true"]' if pinned else ":not([data-pinned])")


def sidebar_hosts(app):
    """The saved hosts the sidebar lists (pinned copies excluded): label, id and the folder it is in."""
    return app.execute("""
      return [...document.querySelectorAll('[data-testid="sidebar-host"]:not([data-pinned])')].map((row) => ({
        label: row.querySelector('[data-testid="sidebar-host-label"]').textContent,
        id: row.dataset.hostId, folder: row.dataset.folderDrop}));
    """)


def host_id_by_label(app, label):
    return wait_until(lambda: next((h["id"] for h in sidebar_hosts(app) if h["label"] == label), None),
                      f"host {label!r} in the sidebar")


def fill_editor(app, host, port, user, label, auth="password", password=None, folder_id=None):
    wait_shown(app, testid("host-editor"), "the host editor")
    type_text(app, testid("host-editor-host"), host)
    app.execute("document.querySelector(arguments[0]).select()", testid("host-editor-port"))
    type_text(app, testid("host-editor-port"), str(port))
    type_text(app, testid("host-editor-username"), user)
    if auth != "password":
        choose_option(app, testid("host-editor-auth"), auth)
    if password is not None:
        type_text(app, testid("host-editor-password"), password)
    if not shown(app, testid("host-editor-label")):
        click(app, testid("host-editor-more"))
        # The click can return before the page has handled it on a loaded machine.
        wait_shown(app, testid("host-editor-label"), "the display name field")
    type_text(app, testid("host-editor-label"), label)
    if folder_id is not None:
        eq(app.execute("return document.querySelector(arguments[0]).value", testid("host-editor-folder")), folder_id,
           "the folder chosen for the new host")


def wait_shell_prompt(app, pane):
    """Waits for the remote shell's prompt: keys typed before the login finished may be lost."""
    wait_connected(app, pane)
    wait_until(lambda: any(line.strip() == "$" for line in pane_text(app, pane)["lines"]), f"the shell prompt in {pane}")


def new_pane_after(app, before, action, what):
    action()
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], what)[0]


@lasts(30)
@test
def a_new_user_builds_a_host_library_connects_through_it_and_finds_it_after_a_restart(app):
    wait_for_app(app)
    sshd = PasswordSshd(app.root)
    try:
        wait_shown(app, testid("sidebar-empty"), "the empty library's text")
        screenshot(app, "01-empty-sidebar.png")

        # A folder, from the sidebar's New menu.
        click(app, testid("sidebar-new"))
        click(app, testid("menu-item-new-folder"))
        type_text(app, testid("sidebar-new-folder-input"), "Lab <b>servers</b>" + ENTER)
        wait_shown(app, testid("sidebar-folder"), "the new folder")
        folder_id = app.execute("return document.querySelector('[data-testid=\"sidebar-folder\"]').dataset.folderId")
        # The name is text, never markup.
        eq(text_of(app, testid("sidebar-folder-name")), "Lab <b>servers</b>", "the folder's name as typed")
        check(not shown(app, testid("sidebar-folder") + " b"), "the folder name was rendered as markup")

        # A password host added right into the folder, through the editor.
        folder_row = testid("sidebar-folder", folder_id=folder_id)
        hover_and_click(app, folder_row, testid("sidebar-folder-add-host"))
        fill_editor(app, "127.0.0.1", sshd.port, sshd.user, "lab-gate", password=sshd.password, folder_id=folder_id)
        screenshot(app, "02-editor-new-host.png")
        click(app, testid("host-editor-save"))
        gate_id = host_id_by_label(app, "lab-gate")
        wait_until(lambda: not shown(app, testid("host-editor")), "the editor to close after saving")
        eq(next(h["folder"] for h in sidebar_hosts(app) if h["id"] == gate_id), folder_id, "the host's folder")
        eq(text_of(app, folder_row + " " + testid("sidebar-folder-count")), "1", "the folder's count")
        # Editing shows the password only as stored; nothing of it comes back to the page.
        listed = app.call("list_hosts")["ok"][0]
        check(listed["hasPassword"] and "password" not in listed, f"list_hosts sends a secret: {listed}")

        # A double-click opens a terminal; the unknown host key is asked about and trusted.
        pane = new_pane_after(app, set(pane_ids(app)), lambda: double_click(app, host_row(gate_id)), "the host's pane")
        eq(len(pane_ids(app)), 1, "panes after one double-click")
        dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
        wait_shown(app, dialog, "the host-key dialog")
        click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
        wait_shell_prompt(app, pane)
        run_in(app, pane, "echo gate-$((6*7))-$(id -un)", f"gate-42-{sshd.user}")
        wait_shown(app, host_row(gate_id) + " " + testid("sidebar-host-connected"), "the connected marker")
        screenshot(app, "03-gate-connected.png")

        # A second host that jumps through the first, chosen among the saved hosts.
        click(app, testid("sidebar-new"))
        click(app, testid("menu-item-new-host"))
        # The same server under another name: a route may not visit one endpoint twice.
        fill_editor(app, "localhost", sshd.port, sshd.user, "lab-inner", password=sshd.password)
        choose_option(app, testid("host-editor-folder"), folder_id)
        click(app, testid("host-editor-add-jump"))
        choose_option(app, testid("host-editor-jump"), gate_id)
        wait_shown(app, testid("host-editor-route-chip"), "the route chip")
        check("lab-gate" in text_of(app, testid("host-editor-route-chip")), "the chip names the jump host")
        screenshot(app, "04-editor-jump.png")
        inner_pane = new_pane_after(app, set(pane_ids(app)), lambda: click(app, testid("host-editor-connect")),
                                    "the routed host's pane")
        # The destination's key is asked about on the second hop.
        dialog = testid("pane-box", pane_id=inner_pane) + " " + testid("host-key-dialog", status="unknown")
        wait_shown(app, dialog, "the host-key dialog of the second hop")
        check("2" in text_of(app, testid("pane-box", pane_id=inner_pane) + " " + testid("host-key-hop")),
              "the host-key dialog names the second hop")
        click(app, testid("pane-box", pane_id=inner_pane) + " " + testid("host-key-trust"))
        wait_shell_prompt(app, inner_pane)
        run_in(app, inner_pane, "echo inner-$((5*5))", "inner-25")
        inner_id = host_id_by_label(app, "lab-inner")
        check(shown(app, host_row(inner_id) + " " + testid("sidebar-host-routed")), "the route icon of the routed host")
        click(app, testid("pane-box", pane_id=inner_pane) + " " + testid("pane-route-button"))
        wait_shown(app, testid("pane-box", pane_id=inner_pane) + " " + testid("route-panel"), "the route panel")
        hops = app.execute("return document.querySelectorAll(arguments[0]).length",
                           testid("pane-box", pane_id=inner_pane) + " " + testid("route-hop"))
        eq(hops, 2, "hops shown for the routed connection")
        screenshot(app, "05-routed-connected.png")

        # A keyboard-interactive host: the server's question is answered in the prompt dialog.
        click(app, testid("sidebar-new"))
        click(app, testid("menu-item-new-host"))
        fill_editor(app, "127.0.0.1", sshd.port, sshd.user, "lab-otp", auth="interactive")
        check(not shown(app, testid("host-editor-password")), "a password field for an interactive host")
        otp_pane = new_pane_after(app, set(pane_ids(app)), lambda: click(app, testid("host-editor-connect")),
                                  "the interactive host's pane")
        wait_shown(app, testid("ssh-auth-prompt"), "the prompt dialog")
        eq(text_of(app, testid("ssh-auth-prompt-account")), f"{sshd.user}@127.0.0.1:{sshd.port}", "the account line")
        eq(app.execute("return document.querySelector(arguments[0]).type", testid("ssh-auth-prompt-answer")),
           "password", "the answer field of a secret question")
        screenshot(app, "06-prompt-dialog.png")
        type_text(app, testid("ssh-auth-prompt-answer"), sshd.password + ENTER)
        wait_until(lambda: not shown(app, testid("ssh-auth-prompt")), "the prompt dialog to close")
        wait_shell_prompt(app, otp_pane)
        run_in(app, otp_pane, "echo otp-$((4*4))", "otp-16")
        # The dialog gave focus back to the pane: typing goes on in the terminal.
        check(app.execute("return document.activeElement && document.activeElement.classList.contains("
                          "'xterm-helper-textarea')"), "focus went back to the pane")

        # Pin the first host.
        hover_and_click(app, host_row(gate_id), testid("sidebar-host-actions"))
        click(app, testid("menu-item-pin-host"))
        wait_shown(app, host_row(gate_id, pinned=True), "the pinned copy of the host")
        screenshot(app, "07-library-before-restart.png")

        # Drag the interactive host into the folder.
        otp_id = host_id_by_label(app, "lab-otp")
        drag_to(app, host_row(otp_id), folder_row)
        wait_until(lambda: next(h["folder"] for h in sidebar_hosts(app) if h["id"] == otp_id) == folder_id,
                   "the dragged host to land in the folder")

        # A restart keeps hosts, folder and pin; the password is nowhere readable in the store.
        app.stop()
        db = os.path.join(app.env["XDG_DATA_HOME"], "tarnwick", "hosts.db")
        for path in [db, db + "-wal"]:
            if os.path.exists(path):
                with open(path, "rb") as f:
                    check(sshd.password.encode() not in f.read(), f"the password is readable in {path}")
        app.start()
        wait_for_app(app)
        wait_shown(app, host_row(gate_id, pinned=True), "the pin after the restart")
        eq(sorted(h["label"] for h in sidebar_hosts(app)), ["lab-gate", "lab-inner", "lab-otp"], "hosts after restart")
        eq(text_of(app, folder_row + " " + testid("sidebar-folder-count")), "3", "the folder's count after restart")
        screenshot(app, "08-after-restart.png")

        # Deleting the folder takes one click in its menu; its hosts move to the top level.
        hover_and_click(app, folder_row, testid("sidebar-folder-actions"))
        screenshot(app, "09-folder-menu.png")
        click(app, testid("menu-item-delete-folder"))
        wait_until(lambda: not shown(app, folder_row), "the folder to go")
        eq(sorted(h["folder"] for h in sidebar_hosts(app)), ["root", "root", "root"], "hosts after the folder went")
        screenshot(app, "10-folder-deleted.png")
        # The library was not loaded again for the move and the deletion; a fresh load lists it the same.
        listed = [h["id"] for h in sidebar_hosts(app)]
        reload_page(app)
        wait_until(lambda: [h["id"] for h in sidebar_hosts(app)] == listed, f"the reloaded library in the order {listed}")

        # The sidebar and the editor in Chinese, for a look at the texts.
        click(app, testid("language-zh"))
        wait_until(lambda: "已保存的主机" in text_of(app, testid("host-sidebar")), "the sidebar in Chinese")
        hover_and_click(app, host_row(gate_id), testid("sidebar-host-actions"))
        click(app, testid("menu-item-edit-host"))
        wait_shown(app, testid("host-editor-password-clear"), "the stored password's clear action")
        eq(app.execute("return document.querySelector(arguments[0]).placeholder", testid("host-editor-password")),
           "留空则保留已保存的值", "the placeholder of a stored password")
        eq(app.execute("return document.querySelector(arguments[0]).value", testid("host-editor-password")), "",
           "the password field of a saved host")
        screenshot(app, "11-editor-chinese.png")
    except BaseException:
        _failure_screenshot(app, "failure.png")
        raise
    finally:
        sshd.close()


LIBRARY_SIZE = 10_000
LIBRARY_FOLDERS = 40

# Scrolls the sidebar's list to its end a page per frame, the way a fast wheel does, and checks at
# every step that rows are drawn across the whole visible list (a windowed list must show no gaps).
SCROLL_TO_END_JS = """
const done = arguments[arguments.length - 1];
const list = document.querySelector('[data-testid="sidebar-list"]');
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const ROWS = '[data-testid="sidebar-host"], [data-testid="sidebar-folder"], [data-testid="sidebar-section-title"]';
(async () => {
  const box = list.getBoundingClientRect();
  const probes = [box.top + 4, box.top + box.height / 2, box.bottom - 4];
  let steps = 0, gaps = [];
  // The point lies on a row, or in the 2 px between two rows and then 3 px above the next one.
  const drawnAt = (y) => [y, y + 3].some((at) => {
    const hit = document.elementFromPoint(box.left + box.width / 2, at);
    return Boolean(hit && list.contains(hit) && hit.closest(ROWS));
  });
  for (;;) {
    // A busy machine may take a few frames to draw what a scroll uncovered; rows must be there
    // once it has.
    for (let wait = 0; wait < 30 && !probes.every(drawnAt); wait++) await frame();
    for (const y of probes) {
      if (!drawnAt(y) && list.scrollTop + list.clientHeight < list.scrollHeight - 40) gaps.push([list.scrollTop, y]);
    }
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
    list.scrollTop += list.clientHeight * 0.9;
    steps += 1;
  }
  const rows = [...list.querySelectorAll('[data-testid="sidebar-host"]:not([data-pinned])')];
  const last = rows.reduce((a, b) => (a.getBoundingClientRect().top > b.getBoundingClientRect().top ? a : b));
  const lastBox = last.getBoundingClientRect();
  done({steps, gaps: gaps.slice(0, 5), gapCount: gaps.length, drawn: rows.length, last: last.dataset.hostId,
        lastInView: lastBox.top >= box.top && lastBox.bottom <= box.bottom + 1});
})().catch((error) => done({error: String(error)}));
"""


def _populate_library(data_dir, sshd, target_id, target_label):
    """Writes a library of LIBRARY_SIZE hosts straight into the stopped app's store: all but one in
    folders, some at the top level, and the fixture sshd's host last of all (ungrouped, last label)."""
    import sqlite3 as _sqlite3
    now = "2026-01-01T00:00:00+00:00"
    folders = [f"folder-id-{i}" for i in range(LIBRARY_FOLDERS)]
    rows = []
    for i in range(LIBRARY_SIZE - 1):
        folder = folders[i % LIBRARY_FOLDERS] if i % 10 else None
        rows.append((f"host-id-{i}", f"node-{i:05d}", f"team-{i % LIBRARY_FOLDERS}" if folder else "Default", folder,
                     "ssh", f"10.1.{i // 256 % 256}.{i % 256}", 22, "deploy", "agent", None))
    rows.append((target_id, target_label, "Default", None, "ssh", "127.0.0.1", sshd.port, sshd.user, "key", sshd.key))
    db = _sqlite3.connect(os.path.join(data_dir, "hosts.db"))
    with db:
        db.executemany("INSERT INTO folders (id, name, parent_id, sort_order, created_at) VALUES (?, ?, NULL, ?, ?)",
                       [(fid, f"team-{i}", i, now) for i, fid in enumerate(folders)])
        db.executemany(
            "INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type,"
            " private_key_path, color_tag, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '#38bdf8', ?, ?)",
            [row + (now, now) for row in rows])
    db.close()


@lasts(40)
@test
def a_library_of_ten_thousand_hosts_scrolls_to_its_last_host_finds_it_and_connects(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    target_id, target_label = "host-id-target", "zz-last-fixture"
    try:
        app.stop()
        _populate_library(os.path.join(app.env["XDG_DATA_HOME"], "tarnwick"), sshd, target_id, target_label)
        app.start()
        app.session.set_timeouts(script_ms=300_000)
        wait_for_app(app)
        # The count shows once the library has been read.
        wait_until(lambda: shown(app, testid("sidebar-host-total"))
                   and text_of(app, testid("sidebar-host-total")) == str(LIBRARY_SIZE), "the library to load", 120)
        # Only a window of the rows is in the page, not one element per host. The rows of a large
        # library are built a slice at a time, so they may follow the count by a few frames.
        drawn = wait_until(lambda: len(app.session.find_all(testid("sidebar-host"))), "the sidebar's host rows")
        check(drawn < 300, f"the sidebar drew {drawn} host rows of {LIBRARY_SIZE}")
        overview = len(app.session.find_all(testid("overview-host")))
        check(0 < overview < 300, f"the overview drew {overview} hosts of {LIBRARY_SIZE}")
        screenshot(app, "20-library-loaded.png")

        # Scroll to the very end: rows all the way, and the fixture's host last.
        scrolled = app.execute_async(SCROLL_TO_END_JS)
        check("error" not in scrolled, f"scrolling: {scrolled}")
        check(scrolled["steps"] > 100, f"the list scrolled to its end in {scrolled['steps']} steps")
        eq(scrolled["gapCount"], 0, f"places the list showed no rows ({scrolled['gaps']})")
        eq(scrolled["last"], target_id, "the last host of the list")
        check(scrolled["lastInView"], "the last host is in view at the end of the list")
        check(scrolled["drawn"] < 300, f"rows drawn at the end of the list: {scrolled['drawn']}")
        screenshot(app, "21-library-scrolled-to-last.png")

        # Searching for it leaves it alone in the sidebar and in the overview.
        type_text(app, testid("sidebar-search"), "zz-last")
        wait_until(lambda: [h["id"] for h in sidebar_hosts(app)] == [target_id], "the search to find the last host")
        wait_until(lambda: len(app.session.find_all(testid("overview-host"))) == 1, "the overview to show one host")
        eq(app.execute("return document.querySelector(arguments[0]).dataset.hostLabel", testid("overview-host")),
           target_label, "the host the overview found")
        screenshot(app, "22-library-searched.png")

        # A click connects to the fixture's sshd.
        pane = new_pane_after(app, set(pane_ids(app)), lambda: click(app, host_row(target_id)), "the host's pane")
        dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
        wait_shown(app, dialog, "the host-key dialog")
        click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
        # Keys typed before the remote shell shows its prompt may be dropped by the shell itself.
        wait_connected(app, pane)
        wait_until(lambda: any(line.rstrip().endswith(("$", "#")) for line in pane_text(app, pane)["lines"]),
                   "the remote shell's prompt")
        run_in(app, pane, "echo library-$((6*7))", "library-42")
        wait_shown(app, host_row(target_id) + " " + testid("sidebar-host-connected"), "the connected marker")
        screenshot(app, "23-library-host-connected.png")
    except BaseException:
        _failure_screenshot(app, "failure-library.png")
        raise
    finally:
        sshd.close()


# What the sidebar shows, sampled while the library loads.
_SIDEBAR_STATE_JS = """
const present = (id) => document.querySelector(`[data-testid="${id}"]`) !== null;
const total = document.querySelector('[data-testid="sidebar-host-total"]');
return {loading: present("sidebar-loading"), empty: present("sidebar-empty") || present("sidebar-add-first-host"),
        noMatches: present("sidebar-no-matches") || present("overview-no-matches"),
        drawn: present("sidebar-host") && present("overview-host"), total: total ? total.textContent : null};
"""

# Notes every value the search field takes, in order, from the input events the keys cause.
_RECORD_SEARCH_JS = """
const field = document.querySelector('[data-testid="sidebar-search"]');
window.__searchValues = [];
field.addEventListener("input", () => window.__searchValues.push(field.value));
"""


@test
def a_library_of_ten_thousand_hosts_loads_without_an_empty_card_and_search_keeps_every_key(app):
    wait_for_app(app)
    x_keyboard(app, "us")
    sshd = Sshd(app.root)
    hog = None
    try:
        app.stop()
        _populate_library(os.path.join(app.env["XDG_DATA_HOME"], "tarnwick"), sshd, "host-id-target", "zz-last-fixture")
        app.start()
        app.session.set_timeouts(script_ms=300_000)
        # From the page's start until both lists show the library: never the empty library's card,
        # and never a list saying that no host matches.
        samples = []
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            try:
                state = app.execute(_SIDEBAR_STATE_JS)
            except Exception:  # noqa: BLE001 - the page may still be replacing itself
                continue
            samples.append(state)
            if state["loading"] and not any(s["loading"] for s in samples[:-1]):
                screenshot(app, "30-library-loading.png")
            if state["total"] == str(LIBRARY_SIZE) and state["drawn"]:
                break
        eq(samples[-1]["total"], str(LIBRARY_SIZE), "the saved hosts counted once the library is read")
        check(samples[-1]["drawn"], "both lists drawn once the library is read")
        shown_empty = [s for s in samples if s["empty"]]
        check(not shown_empty, f"the empty library's card showed while the library loaded: {shown_empty[:3]}")
        no_matches = [s for s in samples if s["noMatches"]]
        check(not no_matches, f"a list said no host matches while the library loaded: {no_matches[:3]}")
        print(f"    {len(samples)} samples while loading, {sum(s['loading'] for s in samples)} showing the loading line")
        screenshot(app, "31-library-shown.png")

        # Real keys typed every 50 ms with a busy loop on every core: the field takes every key once,
        # in order, and the list ends filtered by the whole query.
        query = "node-09995"
        app.execute(_RECORD_SEARCH_JS)
        field = testid("sidebar-search")
        click(app, field)
        xdotool(app, "mousemove", *screen_point(app, field))
        hog = CpuHog()
        xdotool(app, "key", "--delay", 50, *key_names(query))
        wait_until(lambda: app.execute("return document.querySelector(arguments[0]).value", field) == query,
                   "the field to hold the whole query", 120)
        hog.close()
        hog = None
        eq(app.execute("return window.__searchValues"), [query[:n] for n in range(1, len(query) + 1)],
           "the values the field took, key by key")
        wait_until(lambda: [h["id"] for h in sidebar_hosts(app)] == ["host-id-9995"], "the list filtered by the query", 120)
        screenshot(app, "32-library-searched-under-load.png")
    except BaseException:
        _failure_screenshot(app, "failure-library-load-and-search.png")
        raise
    finally:
        if hog is not None:
            hog.close()
        sshd.close()


@runs_alone
@lasts(110)
@test
def keys_typed_just_before_a_click_stay_in_their_field_on_a_busy_machine(app):
    """Real X keys into the host field, a real click on the user field right after them (the keys
    and the click in one xdotool run, 15 ms apart), more keys; then the label typed and Save clicked
    15 ms after its last key: with a busy loop on every core the page gets the keys late, after the
    click, yet each field holds what was typed into it and the save has every key."""
    wait_for_app(app)
    rounds = (("lab-ssh", "root"), ("who.example.org", "am-I"), ("db1", "postgres"))
    hog = CpuHog()
    try:
        for number, (host, user) in enumerate(rounds):
            label = f"busy-{number}"
            click(app, testid("sidebar-new"))
            click(app, testid("menu-item-new-host"))
            wait_shown(app, testid("host-editor"), "the host editor")
            host_at = screen_point(app, testid("host-editor-host"))
            user_at = screen_point(app, testid("host-editor-username"))
            focus_app_window(app)
            xdotool(app, "mousemove", *host_at, "click", 1)
            wait_until(lambda: app.execute("return document.activeElement === document.querySelector(arguments[0])",
                                           testid("host-editor-host")), "the host field to take the focus")
            # The keys, the move and the click in one run, so the click follows the last key at once.
            xdotool(app, "mousemove", *user_at, "key", "--delay", 15, *key_names(host), "click", 1,
                    "key", "--delay", 15, *key_names(user))
            fields = (testid("host-editor-host"), testid("host-editor-username"))
            try:
                wait_until(lambda: app.execute(
                    "return arguments[0].map((s) => document.querySelector(s).value)", list(fields)) == [host, user],
                    f"round {number}: both fields to hold what was typed", 60)
            except Failure:
                got = app.execute("return arguments[0].map((s) => document.querySelector(s).value)", list(fields))
                raise Failure(f"round {number}: typed {host!r} then {user!r}, the fields hold {got}") from None
            if not shown(app, testid("host-editor-label")):
                click(app, testid("host-editor-more"))
            wait_shown(app, testid("host-editor-label"), "the label field")
            # The label typed, then Save clicked 15 ms after its last key: the save waits for them.
            label_at = screen_point(app, testid("host-editor-label"))
            save_at = screen_point(app, testid("host-editor-save"))
            xdotool(app, "mousemove", *label_at, "click", 1)
            wait_until(lambda: app.execute("return document.activeElement === document.querySelector(arguments[0])",
                                           testid("host-editor-label")), "the label field to take the focus")
            xdotool(app, "mousemove", *save_at, "key", "--delay", 15, *key_names(label), "click", 1)
            wait_until(lambda: not shown(app, testid("host-editor")), "the editor to close", 60)
            # The pointer rests off the window again (it is drawn into the screenshots).
            xdotool(app, "mousemove", 1920, 1200)
            hosts = app.call("list_hosts")["ok"]
            saved = next((h for h in hosts if h["host"] == host), None)
            check(saved is not None, f"round {number}: no host {host} saved: {[h['label'] for h in hosts]}")
            eq((saved["label"], saved["host"], saved["username"]), (label, host, user), f"round {number}: the host as saved")
        screenshot(app, "keys-before-click.png")
    finally:
        hog.close()
