# What a pane does with output that arrives while it cannot be seen: nothing is drawn (nor even
# parsed) until its tab is shown again, and then all of it appears, in order.

# Bytes the pane's output pump holds back from xterm.
HELD_OUTPUT_JS = TERMINAL_OF_JS + """
const live = livePaneOf(arguments[0]);
return live && live.output ? live.output.held : null;
"""


def buffer_lines(app, pane):
    return [line.strip() for line in pane_text(app, pane)["lines"]]


@test
def a_hidden_pane_holds_its_output_and_shows_all_of_it_when_its_tab_comes_back(app):
    wait_for_app(app)
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    run_in(app, first, "echo START-$((1+1))", "START-2")
    # Output that comes once the tab is hidden: a line after the key that ends the wait.
    type_into(app, first, "read -r _; for i in 1 2 3; do echo LATE-$((i*10)); done" + ENTER)
    second = open_local_tab_from_tab_strip(app)
    wait_connected(app, second)
    check(first not in visible_pane_ids(app), "the first tab is hidden behind the second")
    # Release the hidden shell: a key into its terminal's input, as a broadcast keystroke would.
    held = app.execute(TERMINAL_OF_JS + """
const terminal = terminalOf(arguments[0]);
if (!terminal) return false;
terminal.input('\\r', true);
return true;
""", first)
    check(held, "the hidden pane's terminal was found")
    wait_until(lambda: (app.execute(HELD_OUTPUT_JS, first) or 0) > 0, "output to reach the hidden pane")
    lines = buffer_lines(app, first)
    check("LATE-10" not in lines, f"the hidden pane wrote its output into the terminal: {lines[-6:]}")
    painted(app)
    save_artefact(app, "second-tab-while-first-holds-output.png", app.session.screenshot())
    # Back to the first tab: everything appears, in order.
    click(app, testid("tab") + ":nth-child(1)")
    wait_until(lambda: first in visible_pane_ids(app), "the first tab to show")
    lines = wait_for_line(app, first, "LATE-30")["lines"]
    late = [line.strip() for line in lines if line.strip().startswith("LATE-")]
    eq(late, ["LATE-10", "LATE-20", "LATE-30"], "the held lines, in order")
    eq(app.execute(HELD_OUTPUT_JS, first), 0, "output still held once shown")
    painted(app)
    save_artefact(app, "first-tab-shown-with-its-output.png", app.session.screenshot())


def page_trims(app):
    reply = app.call("plugin:automation|page_trims")
    check("ok" in reply, f"the page's memory extension answers: {reply}")
    return reply["ok"]


@lasts(60)
@test
def closing_flooded_tabs_trims_the_web_process_heap_for_a_while_after_the_last_close(app):
    # The page frees a closed tab's buffers, but the web process's allocator keeps the pages until
    # our extension there trims its heap: the shell asks every three seconds, five times after the
    # last close, as the page's collector frees them.
    wait_for_app(app)
    first = open_local_tab_from_more_menu(app)
    wait_connected(app, first)
    flooded = []
    for _ in range(2):
        pane = open_local_tab_from_tab_strip(app)
        wait_connected(app, pane)
        run_in(app, pane, "head -c 4000000 /dev/zero | tr '\\0' x; echo; echo DONE-$((6*7))", "DONE-42")
        flooded.append(pane)
    eq(page_trims(app), 0, "trims while no session has closed")
    # Both flooded tabs close in one go: their sessions' closes share the trims.
    app.execute("const c = [...document.querySelectorAll('[data-testid=\"tab-close\"]')]; "
                "c.slice(-2).reverse().forEach((b) => b.click())")
    wait_until(lambda: not any(p in pane_ids(app) for p in flooded), "both flooded tabs to close")
    wait_until(lambda: page_trims(app) > 0, "the first trim after the tabs closed", 30)
    time.sleep(20)  # past the last trim: had each close its own trims, all ten would be done
    eq(page_trims(app), 5, "trims after two closes close together")
    run_in(app, first, "echo STILL-$((2+3))", "STILL-5")
    # A later close is trimmed after again.
    pane = open_local_tab_from_tab_strip(app)
    wait_connected(app, pane)
    app.execute("const c = document.querySelectorAll('[data-testid=\"tab-close\"]'); c[c.length - 1].click()")
    wait_until(lambda: page_trims(app) == 10, "the trims after a later close", 40)


def _web_process_rss_mb(app):
    """Resident memory of the WebKit web process that holds the page, in MB."""
    for pid in descendants(app.driver.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/status") as f:
                return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))
        except OSError:
            continue
    raise Failure("no WebKit web process found")


# The flood and how much the page may keep of it once it has settled, its tab still open: the
# default scrollback's rows, not the flood's bytes.
_FLOOD_MIB = 50
_KEPT_MB = 100


@lasts(35)
@test
def a_flood_in_an_open_tab_leaves_the_page_no_larger_than_its_scrollback(app):
    """A 50 MiB `cat` in a pane whose tab stays open: the web process gives the flood's freed heap
    back (trims after a flood, not only after a close), and the pane keeps its scrollback."""
    wait_for_app(app)
    path = os.path.join(app.root, "flood.txt")
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd\n"
    with open(path, "wb") as f:
        f.write(line * ((_FLOOD_MIB << 20) // len(line)))
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    run_in(app, pane, "echo READY-$((1+1))", "READY-2")
    time.sleep(6)  # the page settles (its collector runs when it is quiet)
    before = _web_process_rss_mb(app)
    trims_before = page_trims(app)
    # The page draws the flood at the pace the machine allows: on a loaded runner 50 MiB took over
    # half a minute.
    run_in(app, pane, f"cat {path}; echo FLOODED-$((2+2))", "FLOODED-4", limit=180)
    # The trims run for two minutes after the flood, as the page's collector frees its batches
    # (twenty seconds to a minute after it ended, on this machine, as busy as it is).
    try:
        wait_until(lambda: _web_process_rss_mb(app) - before <= _KEPT_MB, "the page to give the flood back", 120)
    except Failure:
        raise Failure(f"the page grew by {_web_process_rss_mb(app) - before:.0f} MB with the flooded tab open "
                      f"({page_trims(app) - trims_before} trims after the flood)") from None
    after = _web_process_rss_mb(app)
    print(f"    web process RSS {before:.0f} MB before, {after:.0f} MB once settled after a {_FLOOD_MIB} MiB cat")
    check(page_trims(app) > trims_before, "no trim after the flood")
    rows = app.execute(TERMINAL_OF_JS + "return terminalOf(arguments[0]).buffer.active.length", pane)
    check(rows >= 10000, f"the pane kept {rows} rows, not its scrollback")
    save_artefact(app, "flooded-tab-open.png", app.session.screenshot())
