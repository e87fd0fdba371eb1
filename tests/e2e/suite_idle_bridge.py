# A window left alone: WebKit drops the script context a page message arrived in after a quiet
# spell, while the page's request for the next output batch stays open the whole time. Output that
# comes after the pause must still be answered, and the app must live on.

QUIET_SPELL_SECONDS = 40


@test
def output_after_a_long_quiet_spell_reaches_the_pane_and_the_app_lives_on(app):
    wait_for_app(app)
    pane = open_local_tab_from_more_menu(app)
    wait_connected(app, pane)
    run_in(app, pane, "echo BEFORE-$((20+1))", "BEFORE-21")
    # The shell prints after the quiet spell with nothing sent from the page meanwhile: the answer
    # to the waiting batch request is the first thing to cross the bridge.
    type_into(app, pane, f"sleep {QUIET_SPELL_SECONDS}; echo AFTER-$((40+2))" + ENTER)
    time.sleep(QUIET_SPELL_SECONDS)
    wait_for_line(app, pane, "AFTER-42")
    check(all(alive(pid) for pid in app.app_pids), "the app is still running after the quiet spell")
    # And the bridge still carries calls both ways.
    run_in(app, pane, "echo STILL-$((60+3))", "STILL-63")
    save_artefact(app, "after-quiet-spell.png", app.session.screenshot())
