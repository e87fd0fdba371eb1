# The focused pane's cursor blinks, drawn and left out in turn on the screen itself, and stays drawn
# while the user types; the web view's processes run with the engine switches the app sets for
# them (allocator, garbage collection markers), which the user's shell never sees.

# Where the focused pane's cursor cell lies on the screen, and whether the blink leaves it out now.
CURSOR_CELL_JS = TERMINAL_OF_JS + """
const box = document.querySelector(`[data-testid="pane-box"][data-pane-id="${arguments[0]}"]`);
const cell = box && box.querySelector('.xterm-rows .xterm-cursor');
if (!cell) return null;
const r = cell.getBoundingClientRect(), side = (outerWidth - innerWidth) / 2;
const left = screenX + side, top = screenY + outerHeight - innerHeight - side;
const live = livePaneOf(arguments[0]);
return {off: cell.classList.contains('kx-cursor-off'), blinking: !!live && live.blink.blinking,
        rect: [left + r.left, top + r.top, r.width, r.height].map((v) => Math.round(v * devicePixelRatio))};
"""

# Arrow keys that leave the line as it was: a sign of use for a cursor that has come to rest.
LEFT_THEN_RIGHT = "\ue012\ue014"

# Each write the terminal parses while keys are typed: whether its cursor cell was left out right
# after the pane reacted to the output (the pane's own listener runs before this one).
WATCH_TYPING_JS = TERMINAL_OF_JS + """
const live = livePaneOf(arguments[0]);
const rows = live.terminal.element.querySelector('.xterm-rows');
window.__blinkWatch = {parsed: 0, hidden: 0};
window.__blinkWatchSub = live.terminal.onWriteParsed(() => {
  window.__blinkWatch.parsed += 1;
  const cell = rows.querySelector('.xterm-cursor');
  if (cell && cell.classList.contains('kx-cursor-off')) window.__blinkWatch.hidden += 1;
});
"""


def blinking_cell(app, pane):
    """The cursor cell (CURSOR_CELL_JS) while the blink runs; a cursor that has come to rest gets a
    sign of use instead (the blink runs for a while after the last one, and on a loaded machine the
    steps between two looks took longer than that), and None."""
    cell = app.execute(CURSOR_CELL_JS, pane)
    if cell and not cell["blinking"]:
        type_into(app, pane, LEFT_THEN_RIGHT)
        return None
    return cell


def cursor_phase(app, pane, off):
    """The cursor cell's pixels and a screenshot of the window, both taken within one phase of the
    blink: `off` for the phase that leaves the cursor out."""
    def attempt():
        cell = blinking_cell(app, pane)
        if not cell or cell["off"] != off:
            return None
        left, top, width, height = cell["rect"]
        pixels = SCREENS[app.env["DISPLAY"]].settled_rgb(left, top, width, height)
        shot = viewport_screenshot(app, SCREENS[app.env["DISPLAY"]])
        after = app.execute(CURSOR_CELL_JS, pane)
        # The phase changed while the screen was read: take the next one.
        if not after or after["off"] != off or after["rect"] != cell["rect"]:
            return None
        return pixels, shot
    return wait_until(attempt, "the cursor " + ("left out" if off else "drawn") + " for a whole capture", 60)


@test
def the_focused_cursor_blinks_on_screen_and_stays_drawn_while_typing(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    run_in(app, pane, "echo READY-$((40+2))", "READY-42")
    type_into(app, pane, "echo typed")  # focus and a sign of use: the blink runs again

    drawn, drawn_shot = cursor_phase(app, pane, False)
    save_artefact(app, "cursor-drawn.png", drawn_shot)
    left_out, left_out_shot = cursor_phase(app, pane, True)
    save_artefact(app, "cursor-left-out.png", left_out_shot)
    check(drawn != left_out, "the cursor cell looks different on the screen when the blink leaves it out")
    # And it comes back: the blink goes on rather than stopping in its off phase.
    again, _ = cursor_phase(app, pane, False)
    eq(again, drawn, "the cursor cell once the blink draws it again")

    # Typing: every echo the terminal parses finds its cursor drawn, whatever phase the blink was in.
    app.execute(WATCH_TYPING_JS, pane)
    for chunk in (" and", " more", " keys"):
        # A key typed while the cursor is left out.
        wait_until(lambda: (blinking_cell(app, pane) or {}).get("off"), "the cursor to be left out", 60)
        type_into(app, pane, chunk)
    wait_until(lambda: any(line.rstrip().endswith("echo typed and more keys") for line in pane_text(app, pane)["lines"]),
               "the typed keys to echo")
    watch = app.execute("window.__blinkWatchSub.dispose(); return window.__blinkWatch")
    check(watch["parsed"] >= 3, f"the echoes were parsed ({watch})")
    eq(watch["hidden"], 0, "echoes parsed with the cursor left out")


# The pane's input field: its text and selection, and whether it has the focus.
INPUT_FIELD_JS = TERMINAL_OF_JS + """
const field = livePaneOf(arguments[0]).terminal.textarea;
return {value: field.value, selection: [field.selectionStart, field.selectionEnd],
        focused: document.activeElement === field};
"""


@test
def an_unused_input_field_gives_up_its_caret_after_typed_spaces_and_the_line_stays_whole(app):
    # A caret in the focused field costs the window a repaint at every blink of its own, for as long
    # as it is there. The engine leaves typed spaces in the field until Enter; the field must still
    # give its caret up once unused, and the next keys must reach the shell as typed.
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    type_into(app, pane, "echo one two")
    field = wait_until(lambda: (lambda f: f if f["value"] == " " and f["selection"] == [0, 1] else None)(
        app.execute(INPUT_FIELD_JS, pane)), "the unused field to hold a selected space instead of a caret", 30)
    check(field["focused"], "the field keeps the focus while it holds no caret")
    type_into(app, pane, " three" + ENTER)
    wait_for_line(app, pane, "one two three")
    save_artefact(app, "typed-after-parked-field.png", viewport_screenshot(app, SCREENS[app.env["DISPLAY"]]))


@test
def the_web_views_engine_switches_stay_out_of_the_shell(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    web = [pid for pid in descendants(app.driver.pid) if process_comm(pid).startswith("WebKitWebProces")]
    check(web, "a web process of the app runs")
    with open(f"/proc/{web[0]}/environ", "rb") as f:
        environ = dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
    eq(environ.get(b"JSC_numberOfGCMarkers"), b"1", "the web process's script engine marks with one thread")
    if not os.path.exists("/dev/dri") or not any(n.startswith("renderD") for n in os.listdir("/dev/dri")):
        check(b"Malloc" in environ, "without a GPU the web process runs with the C library's allocator")
    run_in(app, pane, 'echo "[${Malloc-unset}/${JSC_numberOfGCMarkers-unset}]" | tr a-z A-Z', "[UNSET/UNSET]")


def process_comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""
