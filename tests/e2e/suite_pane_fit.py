# Terminal panes fit their rows exactly, in every window size and layout a user reaches: the last
# row is drawn inside the pane, one more row would not fit, and the shell's own idea of the size
# (`stty size`) is what the terminal shows. One app serves the whole table; every case keeps a
# screenshot.

FIT_WINDOW_SIZES = [(900, 580), (1280, 820), (1920, 1080)]
FILLED_SCREENSHOT_SIZE = (1280, 820)

# For every visible pane: the terminal's grid, its drawn cell, the box the rows may use (the host
# inside the pane's padding) and where the drawn rows end.
PANE_FIT_JS = TERMINAL_OF_JS + """
const out = [];
for (const box of document.querySelectorAll('[data-testid="pane-box"][data-visible="true"]')) {
  const paneId = box.dataset.paneId;
  const terminal = terminalOf(paneId);
  const host = box.querySelector('[data-testid="terminal-host"]');
  const screen = box.querySelector('.xterm-screen');
  if (!terminal || !host || !screen) { out.push({paneId, missing: true}); continue; }
  const cell = terminal._core._renderService.dimensions.css.cell;
  const h = host.getBoundingClientRect(), s = screen.getBoundingClientRect(), b = box.getBoundingClientRect();
  out.push({paneId, rows: terminal.rows, cols: terminal.cols, cellHeight: cell.height, cellWidth: cell.width,
            hostTop: h.top, hostBottom: h.bottom, hostRight: h.right, hostHeight: h.height,
            screenTop: s.top, screenRight: s.right, screenHeight: s.height,
            boxBottom: b.bottom, lastRowBottom: s.top + terminal.rows * cell.height,
            viewport: [window.innerWidth, window.innerHeight]});
}
return out;
"""


def set_window_size(app, width, height):
    app.session._call("POST", "/window/rect", {"width": width, "height": height})
    wait_until(lambda: app.execute("return [window.outerWidth, window.outerHeight]") == [width, height] or
               app.execute("return [window.innerWidth, window.innerHeight]") == [width, height],
               f"the window to become {width}x{height}")


def settled_fit(app, expected_panes):
    """The panes' geometry once the layout has settled: the wanted number of panes, and two reads
    a frame apart that agree."""
    def probe():
        painted(app)
        first = app.execute(PANE_FIT_JS)
        painted(app)
        second = app.execute(PANE_FIT_JS)
        if len(first) != expected_panes or first != second or any(p.get("missing") for p in first):
            return None
        return first
    return wait_until(probe, f"{expected_panes} settled pane(s)")


def check_fit(pane, case):
    where = f"{case}, pane {pane['paneId'][:8]}"
    check(pane["rows"] >= 1 and pane["cols"] >= 2, f"{where}: grid {pane['cols']}x{pane['rows']}")
    # The drawn rows end inside the room the pane gives them, and inside the pane itself.
    check(pane["lastRowBottom"] <= pane["hostBottom"] + 0.5,
          f"{where}: the last row ends at {pane['lastRowBottom']:.1f}, below the terminal's box at "
          f"{pane['hostBottom']:.1f} ({pane})")
    check(pane["lastRowBottom"] <= pane["boxBottom"] + 0.5, f"{where}: the last row ends below the pane ({pane})")
    check(pane["screenHeight"] <= pane["hostHeight"] + 0.5, f"{where}: the drawn screen is taller than its box")
    check(pane["screenRight"] <= pane["hostRight"] + 0.5, f"{where}: the drawn screen is wider than its box")
    # Exact: one row more would not fit.
    check((pane["rows"] + 1) * pane["cellHeight"] > pane["hostHeight"],
          f"{where}: {pane['rows']} rows of {pane['cellHeight']} px leave room for another in "
          f"{pane['hostHeight']:.1f} px")


PANE_HEADER_JS = """
const box = document.querySelector(`[data-testid="pane-box"][data-pane-id="${arguments[0]}"]`);
const header = box && box.querySelector('[data-testid="pane-header"]');
const strip = box && box.querySelector('[data-testid="pane-metrics"]');
const note = strip && strip.querySelector('.kx-metric-note');
return {height: header ? header.getBoundingClientRect().height : null,
        metrics: strip ? [strip.dataset.status || null, strip.textContent, note ? note.title : null] : null};
"""


STTY_ANSWER = re.compile(r"^size-(\d+): (\d+) (\d+)$")


STTY_PATIENCE = 20.0


def check_stty(app, pane, case, attempt_base):
    """`stty size` in the pane's shell equals the terminal's rows and columns. The session hears of
    a new size a moment after the terminal has it (later still on a loaded machine), so a differing
    answer is asked again for a while; a size the session never hears keeps differing."""
    answers = []
    end = time.monotonic() + STTY_PATIENCE
    attempt = 0
    while not answers or time.monotonic() < end:
        attempt += 1
        nonce = attempt_base * 100 + attempt
        # The arithmetic keeps the typed line from reading as an answer.
        type_into(app, pane["paneId"], f"echo size-$(({nonce}+0)): $(stty size)" + ENTER)

        def answer():
            for line in pane_text(app, pane["paneId"])["lines"]:
                m = STTY_ANSWER.match(line.strip())
                if m and int(m.group(1)) == nonce:
                    return int(m.group(2)), int(m.group(3))
            return None
        rows, cols = wait_until(answer, f"{case}: the answer to stty size")
        answers.append((rows, cols))
        if (rows, cols) == (pane["rows"], pane["cols"]):
            return
        time.sleep(0.25)
    now = [(p.get("rows"), p.get("cols")) for p in app.execute(PANE_FIT_JS) if p["paneId"] == pane["paneId"]]
    # The header of a narrow SSH pane holds the metrics strip, whose height follows what it shows:
    # what it showed says which heights the terminal went through.
    header = app.execute(PANE_HEADER_JS, pane["paneId"])
    raise Failure(f"{case}, pane {pane['paneId'][:8]}: stty size said {answers}, the terminal is "
                  f"{pane['rows']} rows by {pane['cols']} columns (and now {now}; header {header})")


class FitTable:
    def __init__(self, app, size):
        self.app = app
        self.size = size
        self.count = 0

    def check(self, layout, expected_panes):
        case = f"{self.size[0]}x{self.size[1]} {layout}"
        panes = settled_fit(self.app, expected_panes)
        save_artefact(self.app, f"{self.size[0]}x{self.size[1]}-{layout.replace(' ', '-')}.png",
                      self.app.session.screenshot())
        for pane in panes:
            check_fit(pane, case)
        for pane in panes:
            self.count += 1
            check_stty(self.app, pane, case, self.size[0] * 1000 + self.count)
        # Output that fills every row leaves the prompt on the last one, drawn whole inside the pane
        # (kept for one window size: the screenshots are for the eye, the checks above for the test).
        if self.size == FILLED_SCREENSHOT_SIZE:
            for pane in panes:
                run_in(self.app, pane["paneId"], "seq 400", "400")
            painted(self.app)
            save_artefact(self.app, f"{self.size[0]}x{self.size[1]}-{layout.replace(' ', '-')}-filled.png",
                          self.app.session.screenshot())
        # Typing and output changed nothing about the fit.
        eq([(p["rows"], p["cols"]) for p in settled_fit(self.app, expected_panes)],
           [(p["rows"], p["cols"]) for p in panes], f"{case}: the grid after typing")
        print(f"    {case}: " + ", ".join(f"{p['cols']}x{p['rows']}" for p in panes))


def close_every_tab(app):
    while app.session.find_all(testid("tab-close")):
        click(app, testid("tab-close"))
    wait_until(lambda: pane_ids(app) == [], "every tab to close")


def split(app, pane_id, button):
    before = set(visible_pane_ids(app))
    click(app, testid("pane-box", pane_id=pane_id) + " " + testid(button))
    new = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the new pane")[0]
    wait_connected(app, new)
    return new


def close_pane(app, pane_id):
    click(app, testid("pane-box", pane_id=pane_id) + " " + testid("pane-close"))
    wait_until(lambda: pane_id not in pane_ids(app), "the pane to close")


def change_font_size(app, steps):
    """Moves the settings dialog's font size slider by `steps` (negative: smaller) from the keyboard."""
    click(app, testid("settings-button"))
    wait_shown(app, testid("settings-dialog"))
    slider = app.session.find(testid("settings-font-size"))
    before = app.session.property(slider, "value")
    app.execute("arguments[0].focus()", {webdriver.Session.ELEMENT_KEY: slider})
    for _ in range(abs(steps)):
        app.session.press(webdriver.ARROW_RIGHT if steps > 0 else webdriver.ARROW_LEFT)
    wait_until(lambda: app.session.property(slider, "value") != before, "the font size to change")
    click(app, testid("settings-close"))
    wait_until(lambda: not shown(app, testid("settings-dialog")), "the settings dialog to close")


def open_host_by_link(app, host_id):
    """Opens a saved host from a launch link, in a tab of its own, and waits for it to connect."""
    pane = open_host_by_launch_link(app, host_id)
    wait_connected(app, pane)
    return pane


def saved_trusted_host(app, sshd):
    """A saved host for the fixture's server whose key the user has already trusted."""
    host_id = sshd.save_as_host(app, "fit")
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                 capture_output=True, text=True, check=True).stdout.split()[1]
    trusted = app.call("trust_host_key", {"hostPort": f"127.0.0.1:{sshd.port}", "algorithm": "ssh-ed25519",
                                          "fingerprint": fingerprint})
    check("ok" in trusted, f"trust_host_key: {trusted}")
    wait_for_app(app)
    return host_id


# Where focus went and where keys landed while a tab is docked from the keyboard, so that a dock
# that does not happen says whether the chord reached the tab's entry.
DOCK_TRACE_JS = """
const describe = (el) => {
  if (!el || el === document.body) return 'body';
  const box = el.closest('[data-testid="pane-box"]');
  if (box) return `${el.classList.contains('xterm-helper-textarea') ? 'terminal' : el.tagName.toLowerCase()} of pane `
                  + `${box.dataset.paneId.slice(0, 8)} (${box.dataset.visible === 'true' ? 'shown' : 'hidden'})`;
  const entry = el.closest('[data-testid="tab"]');
  if (entry) return `tab entry ${[...entry.parentElement.children].indexOf(entry) + 1}`;
  return el.tagName.toLowerCase() + (el.dataset.testid ? `[${el.dataset.testid}]` : '');
};
const at = () => Math.round(performance.now());
window.__dockTrace = [`${at()} before the click, focus on ${describe(document.activeElement)}`];
window.__dockMark = (what) => window.__dockTrace.push(`${at()} ${what}, focus on ${describe(document.activeElement)}`);
if (!window.__dockTraced) {
  window.__dockTraced = true;
  document.addEventListener('focusin', (e) => window.__dockTrace.push(
    `${at()} focus ${describe(e.target)} from ${(new Error().stack || '').split('\\n').slice(1, 9).join(' < ')}`), true);
  window.addEventListener('keydown', (e) => window.__dockTrace.push(
    `${at()} key ${e.altKey ? 'Alt+' : ''}${e.shiftKey ? 'Shift+' : ''}${e.key} at ${describe(e.target)}`), true);
}
window.__describeFocus = describe;
"""

FIRST_TAB_TERMINAL_FOCUSED_JS = """
const a = document.activeElement;
const box = a && a.classList.contains('xterm-helper-textarea') && a.closest('[data-testid="pane-box"]');
const seen = !!box && box.dataset.tabId === arguments[0] && box.dataset.visible === 'true';
window.__dockMark(`the test looked for the first tab's terminal focused: ${seen}`);
return seen;
"""

DOCK_REPORT_JS = """
const entries = [...document.querySelectorAll('[data-testid="tab"]')];
return {focus: window.__describeFocus ? window.__describeFocus(document.activeElement) : null,
        selected: entries.map((entry) => entry.getAttribute('aria-selected')),
        trace: window.__dockTrace || []};
"""


def dock_second_tab_into_first(app):
    """Alt+Shift+Right on the second tab's entry docks it beside the active first tab."""
    entries = app.session.find_all(testid("tab"))
    eq(len(entries), 2, "tabs before docking")
    app.execute(DOCK_TRACE_JS)
    first_tab = app.execute("return arguments[0].dataset.tabEntryId", {webdriver.Session.ELEMENT_KEY: entries[0]})
    click(app, testid("tab") + ":nth-child(1)")
    # The shown tab's terminal takes focus a frame later: wait for that terminal itself (the second
    # tab's held focus before the click), so that the entry focused next keeps it when the key comes.
    wait_until(lambda: app.execute(FIRST_TAB_TERMINAL_FOCUSED_JS, first_tab), "the first tab's terminal to take focus")
    entry = {webdriver.Session.ELEMENT_KEY: entries[1]}
    wait_until(lambda: app.execute("arguments[0].focus(); window.__dockMark('the test focused the entry');"
                                   "return document.activeElement === arguments[0]", entry),
               "the second tab's entry to take focus")
    app.session.press(webdriver.ARROW_RIGHT, webdriver.ALT, webdriver.SHIFT)
    try:
        wait_until(lambda: len(app.session.find_all(testid("tab"))) == 1, "the second tab to dock into the first")
    except Failure as e:
        save_artefact(app, "dock-failed.png", app.session.screenshot())
        report = app.execute(DOCK_REPORT_JS)
        raise Failure(f"{e}; focus is on {report['focus']}, tabs selected {report['selected']}; "
                      f"focus and keys since the click: {report['trace']}") from None


@lasts(120)
@test
def terminal_rows_fit_their_pane_in_every_window_size_and_layout(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        host_id = saved_trusted_host(app, sshd)
        checked = 0
        for size in FIT_WINDOW_SIZES:
            set_window_size(app, *size)
            close_every_tab(app)
            table = FitTable(app, size)

            first = open_local_tab_from_more_menu(app)
            wait_connected(app, first)
            table.check("one pane", 1)

            right = split(app, first, "pane-split-right")
            table.check("split right", 2)

            close_pane(app, right)
            below = split(app, first, "pane-split-down")
            table.check("split down", 2)

            split(app, below, "pane-split-right")
            table.check("three panes", 3)

            change_font_size(app, 3)
            table.check("font size changed", 3)
            change_font_size(app, -3)  # every window size starts from the default size
            close_every_tab(app)

            open_host_by_link(app, host_id)
            docked = open_host_by_link(app, host_id)
            dock_second_tab_into_first(app)
            table.check("docked", 2)
            close_pane(app, docked)
            table.check("undocked", 1)
            click(app, testid("view-switch-files"))
            wait_until(lambda: visible_pane_ids(app) == [], "the files view")
            click(app, testid("view-switch-terminal"))
            table.check("back from the files view", 1)
            checked += table.count
        print(f"    {checked} pane cases checked")
    finally:
        sshd.close()


PPID_ANSWER = re.compile(r"^pp-2: (\d+)$")
METRICS_FAILED_TEXT = "Could not read server metrics"


def strip_of(app, pane_id):
    return app.execute(PANE_HEADER_JS, pane_id)


def docked_pane_fit(app, pane_id):
    return next(p for p in settled_fit(app, 2) if p["paneId"] == pane_id)


def metrics_state(app, pane_id):
    """"loading", "ready", "failed" or "unsupported", read from what the strip shows."""
    metrics = strip_of(app, pane_id)["metrics"]
    if metrics is None:
        return None
    status, text = metrics[0], metrics[1] or ""
    if METRICS_FAILED_TEXT in text:
        return "failed"
    return status or "unsupported"


@lasts(35)
@test
def a_docked_ssh_pane_keeps_its_rows_when_its_server_metrics_fail_and_come_back(app):
    """A docked SSH pane in a 900x580 window carries its metrics strip on a second header row. A
    sample that fails (on a loaded machine it may by itself; else the server's process for that
    connection is held stopped past the sample's deadline) turns the figures into a note with a
    retry button, and the retry brings the figures back: the header keeps its height throughout,
    so the rows and the shell's size stay as they were."""
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        host_id = saved_trusted_host(app, sshd)
        set_window_size(app, 900, 580)
        close_every_tab(app)
        open_host_by_link(app, host_id)
        docked = open_host_by_link(app, host_id)
        dock_second_tab_into_first(app)
        first = docked_pane_fit(app, docked)
        header = strip_of(app, docked)["height"]
        seen = [metrics_state(app, docked)]
        check_fit(first, "docked")
        check_stty(app, first, "docked", 95000)

        if metrics_state(app, docked) != "failed":
            # The shell's parent is the server process that carries this pane's connection.
            type_into(app, docked, "echo pp-$((1+1)): $PPID" + ENTER)

            def server_pid():
                for line in pane_text(app, docked)["lines"]:
                    m = PPID_ANSWER.match(line.strip())
                    if m:
                        return int(m.group(1))
                return None
            pid = wait_until(server_pid, "the shell's parent process")
            os.kill(pid, signal.SIGSTOP)
            try:
                wait_until(lambda: metrics_state(app, docked) == "failed", "a metrics sample to fail", 90)
            finally:
                os.kill(pid, signal.SIGCONT)
        seen.append(f"failed ({strip_of(app, docked)['metrics'][2]})")
        painted(app)
        save_artefact(app, "900x580-docked-metrics-failed.png", app.session.screenshot())
        failed = docked_pane_fit(app, docked)
        eq(strip_of(app, docked)["height"], header, "the header's height with the failure note")
        eq((failed["rows"], failed["cols"]), (first["rows"], first["cols"]), "the grid with the failure note")
        check_fit(failed, "docked with the failure note")
        check_stty(app, failed, "docked with the failure note", 96000)

        click(app, testid("pane-box", pane_id=docked) + " " + testid("pane-metrics-retry"))
        wait_until(lambda: metrics_state(app, docked) in ("ready", "failed"), "the retried sample", 90)
        seen.append(metrics_state(app, docked))
        painted(app)
        save_artefact(app, "900x580-docked-metrics-retried.png", app.session.screenshot())
        retried = docked_pane_fit(app, docked)
        eq(strip_of(app, docked)["height"], header, "the header's height after the retry")
        eq((retried["rows"], retried["cols"]), (first["rows"], first["cols"]), "the grid after the retry")
        check_stty(app, retried, "docked after the retry", 97000)
        print(f"    header {header:.1f} px, grid {first['cols']}x{first['rows']} through {seen}")
    finally:
        sshd.close()


# A line of other scripts, typed as escapes so only ASCII is keyed: Chinese (two cells a character),
# an emoji (two cells), Greek, Cyrillic and Devanagari (one cell each), then a bar that shows where
# the line's cells end.
SCRIPTS_COMMAND = r"printf 'S:\xe4\xbd\xa0\xe5\xa5\xbd\xf0\x9f\x98\x80\xce\xa9\xd0\x96\xe0\xa4\x95|\n'"
SCRIPTS_LINE = "S:\u4f60\u597d\U0001f600\u03a9\u0416\u0915|"
EMOJI_ROW_COMMAND = r"for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf '\xf0\x9f\x98\x80 '; done; echo; echo E-$((1+1))"

CELLS_JS = TERMINAL_OF_JS + """
const [paneId, text] = arguments;
const buffer = terminalOf(paneId).buffer.active;
for (let y = 0; y < buffer.length; y++) {
  const line = buffer.getLine(y);
  if (line.translateToString(true) !== text) continue;
  const cells = [];
  for (let x = 0; x < line.length; x++) {
    const cell = line.getCell(x);
    if (cell.getWidth() > 0 && cell.getChars() !== "") cells.push([x, cell.getChars(), cell.getWidth()]);
  }
  return cells;
}
return null;
"""


def pane_rect(app, pane_id):
    return app.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [r.left, r.top, r.right, r.bottom]",
                       testid("pane-box", pane_id=pane_id) + " " + testid("terminal-host"))


def dot_state(app, index=1):
    return app.execute("const d = document.querySelector(arguments[0]); return d && d.dataset.state",
                       testid("tab") + f":nth-child({index}) " + testid("tab-dot"))


@test
def panes_draw_every_script_in_its_cells_and_their_tab_dots_follow_the_connection(app):
    wait_for_app(app)
    set_window_size(app, 1280, 820)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    wait_until(lambda: dot_state(app) == "connected", "the dot of a live local shell")

    run_in(app, pane, SCRIPTS_COMMAND, SCRIPTS_LINE)
    cells = app.execute(CELLS_JS, pane, SCRIPTS_LINE)
    eq(cells, [[0, "S", 1], [1, ":", 1], [2, "\u4f60", 2], [4, "\u597d", 2], [6, "\U0001f600", 2],
               [8, "\u03a9", 1], [9, "\u0416", 1], [10, "\u0915", 1], [11, "|", 1]], "cells of the line")
    run_in(app, pane, EMOJI_ROW_COMMAND, "E-2")
    painted(app)
    shot = app.session.screenshot()
    save_artefact(app, "scripts.png", shot)
    # A colour emoji face draws the faces yellow; an empty box would be drawn in the text colour.
    left, top, right, bottom = pane_rect(app, pane)
    width, _, rows = png_pixels(shot, int(bottom) + 1)
    yellow = sum(1 for y in range(int(top), min(int(bottom), len(rows))) for x in range(int(left), min(int(right), width))
                 if rows[y][x][0] > 200 and rows[y][x][1] > 140 and rows[y][x][2] < 80)
    check(yellow > 100, f"only {yellow} emoji-yellow pixels in the pane: the emoji drew without a colour face")

    # The shell ends: the dot stops showing a live session.
    type_into(app, pane, "exit" + ENTER)
    wait_until(lambda: dot_state(app) == "closed", "the dot of a closed local shell")
    painted(app)
    save_artefact(app, "closed-dot.png", app.session.screenshot())
    close_every_tab(app)

    # A server that does not answer: the connect fails and the dot says so.
    saved = app.call("save_host", {"payload": {
        "label": "nowhere", "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": free_port(),
        "username": "nobody", "authType": "password", "colorTag": "#38bdf8"}})
    check("ok" in saved, f"save_host: {saved}")
    reload_page(app)
    wait_for_app(app)
    failed = open_host_by_launch_link(app, saved["ok"]["id"])
    wait_until(lambda: app.execute("const p = document.querySelector(arguments[0]); return p && p.dataset.state",
                                   testid("pane-box", pane_id=failed) + " " + testid("terminal-pane")) == "error",
               "the connect to fail")
    wait_until(lambda: dot_state(app) == "error", "the dot of a failed connect")
    painted(app)
    save_artefact(app, "error-dot.png", app.session.screenshot())


@test
def the_host_key_dialog_wraps_a_fingerprint_only_between_groups(app):
    wait_for_app(app)
    set_window_size(app, 900, 580)
    sshd = Sshd(app.root)
    try:
        host_id = sshd.save_as_host(app, "narrow")
        wait_for_app(app)
        pane = open_host_by_launch_link(app, host_id)
        value = testid("pane-box", pane_id=pane) + " " + testid("host-key-fingerprint")
        wait_shown(app, value, "the host-key dialog")
        painted(app)
        save_artefact(app, "host-key-900x580.png", app.session.screenshot())
        layout = app.execute("""
          const dd = document.querySelector(arguments[0]);
          const groups = [...dd.children].map((g) => ({text: g.textContent, lines: g.getClientRects().length,
                                                      top: g.getBoundingClientRect().top}));
          return {text: dd.textContent, groups, lines: new Set(groups.map((g) => Math.round(g.top))).size};
        """, value)
        expected = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                  capture_output=True, text=True, check=True).stdout.split()[1]
        eq(layout["text"], expected, "the fingerprint's text")
        for group in layout["groups"]:
            eq(group["lines"], 1, f"lines of the group {group['text']!r} in {layout}")
        print(f"    the fingerprint takes {layout['lines']} line(s)")
    finally:
        sshd.close()
