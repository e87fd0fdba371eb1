# Roads a new user takes in the first hour, in the real window: Quick Connect from every menu that
# offers it, a terminal-and-files tab whose login fails, the workspace keys behind dialogs, a click
# on the empty tab strip, and native widgets in the dark theme.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.
# The pointer tests use xdotool for real X input: WebDriver's pointer never reaches the X server,
# and a window move is the X server's business.


def _shot(app, name):
    painted(app)
    path = save_artefact(app, name, app.session.screenshot())
    print(f"    screenshot {path}")
    return path


def _type(app, selector, keys):
    app.session.send_keys(app.session.find(selector), keys)


def _choose(app, selector, value):
    """Picks an option of a select element without its native popup: the value changes, then React
    hears it."""
    app.execute("""
      const select = document.querySelector(arguments[0]);
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, arguments[1]);
      select.dispatchEvent(new Event('change', {bubbles: true}));
    """, selector, value)


def _right_click(app, selector, x=0, y=0):
    """A right-click at an offset from the element's centre."""
    origin = {webdriver.Session.ELEMENT_KEY: app.session.find(selector)}
    app.session.perform_actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                  "actions": [{"type": "pointerMove", "duration": 0, "origin": origin, "x": x, "y": y},
                                              {"type": "pointerDown", "button": 2},
                                              {"type": "pointerUp", "button": 2}]}])


def _empty_strip_offset(app):
    """An offset from the tab strip's centre that lands on its empty part, right of the last tab."""
    return app.execute("""
      const strip = document.querySelector(arguments[0]).getBoundingClientRect();
      const tabs = [...document.querySelectorAll(arguments[1])].map((t) => t.getBoundingClientRect().right);
      const list = document.querySelector(arguments[0] + ' [role="tablist"]').getBoundingClientRect();
      const x = (Math.max(...tabs) + list.right) / 2;
      return [Math.round(x - (strip.left + strip.width / 2)), 0];
    """, testid("tab-strip"), testid("tab"))


def _tab_count(app):
    return len(app.session.find_all(testid("tab")))


def _quick_connect_form(app, port, user, key):
    wait_shown(app, testid("host-editor"), "the quick-connect editor")
    app.execute("document.querySelector(arguments[0]).select()", testid("host-editor-host"))
    _type(app, testid("host-editor-host"), "127.0.0.1")
    app.execute("document.querySelector(arguments[0]).select()", testid("host-editor-port"))
    _type(app, testid("host-editor-port"), str(port))
    _type(app, testid("host-editor-username"), user)
    _choose(app, testid("host-editor-auth"), "key")
    wait_shown(app, testid("host-editor-key-path"))
    _type(app, testid("host-editor-key-path"), key)


def _close_editor(app):
    click(app, testid("host-editor-close"))
    wait_until(lambda: not shown(app, testid("host-editor")), "the editor to close")


def _open_from_menu(app, opener, menu, what):
    opener()
    wait_shown(app, testid(menu), what)
    entry = testid("menu-item-quick-connect")
    check(app.execute("return !document.querySelector(arguments[0]).disabled", entry),
          f"Quick Connect is disabled in {what}")
    click(app, entry)
    wait_shown(app, testid("host-editor"), f"the quick-connect editor from {what}")
    eq(text_of(app, testid("host-editor") + " h2"), "Quick connect", f"editor title from {what}")


@test
def quick_connect_opens_from_the_more_menu_and_from_both_tab_strip_menus(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        # From the More menu, all the way to a working shell on the server.
        _open_from_menu(app, lambda: click(app, testid("more-button")), "more-menu", "the More menu")
        # Sent empty, the form names the missing host; the alert clearing as the user types does
        # not move the fields under the pointer.
        click(app, testid("host-editor-connect"))
        wait_shown(app, testid("host-editor-error"), "the missing-host alert")
        field_tops = "return ['host-editor-host', 'host-editor-username', 'host-editor-connect'].map((id) =>" \
                     " document.querySelector(`[data-testid=\"${id}\"]`).getBoundingClientRect().top)"
        with_alert = app.execute(field_tops)
        _shot(app, "00-alert-shown.png")
        _type(app, testid("host-editor-host"), "127.0.0.1")
        check(not shown(app, testid("host-editor-error")), "the alert stayed after typing")
        eq(app.execute(field_tops), with_alert, "field positions once the alert cleared")
        _shot(app, "00-alert-cleared.png")
        _quick_connect_form(app, sshd.port, sshd.user, sshd.key)
        _shot(app, "01-quick-connect-from-more.png")
        before = set(pane_ids(app))
        click(app, testid("host-editor-connect"))
        pane = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the quick-connect pane")[0]
        eq(text_of(app, testid("tab")), "127.0.0.1", "the quick-connect tab's title")
        dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
        wait_shown(app, dialog, "the host-key question")
        click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
        wait_connected(app, pane)
        run_in(app, pane, "echo quick-$((6*7))", "quick-42")

        # From the tab's own menu and from the strip's empty part.
        _open_from_menu(app, lambda: _right_click(app, testid("tab")), "tab-menu", "the tab's menu")
        _shot(app, "02-quick-connect-from-tab-menu.png")
        _close_editor(app)
        x, y = _empty_strip_offset(app)
        _open_from_menu(app, lambda: _right_click(app, testid("tab-strip"), x, y), "tab-menu", "the strip's menu")
        _shot(app, "03-quick-connect-from-strip-menu.png")
        _close_editor(app)
        eq(_tab_count(app), 1, "tabs after opening and closing the editor twice")
    finally:
        sshd.close()


@test
def a_failed_login_in_a_terminal_and_files_tab_shows_in_both_halves(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        # A key the server does not accept.
        stranger = os.path.join(app.root, "stranger")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger], check=True, capture_output=True)
        click(app, testid("more-button"))
        click(app, testid("menu-item-quick-connect"))
        _quick_connect_form(app, sshd.port, sshd.user, stranger)
        before = set(pane_ids(app))
        click(app, testid("host-editor-connect"))
        pane = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the pane")[0]
        box = testid("pane-box", pane_id=pane)
        eq(app.execute("return document.querySelector(arguments[0]).getAttribute('aria-pressed')",
                       testid("view-switch-split")), "true", "the tab opens as terminal and files")
        wait_shown(app, box + " " + testid("host-key-dialog", status="unknown"), "the host-key question")
        # While the pane asks, the files half waits for it.
        check(not shown(app, testid("file-connection-error")), "the files half failed before the login ran")
        click(app, box + " " + testid("host-key-trust"))

        terminal = box + " " + testid("terminal-pane")
        wait_until(lambda: app.execute("return document.querySelector(arguments[0]).dataset.state", terminal) == "error",
                   "the pane to fail")
        wait_shown(app, testid("file-connection-error"), "the files half to show the failure")
        files_status = text_of(app, testid("file-connection-error"))
        print(f"    files half: {files_status!r}")
        check("authentication failed" in files_status.lower(),
              f"the files half does not say the login failed: {files_status!r}")
        # The terminal half says the same (its lines wrap at the pane's width).
        written = "".join(pane_text(app, pane)["lines"])
        check(files_status.replace(" ", "") in written.replace(" ", ""),
              f"the terminal half says something else: {written[-300:]!r}")
        eq(app.execute("return document.querySelector(arguments[0]).dataset.status", testid("file-connection")),
           "error", "the files half's state")
        check(shown(app, testid("file-retry")), "no Retry Connection in the files half")
        _shot(app, "01-login-failed-both-halves.png")

        # Retry in the files half runs a login of its own, which fails the same way.
        app.tap()
        click(app, testid("file-retry"))
        replies = wait_until(lambda: recorded_calls(app, "connect_remote_files"), "the files half's own attempt")
        check("err" in replies[0] and "auth" in replies[0]["err"].lower(), f"the retry's answer: {replies}")
        wait_shown(app, testid("file-connection-error"), "the failure after the retry")
    finally:
        sshd.close()


def _press_workspace_keys(app):
    app.session.press("T", webdriver.CONTROL, webdriver.SHIFT)
    app.session.press("W", webdriver.CONTROL, webdriver.SHIFT)


@test
def workspace_shortcuts_do_nothing_behind_the_linux_commands_and_session_tools_dialogs(app):
    wait_for_app(app)
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    # The keys work in the workspace itself: a new tab, then closing it again.
    app.session.press("T", webdriver.CONTROL, webdriver.SHIFT)
    wait_until(lambda: _tab_count(app) == 2, "Ctrl+Shift+T to open a tab")
    app.session.press("W", webdriver.CONTROL, webdriver.SHIFT)
    wait_until(lambda: _tab_count(app) == 1, "Ctrl+Shift+W to close it")

    dialogs = [
        ("command-tips", lambda: (click(app, testid("more-button")), click(app, testid("menu-item-command-tips")))),
        ("session-tools", lambda: (_right_click(app, testid("tab") + ":nth-child(2)"),
                                   click(app, testid("menu-item-port-forwarding")))),
    ]
    # The session tools are offered for SSH tabs: a quick-connect tab (its connection may fail; the
    # dialog opens all the same).
    click(app, testid("more-button"))
    click(app, testid("menu-item-quick-connect"))
    wait_shown(app, testid("host-editor"))
    _type(app, testid("host-editor-host"), "127.0.0.1")
    app.execute("document.querySelector(arguments[0]).select()", testid("host-editor-port"))
    _type(app, testid("host-editor-port"), str(free_port()))  # nothing listens there
    _type(app, testid("host-editor-username"), "nobody")
    click(app, testid("host-editor-connect"))
    wait_until(lambda: _tab_count(app) == 2, "the SSH tab")
    tabs = app.execute("return [...document.querySelectorAll(arguments[0])].map((t) => t.textContent)", testid("tab"))
    for name, open_dialog in dialogs:
        open_dialog()
        wait_shown(app, testid(name), f"the {name} dialog")
        _press_workspace_keys(app)
        painted(app)
        _shot(app, f"{name}-after-keys.png")
        eq(_tab_count(app), 2, f"tabs after the keys behind {name}")
        eq(app.execute("return [...document.querySelectorAll(arguments[0])].map((t) => t.textContent)", testid("tab")),
           tabs, f"tabs behind {name}")
        check(shown(app, testid(name)), f"the {name} dialog went away")
        app.session.press(webdriver.ESCAPE)
        wait_until(lambda: not shown(app, testid(name)), f"the {name} dialog to close")
    # With the dialogs closed the keys act again.
    app.session.press("T", webdriver.CONTROL, webdriver.SHIFT)
    wait_until(lambda: _tab_count(app) == 3, "Ctrl+Shift+T after the dialogs closed")


def _window_position(app):
    return tuple(app.execute("return [screenX, screenY]"))


def _window_calls(app, name):
    """The replies to the page's calls of the window command `name`, in order (null while unanswered)."""
    return app.execute("return window.__e2eTap.calls.filter(c => c.body.cmd === arguments[0]).map(c => c.reply)",
                       f"plugin:window|{name}")


# Waits on the window manager's answer to a move, which a 2-core machine busy with a second runner
# was seen to keep past the limit.
@runs_alone
@test
def a_click_on_the_empty_tab_strip_leaves_the_window_where_it_is(app):
    wait_for_app(app)
    open_local_tab_from_more_menu(app)
    wait_shown(app, testid("tab"))
    app.tap()
    dx, _ = _empty_strip_offset(app)
    x, y = screen_point(app, testid("tab-strip"), dx)
    home = _window_position(app)
    try:
        # Each press below is on a point of its own, further from the one before than a double
        # click's reach (GTK's 5 pixels): two presses on one point within the double-click time are a
        # double click, whose second press toggles maximise instead of starting a move. How far
        # apart in time the presses come is up to the machine, so only their places keep them apart.
        # A plain click, then the pointer wanders off with no button held.
        x -= 16
        xdotool(app, "mousemove", x, y)
        xdotool(app, "click", 1)
        for step in range(1, 6):
            xdotool(app, "mousemove", x + 40 * step, y + 25 * step)
        app.execute("return 1")
        painted(app)
        eq(_window_position(app), home, "window position after a click and a pointer move")
        eq(_window_calls(app, "start_dragging"), [], "window moves started by a click")

        # Held and moved less than the threshold: still no move.
        x += 16
        xdotool(app, "mousemove", x, y)
        xdotool(app, "mousedown", 1)
        xdotool(app, "mousemove", x + 3, y + 2)
        xdotool(app, "mouseup", 1)
        xdotool(app, "mousemove", x + 200, y + 100)
        painted(app)
        eq(_window_position(app), home, "window position after a small held move")
        eq(_window_calls(app, "start_dragging"), [], "window moves started by a small held move")

        # Held and moved past it: the window follows while the button is held, and stops with it. The
        # button stays down until the move has begun, as a user's does while the window follows: the
        # page may hear of the pointer's moves only after the X server already had a quick release.
        x += 16
        xdotool(app, "mousemove", x, y)
        xdotool(app, "mousedown", 1)
        for step in range(1, 9):
            xdotool(app, "mousemove", x + 10 * step, y + 5 * step)
        calls = wait_until(lambda: [c for c in _window_calls(app, "start_dragging") if c], "the window move's answer")
        eq(calls, [{"ok": None}], "window moves started by a drag")
        for step in range(9, 12):
            xdotool(app, "mousemove", x + 10 * step, y + 5 * step)
        xdotool(app, "mouseup", 1)
        moved = wait_until(lambda: _window_position(app) != home and _window_position(app), "the window to move")
        print(f"    window moved from {home} to {moved}")
        xdotool(app, "mousemove", x + 300, y + 300)
        painted(app)
        eq(_window_position(app), moved, "window position once the button was released")
        eq(_window_calls(app, "toggle_maximize"), [], "maximise toggled by single presses")
    finally:
        # Back where the runner keeps the pointer: outside every window.
        xdotool(app, "mousemove", 1920, 1200)


def _popup_region(before, after):
    """The bounding box of the pixels that changed between two screenshots, and their pixels."""
    changed = [(x, y) for y, (row_b, row_a) in enumerate(zip(before, after))
               for x, (pb, pa) in enumerate(zip(row_b, row_a)) if pb != pa]
    check(changed, "nothing changed on screen when the dropdown opened")
    xs, ys = [c[0] for c in changed], [c[1] for c in changed]
    return (min(xs), min(ys), max(xs), max(ys)), [after[y][x] for x, y in changed]


def _open_dropdown_and_measure(app, name):
    """Opens the auth method dropdown with a real click, as a user does (its popup is GTK's own
    window, which only the X server's input reaches), and measures what appeared."""
    x, y = screen_point(app, testid("host-editor-auth"), 0)
    try:
        # The pointer rests on the select first, so its hover look is in both screenshots.
        xdotool(app, "mousemove", x, y)
        painted(app)
        _, _, before = png_pixels(app.session.screenshot())
        xdotool(app, "click", 1)
        # Nothing in the page says when the popup is drawn; the screen does (a screenshot is taken
        # once the screen has stopped changing).
        shot = {}

        def popup_drawn():
            shot["png"] = app.session.screenshot()
            shot["pixels"] = png_pixels(shot["png"])[2]
            return sum(a != b for a, b in zip(shot["pixels"], before)) > 20  # rows that changed
        wait_until(popup_drawn, "the dropdown to open", 15)
        print(f"    screenshot {save_artefact(app, name, shot['png'])}")
        box, pixels = _popup_region(before, shot["pixels"])
        xdotool(app, "key", "Escape")
        wait_until(lambda: png_pixels(app.session.screenshot())[2] != shot["pixels"], "the dropdown to close")
        return box, sum(luminance(p) for p in pixels) / len(pixels)
    finally:
        xdotool(app, "mousemove", 1920, 1200)


@test
def native_dropdowns_follow_the_interface_theme(app):
    wait_for_app(app)
    eq(app.call("plugin:automation|gtk_theme"), {"ok": {"preferDark": True}}, "GTK's variant in the dark theme")
    click(app, testid("more-button"))
    click(app, testid("menu-item-quick-connect"))
    wait_shown(app, testid("host-editor"))
    box, dark = _open_dropdown_and_measure(app, "01-dark-dropdown-open.png")
    print(f"    dark dropdown at {box}, mean luminance {dark:.2f}")
    check(dark < 0.35, f"the dropdown is drawn light in the dark theme (luminance {dark:.2f})")
    _close_editor(app)

    choose_theme(app, "light")
    wait_until(lambda: app.call("plugin:automation|gtk_theme") == {"ok": {"preferDark": False}}, "GTK to turn light")
    click(app, testid("more-button"))
    click(app, testid("menu-item-quick-connect"))
    wait_shown(app, testid("host-editor"))
    box, light = _open_dropdown_and_measure(app, "02-light-dropdown-open.png")
    print(f"    light dropdown at {box}, mean luminance {light:.2f}")
    check(light > 0.6, f"the dropdown is drawn dark in the light theme (luminance {light:.2f})")
    _close_editor(app)
    choose_theme(app, "dark")
    wait_until(lambda: app.call("plugin:automation|gtk_theme") == {"ok": {"preferDark": True}}, "GTK to turn dark")
