# Copy buttons clicked right after typing: real X keys into a field and a real X click on a Copy
# button within a few tens of milliseconds of the last key, on a quiet machine and with a busy loop
# on every core. The interface may hold such a click until the keys typed before it have reached
# their field and then send it to its button again; every copy must still reach the X clipboard,
# read after each click by another client, and the keys must still be in the field they were typed
# into.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

# Rounds of each kind: on a quiet machine, then as many with a busy loop on every core.
_ROUNDS = 10
# The pause `xdotool key` keeps after each key, the last one included, before the click.
_KEY_DELAY_MS = 20

# Every click on a button as the window hands it to the page (trusted), and any the page sends
# again after holding it (untrusted): seen from the window, ahead of the page's own listeners.
_CLICK_LOG_JS = """
if (!window.__buttonClicks) {
  window.__buttonClicks = [];
  window.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button") : null;
    if (button) window.__buttonClicks.push(event.isTrusted);
  }, true);
}
window.__buttonClicks.length = 0;
"""

_TIPS_HINT = "Use these commands in a Linux terminal. Replace example paths and service names with your own."
_TIPS_COPIED = "Copied. Check the target server and example values before pasting."
_FIRST_TIP_COPY = '[data-testid="command-tip"] button'
_FIRST_TIP_COMMAND = '[data-testid="command-tip"] [data-testid="command-tip-command"]'


def _screenshot(app, name):
    xdotool(app, "mousemove", 1920, 1200)  # the pointer is drawn into screenshots: off the window
    painted(app)
    print(f"    screenshot {save_artefact(app, name, app.session.screenshot())}")


def _failure_screenshot(app, name):
    """What the window showed when a round failed, kept beside the other screenshots."""
    try:
        _screenshot(app, name)
    except Exception:  # noqa: BLE001 - the first failure is the one to report
        pass


def _text_if_shown(app, selector):
    return app.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)


def _value(app, selector):
    return app.execute("return document.querySelector(arguments[0]).value", selector)


def _focus_field(app, selector):
    """A real click into the field, then its text removed with real keys."""
    xdotool(app, "mousemove", *screen_point(app, selector), "click", 1)
    wait_until(lambda: app.execute("return document.activeElement === document.querySelector(arguments[0])",
                                   selector), f"{selector} to take the focus")
    if _value(app, selector):
        xdotool(app, "key", "--delay", _KEY_DELAY_MS, "ctrl+a", "BackSpace")
        wait_until(lambda: _value(app, selector) == "", f"{selector} to be empty")


def _type_then_click(app, text, target_at):
    """`text` as real keys into the focused field and, in the same xdotool run, a click at
    `target_at` one key delay after the last key."""
    app.execute(_CLICK_LOG_JS)
    xdotool(app, "mousemove", *target_at, "key", "--delay", _KEY_DELAY_MS, *key_names(text), "click", 1)


def _held(app):
    """Whether the page held the last click and sent it to its button again."""
    return False in app.execute("return window.__buttonClicks")


# The longest word that the title, description or command of every tip shown holds (a search word
# matches a tip whose texts hold it anywhere), in the characters the keys type.
_COMMON_WORD_JS = """
const words = [...document.querySelectorAll('[data-testid="command-tip"] .min-w-0')].map((texts) =>
  new Set([...texts.children].map((e) => e.textContent).join(" ").toLowerCase().split(/\\s+/)
    .filter((w) => /^[a-z0-9.-]+$/.test(w))));
if (words.length === 0) return null;
const common = [...words[0]].filter((w) => words.every((set) => set.has(w)));
return common.sort((a, b) => b.length - a.length || a.localeCompare(b))[0] ?? null;
"""


def _check_rounds(rounds):
    """Every round copied and kept its keys; the quiet and the busy rounds are told apart."""
    failed = []
    for busy, what in ((False, "quiet"), (True, "busy")):
        some = [r for r in rounds if r["busy"] == busy]
        print(f"    {what}: {sum(r['copied'] for r in some)} of {len(some)} copied, "
              f"{sum(r['held'] for r in some)} click(s) held by the page")
        failed += [r for r in some if not r["copied"] or not r["typed_kept"]]
    check(not failed, f"rounds that lost their copy or their keys: {failed}")


def _play_rounds(app, name, play):
    """`play(number)` for each round, quiet ones first, then as many with a busy loop on every core;
    each gives its record. Screenshots `name`-quiet.png and `name`-busy.png (or `failure-name.png`)."""
    rounds = []
    hog = None
    try:
        for number in range(2 * _ROUNDS):
            if number == _ROUNDS:
                _screenshot(app, f"{name}-quiet.png")
                hog = CpuHog()
            rounds.append({"round": number, "busy": hog is not None, **play(number)})
        _screenshot(app, f"{name}-busy.png")
    except BaseException:
        _failure_screenshot(app, f"failure-{name}.png")
        raise
    finally:
        if hog is not None:
            hog.close()
    _check_rounds(rounds)


@runs_alone
@lasts(80)
@test
def a_tip_copied_right_after_typing_in_the_search_reaches_the_clipboard_every_time(app):
    wait_for_app(app)
    x_keyboard(app, "us")
    click(app, testid("more-button"))
    wait_shown(app, testid("more-menu"))
    click(app, testid("menu-item-command-tips"))
    wait_shown(app, testid("command-tips"), "the Linux commands dialog")
    search = testid("command-tips-search")
    footer = testid("command-tips-footer")
    categories = app.execute("return [...document.querySelectorAll('[data-testid^=\"command-tips-category-\"]')]"
                             ".map((b) => b.dataset.testid).filter((id) => !id.endsWith('-all'))")
    # The categories whose tips share a word, with that word.
    words = {}
    for category in categories:
        click(app, testid(category))
        words[category] = app.execute(_COMMON_WORD_JS)
    categories = [category for category in categories if words[category]]
    print(f"    search words: {words}")
    check(len(categories) >= 2, f"categories with a word all their tips hold: {words}")

    def play(number):
        # An empty search and a category of its own each round, and a word that every tip of the
        # category holds typed into the search: each key leaves the same tips in the same places,
        # so the button under the pointer is the same whether the page has seen the keys at the
        # click or not. Consecutive rounds copy different commands.
        category = categories[number % len(categories)]
        _focus_field(app, search)
        click(app, testid(category))
        wait_until(lambda: text_of(app, footer) == _TIPS_HINT, "the footer's hint after choosing a category")
        command = text_of(app, _FIRST_TIP_COMMAND)
        copy_at = screen_point(app, _FIRST_TIP_COPY)
        _focus_field(app, search)
        _type_then_click(app, words[category], copy_at)
        wait_until(lambda: text_of(app, footer) != _TIPS_HINT, f"round {number}: the copy's outcome", 120)
        outcome = text_of(app, footer)
        clipboard = x_clipboard(app)
        typed = _value(app, search)
        return {"command": command, "copied": outcome == _TIPS_COPIED and clipboard == command, "outcome": outcome,
                "clipboard": clipboard, "typed_kept": typed == words[category], "typed": typed, "held": _held(app)}

    _play_rounds(app, "tip-copy", play)


@runs_alone
@lasts(100)
@test
def a_public_key_copied_right_after_typing_a_name_reaches_the_clipboard_every_time(app):
    wait_for_app(app)
    x_keyboard(app, "us")
    click(app, testid("settings-button"))
    wait_shown(app, testid("settings-dialog"), "the settings dialog")
    click(app, testid("settings-nav-vault"))
    wait_shown(app, testid("settings-section-vault"), "the vault section")
    name = testid("settings-key-name")
    copy = testid("settings-key-copy")

    def play(number):
        # A key of its own each round, so that each copy puts a new line on the clipboard.
        key_name = f"id_copy{number}"
        _focus_field(app, name)
        xdotool(app, "key", "--delay", _KEY_DELAY_MS, *key_names(key_name))
        wait_until(lambda: _value(app, name) == key_name, f"round {number}: the key's name typed")
        click(app, testid("settings-key-generate"))
        wait_until(lambda: (_text_if_shown(app, testid("settings-key-path")) or "").endswith("/" + key_name)
                   and text_of(app, copy) == "Copy Public Key", f"round {number}: the new key", 120)
        public_line = text_of(app, testid("settings-key-public"))
        # The user starts typing the next key's name, then copies this one's public line.
        _focus_field(app, name)
        _type_then_click(app, "next", screen_point(app, copy))
        wait_until(lambda: text_of(app, copy) == "Copied" or shown(app, testid("settings-key-error")),
                   f"round {number}: the copy's outcome", 120)
        error = _text_if_shown(app, testid("settings-key-error"))
        clipboard = x_clipboard(app)
        typed = _value(app, name)
        return {"copied": error is None and clipboard == public_line, "error": error, "clipboard": clipboard,
                "typed_kept": typed == "next", "typed": typed, "held": _held(app)}

    _play_rounds(app, "public-key-copy", play)
