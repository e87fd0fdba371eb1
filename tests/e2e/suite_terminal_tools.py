# The terminal pane's tools in the real window, from a fresh data directory each: broadcast through
# the compose bar into two panes of one split, the bar's history, quick commands (a dangerous one
# asks before it runs), a paste holding ESC reviewed and typed without it, search, log markers and
# the log panel, a session recording saved as an asciicast file and a buffer export. The save
# dialog is answered through the automation seam; pane text is read through the page's own
# automation hook, as the user sees it.

import tempfile


def tools_screenshot(app, name):
    painted(app)
    path = save_artefact(app, name, app.session.screenshot())
    print(f"    screenshot {path}")


def shown_text(app, pane_id):
    """The rows the pane shows, from the pane's automation hook."""
    text = app.execute("return window.__tarnwickPaneText ? window.__tarnwickPaneText(arguments[0]) : null", pane_id)
    check(text is not None, f"pane {pane_id} has no automation text hook")
    return text


def wait_shown_line(app, pane_id, line):
    return wait_until(lambda: line in [row.strip() for row in shown_text(app, pane_id).split("\n")],
                      f"{line!r} shown in pane {pane_id}", 30)


def react_input(app, selector, value):
    """Sets a React-controlled text field the way typing does."""
    app.execute("""
      const field = document.querySelector(arguments[0]);
      const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, arguments[1]);
      field.dispatchEvent(new Event('input', {bubbles: true}));
    """, selector, value)


def input_value(app, selector):
    return app.execute("return document.querySelector(arguments[0]).value", selector)


def press_in(app, selector, key):
    app.execute("arguments[0].focus()", {webdriver.Session.ELEMENT_KEY: app.session.find(selector)})
    app.session.type_keys(key)


def in_pane(pane_id, name):
    return testid("pane-box", pane_id=pane_id) + " " + testid(name)


def two_panes_in_one_tab(app):
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    click(app, in_pane(first, "pane-split-right"))
    second = wait_until(lambda: [p for p in visible_pane_ids(app) if p != first], "the second pane")[0]
    wait_connected(app, second)
    return first, second


def answer_save_dialog(app, path):
    return answer_dialog(app, [path] if path else None, "save")


def pane_menu(app, pane_id, item, screenshot_name=None):
    """Right-clicks the pane's terminal and picks an item of its menu."""
    area = app.session.find(in_pane(pane_id, "terminal-host"))
    app.execute("""
      const r = arguments[0].getBoundingClientRect();
      arguments[0].dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,
        clientX: r.left + 40, clientY: r.top + 40}));
    """, {webdriver.Session.ELEMENT_KEY: area})
    wait_shown(app, testid("pane-menu"), "the pane's context menu")
    if screenshot_name:
        tools_screenshot(app, screenshot_name)
    click(app, testid(f"menu-item-{item}"))


def paste_into(app, pane_id, text):
    """A paste of `text` into the pane's terminal, as the browser fires it from the clipboard."""
    area = app.session.find(in_pane(pane_id, "terminal-host") + " .xterm-helper-textarea")
    app.execute("""
      arguments[0].focus();
      const data = new DataTransfer();
      data.setData('text/plain', arguments[1]);
      arguments[0].dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
    """, {webdriver.Session.ELEMENT_KEY: area}, text)


@test
def broadcast_in_the_current_split_types_one_command_into_both_panes(app):
    wait_for_app(app)
    first, second = two_panes_in_one_tab(app)
    click(app, testid("tab-strip-sync"))
    wait_shown(app, testid("compose-bar"), "the compose bar")
    click(app, testid("compose-scope-current-tab"))
    wait_until(lambda: "2" in text_of(app, testid("compose-session-count")), "the bar to count two sessions")
    check(shown(app, in_pane(first, "pane-sync-badge")) and shown(app, in_pane(second, "pane-sync-badge")),
          "both panes carry the sync badge")

    react_input(app, testid("compose-input"), "echo bc-$((40+2))")
    press_in(app, testid("compose-input"), ENTER)
    wait_shown_line(app, first, "bc-42")
    wait_shown_line(app, second, "bc-42")
    eq(input_value(app, testid("compose-input")), "", "the input after sending")

    react_input(app, testid("compose-input"), "echo second-$((1+1))")
    press_in(app, testid("compose-input"), ENTER)
    wait_shown_line(app, second, "second-2")
    # History: Up twice reaches the first command, Down twice returns to the unsent draft.
    react_input(app, testid("compose-input"), "draft")
    up, down = "\ue013", "\ue015"
    press_in(app, testid("compose-input"), up)
    eq(input_value(app, testid("compose-input")), "echo second-$((1+1))", "one step up")
    press_in(app, testid("compose-input"), up)
    eq(input_value(app, testid("compose-input")), "echo bc-$((40+2))", "two steps up")
    press_in(app, testid("compose-input"), down + down)
    eq(input_value(app, testid("compose-input")), "draft", "back down to the draft")
    tools_screenshot(app, "compose-bar.png")

    # Live sync: a keystroke typed into one pane reaches both.
    type_into(app, first, "echo live-$((3*3))" + ENTER)
    wait_shown_line(app, first, "live-9")
    wait_shown_line(app, second, "live-9")

    # A plain one-line paste follows the synchronised input at once; one holding an escape
    # sequence is held for review and, accepted, goes to the pane it was pasted into only. The
    # review shows in the active pane: the user clicks the pane first.
    click(app, in_pane(first, "terminal-host"))
    paste_into(app, first, "echo pasted-$((6*7))")
    check(not shown(app, testid("paste-review")), "a plain paste was held for review")
    type_into(app, first, ENTER)
    wait_shown_line(app, first, "pasted-42")
    wait_shown_line(app, second, "pasted-42")
    paste_into(app, first, "echo held-\u001b[1m$((7*7))")
    wait_shown(app, testid("paste-review"), "the review of the paste holding ESC")
    tools_screenshot(app, "broadcast-paste-review.png")
    click(app, testid("paste-review-accept"))
    wait_until(lambda: not shown(app, testid("paste-review")), "the review to close")
    type_into(app, first, ENTER)
    wait_shown_line(app, first, "held-[1m49")
    check("held-" not in shown_text(app, second), "the reviewed paste reached the other pane")

    click(app, testid("compose-close"))
    wait_until(lambda: not shown(app, testid("compose-bar")), "the bar to close")
    type_into(app, first, "echo alone-$((2*2))" + ENTER)
    wait_shown_line(app, first, "alone-4")
    check("alone-4" not in shown_text(app, second), "input reached the other pane after sync was turned off")


@test
def a_quick_command_flagged_as_dangerous_asks_before_running(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    wait_shown(app, testid("quick-commands-bar"), "the quick-commands bar")
    victim_dir = tempfile.mkdtemp(prefix="tarnwick-quick-")
    victim = os.path.join(victim_dir, "victim.txt")
    with open(victim, "w") as f:
        f.write("keep me until confirmed\n")

    click(app, testid("quick-add-link"))
    wait_shown(app, testid("quick-manager"))
    for name, command in (("sum", "echo qc-$((20+3))"), ("wipe", f"rm -f {victim}")):
        react_input(app, testid("quick-form-name"), name)
        react_input(app, testid("quick-form-command"), command)
        click(app, testid("quick-form-submit"))
        wait_shown(app, testid("quick-command", command_name=name), f"the {name} button")
    stored = json.loads(app.execute("return localStorage.getItem('tarnwick_quick_commands_v1')"))
    eq([entry["name"] for entry in stored], ["sum", "wipe"], "stored quick commands")
    click(app, testid("quick-manage"))

    click(app, testid("quick-command", command_name="sum"))
    wait_shown_line(app, pane, "qc-23")

    click(app, testid("quick-command", command_name="wipe"))
    wait_shown(app, testid("quick-review"), "the review of the dangerous command")
    eq(text_of(app, testid("quick-review-command")), f"rm -f {victim}", "reviewed command")
    check(app.execute("return document.querySelector(arguments[0]).disabled", testid("quick-review-run")),
          "Run is enabled before the confirmation")
    tools_screenshot(app, "dangerous-review.png")
    check(os.path.exists(victim), "the dangerous command ran before it was confirmed")
    click(app, testid("quick-review-confirm"))
    click(app, testid("quick-review-run"))
    wait_until(lambda: not os.path.exists(victim), "the confirmed command to remove the file")
    wait_until(lambda: not shown(app, testid("quick-review")), "the review to close")
    os.rmdir(victim_dir)


@test
def a_paste_holding_esc_is_reviewed_and_arrives_stripped(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    # What a clipboard holding a colour escape would paste; without the review and stripping the
    # shell would get the escape and print in red.
    paste_into(app, pane, "echo pasted-\u001b[31mred\u001b[0m-$((5*5))")
    wait_shown(app, testid("paste-review"), "the paste review")
    eq(text_of(app, testid("paste-review-text")), "echo pasted-[31mred[0m-$((5*5))", "the reviewed text")
    check(shown(app, testid("paste-review-controls")), "the review does not say controls were removed")
    tools_screenshot(app, "paste-review.png")
    click(app, testid("paste-review-accept"))
    wait_until(lambda: not shown(app, testid("paste-review")), "the review to close")
    type_into(app, pane, ENTER)
    wait_shown_line(app, pane, "pasted-[31mred[0m-25")


@test
def search_finds_a_printed_word_and_log_markers_flag_failures(app):
    wait_for_app(app)
    app.execute(NO_WEBGL_JS)  # the DOM renderer draws the selection and the markers as elements
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    # The command line itself holds neither the searched word nor the failure word.
    type_into(app, pane, "printf 'alpha\\nzebra%s\\nbuild FA%sED here\\nomega\\n' word IL" + ENTER)
    wait_shown_line(app, pane, "omega")

    click(app, in_pane(pane, "pane-find"))
    wait_shown(app, in_pane(pane, "terminal-search-input"))
    react_input(app, in_pane(pane, "terminal-search-input"), "zebraword")
    rows = shown_text(app, pane).split("\n")
    row = [i for i, line in enumerate(rows) if line.strip() == "zebraword"][0]
    # The match is selected: the selection layer draws a box on the word's row.
    box = wait_until(lambda: app.execute("""
      const pane = document.querySelector(arguments[0]);
      const sel = pane.querySelector('.xterm-selection div');
      const screen = pane.querySelector('.xterm-screen');
      if (!sel) return null;
      return [sel.getBoundingClientRect().top - screen.getBoundingClientRect().top, screen.clientHeight];
    """, testid("pane-box", pane_id=pane)), "the search to select its match")
    rows_shown = app.execute("return document.querySelector(arguments[0]).querySelectorAll('.xterm-rows > div').length",
                             testid("pane-box", pane_id=pane))
    eq(int(box[0] // (box[1] / rows_shown)), row, "row of the selected match")
    tools_screenshot(app, "search.png")
    press_in(app, in_pane(pane, "terminal-search-input"), "\ue00c")  # Escape
    wait_until(lambda: not shown(app, in_pane(pane, "terminal-search")), "the search box to close")

    marked = wait_until(lambda: app.execute(
        "return [...document.querySelectorAll(arguments[0] + ' [data-log-severity]')].map(e => e.dataset.logSeverity)",
        testid("pane-box", pane_id=pane)), "a log marker")
    eq(marked, ["error"], "marker severities")
    click(app, in_pane(pane, "pane-logs"))
    wait_shown(app, in_pane(pane, "log-panel"), "the log panel")
    app.execute("const s = document.querySelector(arguments[0]); s.value = 'error';"
                "s.dispatchEvent(new Event('change', {bubbles: true}));", in_pane(pane, "log-level"))
    wait_until(lambda: app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)",
                                   in_pane(pane, "log-row")) == ["build FAILED here"], "the failure in the log panel")
    tools_screenshot(app, "log-panel.png")


@test
def a_recording_saves_an_asciicast_file_and_the_buffer_exports_as_text(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    out_dir = tempfile.mkdtemp(prefix="tarnwick-cast-")
    cast = os.path.join(out_dir, "session.cast")
    pane_menu(app, pane, "record")
    wait_shown(app, in_pane(pane, "pane-recording"), "the recording badge")
    type_into(app, pane, "printf 'rec-%s\\n' one two 'ünï'" + ENTER)
    wait_shown_line(app, pane, "rec-ünï")
    tools_screenshot(app, "recording.png")
    pane_menu(app, pane, "record", "menu-while-recording.png")
    request = answer_save_dialog(app, cast)
    check(request["suggestedName"].endswith(".cast") and request["suggestedName"].startswith("Local_Shell-"),
          f"suggested name {request['suggestedName']}")
    wait_until(lambda: os.path.exists(cast), "the recording to be written")
    with open(cast, encoding="utf-8") as f:
        lines = f.read().split("\n")
    eq(lines[-1], "", "the file ends with a newline")
    records = [json.loads(line) for line in lines[:-1]]
    header = records[0]
    eq(header["version"], 2, "asciicast version")
    check(isinstance(header["width"], int) and header["width"] > 0 and header["height"] > 0, f"header {header}")
    eq(header["title"], "Local Shell", "title")
    check(abs(header["timestamp"] - time.time()) < 600, f"timestamp {header['timestamp']}")
    events = records[1:]
    check(all(e[1] == "o" and isinstance(e[0], (int, float)) for e in events), "event shape")
    check([e[0] for e in events] == sorted(e[0] for e in events), "event times go backwards")
    output = "".join(e[2] for e in events)
    check("rec-one" in output and "rec-ünï" in output, f"recorded output {output!r}")

    # The buffer export holds what the pane shows.
    exported = os.path.join(out_dir, "buffer.txt")
    pane_menu(app, pane, "export-buffer")
    request = answer_save_dialog(app, exported)
    check("." not in request["suggestedName"].rsplit("-", 1)[-1], f"export name {request['suggestedName']}")
    wait_until(lambda: os.path.exists(exported), "the export to be written")
    with open(exported, encoding="utf-8") as f:
        text = f.read()
    check(text.endswith("\n") and not text.endswith("\n\n"), "the export ends with one newline")
    for line in shown_text(app, pane).split("\n"):
        if line.strip():
            check(line.rstrip() in text.split("\n"), f"shown line {line!r} missing from the export")

    # A cancelled dialog writes nothing and the pane keeps working.
    pane_menu(app, pane, "export-buffer")
    answer_save_dialog(app, None)
    eq(sorted(os.listdir(out_dir)), ["buffer.txt", "session.cast"], "files after a cancelled export")
    check(not shown(app, in_pane(pane, "pane-save-error")), "a cancelled save shows an error")
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))
    os.rmdir(out_dir)
