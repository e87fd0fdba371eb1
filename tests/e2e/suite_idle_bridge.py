# A window left alone. WebKit lets go of the script context page messages arrive in once none has
# come for ten seconds, and the page's request for the next output batch is held open by the app
# until output comes: held through an idle spell, it kept the old script engine alive beside the
# one WebKit made next, and releasing it later crashed the app. The app answers a waiting request
# empty every few seconds instead, so the page asks again and one context stays in use.

QUIET_SPELL_SECONDS = 40

# Counts the empty batches the page is handed, without changing what it does with any batch.
COUNT_EMPTY_BATCHES_JS = """
const original = window.__TARNWICK_IPC__;
window.__emptyBatches = 0;
Object.defineProperty(window, '__TARNWICK_IPC__', {configurable: true, value: {deliver(batch) {
  if (batch === '[]') window.__emptyBatches += 1;
  return original.deliver(batch);
}}});
"""


@lasts(50)
@test
def output_after_a_long_quiet_spell_reaches_the_pane_and_the_app_lives_on(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    run_in(app, pane, "echo BEFORE-$((20+1))", "BEFORE-21")
    app.execute(COUNT_EMPTY_BATCHES_JS)
    # The shell prints after the quiet spell, with nothing typed or printed meanwhile.
    type_into(app, pane, f"sleep {QUIET_SPELL_SECONDS}; echo AFTER-$((40+2))" + ENTER)
    time.sleep(QUIET_SPELL_SECONDS)
    wait_for_line(app, pane, "AFTER-42")
    empty = app.execute("return window.__emptyBatches")
    check(empty >= QUIET_SPELL_SECONDS // 10, f"the waiting request was answered empty {empty} time(s) in "
                                              f"{QUIET_SPELL_SECONDS} s of quiet; the page must ask again well "
                                              "within ten seconds")
    check(all(alive(pid) for pid in app.app_pids), "the app is still running after the quiet spell")
    # And the bridge still carries calls both ways.
    run_in(app, pane, "echo STILL-$((60+3))", "STILL-63")
    painted(app)
    save_artefact(app, "after-quiet-spell.png", app.session.screenshot())


RELOADED_QUIET_SECONDS = 6


@test
def a_reloaded_page_asks_for_output_as_one_page(app):
    # The replaced page's request loop could still be answered after a reload; it then took turns
    # with the new page's loop, each request answering the other's empty, thousands a second.
    wait_for_app(app)
    reload_page(app)
    app.execute(COUNT_EMPTY_BATCHES_JS)
    time.sleep(RELOADED_QUIET_SECONDS)
    empty = app.execute("return window.__emptyBatches")
    # The app answers a waiting request empty once every few seconds; anything near the flood is
    # a second loop.
    check(empty <= RELOADED_QUIET_SECONDS * 3, f"{empty} empty batches in {RELOADED_QUIET_SECONDS} s after a reload")
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    run_in(app, pane, "echo RELOADED-$((30+3))", "RELOADED-33")
