# Every typed character reaches the shell, in order, whatever the pane was doing when it was typed:
# a pane that is still mounting or connecting, the first keys after a host-key dialog or a prompt
# dialog closed or after a tab switch or a split, in local and SSH panes, and keys after pauses
# around the moment the idle input field parks its caret, all with a busy loop on every core. The
# shell copies what it reads into a file (`cat >`), which is compared with what was typed.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

import contextlib
import random as _random
import statistics

# Pauses between keys, in seconds: most of them around the half second after which an idle pane
# parks its input field's caret, where a key meets a field that is being parked or woken.
_PAUSES = (0.0, 0.0, 0.05, 0.2, 0.4, 0.45, 0.5, 0.55, 0.6, 0.8, 1.0, 1.5)
# Characters of the typed lines: letters, digits and punctuation with and without Shift.
_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -=+.,:;/$()*_%#@!"
# Lines in all, shared between the phases. Set TARNWICK_TYPED_LINES for a longer soak.
_LINES = int(os.environ.get("TARNWICK_TYPED_LINES", "300"))
_PHASES = 7

# Whether the pane's input field holds its parked, selected space now.
_PARKED_JS = """
const area = document.querySelector(`[data-testid="pane-box"][data-pane-id="${arguments[0]}"] .xterm-helper-textarea`);
return !!area && document.activeElement === area && area.value === ' ' && area.selectionStart === 0
  && area.selectionEnd === 1;
"""


class _Typist:
    """Types random short lines into panes with random pauses and remembers, per pane, what went in."""

    def __init__(self, app, seed):
        self.app = app
        self.rng = _random.Random(seed)
        self.typed = {}
        self.parked_hits = 0
        print(f"    typing with seed {seed}")

    def _pause(self, pane):
        pause = self.rng.choice(_PAUSES)
        time.sleep(pause)
        if pause >= 0.6 and self.app.execute(_PARKED_JS, pane):
            self.parked_hits += 1

    def lines(self, pane, count):
        """`count` lines typed as key events into the pane, which must hold the focus throughout:
        the pane is focused once, so nothing but the keys wakes its input field."""
        session = self.app.session
        type_into(self.app, pane, "")
        for _ in range(count):
            line = "".join(self.rng.choice(_ALPHABET) for _ in range(self.rng.randint(1, 12))).strip() or "x"
            self._pause(pane)
            # Some lines with a pause inside them as well.
            cut = self.rng.randint(0, len(line)) if self.rng.random() < 0.3 else len(line)
            session.type_keys(line[:cut])
            if cut < len(line):
                self._pause(pane)
                session.type_keys(line[cut:])
            session.type_keys(ENTER)
            self.typed.setdefault(pane, []).append(line)

    def phase(self, pane):
        """One phase's share of the lines."""
        self.lines(pane, -(-_LINES // _PHASES))


def _start_copy(app, pane, path):
    """The pane's shell copies what it reads into `path`; returns once the copy reads the terminal.
    The command is typed as soon as the pane takes keys, e.g. the first keys after a dialog closed,
    while the pane may still be connecting."""
    wait_shown(app, testid("pane-box", pane_id=pane) + " .xterm-helper-textarea", f"pane {pane}'s input")
    type_into(app, pane, f"cat > {path}" + ENTER)
    wait_until(lambda: os.path.exists(path), f"the shell of pane {pane} to start copying into {path}")
    # The shell opens the file before the copy runs; the terminal is line-buffered again by then.
    time.sleep(0.3)


def _save_interactive_host(app, sshd, label):
    """Saves the password server as a keyboard-interactive host; returns its id."""
    saved = app.call("save_host", {"payload": {
        "label": label, "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": sshd.port,
        "username": sshd.user, "authType": "interactive", "colorTag": "#38bdf8"}})
    check("ok" in saved, f"save_host: {saved}")
    reload_page(app)
    return saved["ok"]["id"]


def _split(app, pane, direction):
    """Splits `pane` ("right" or "down"); returns the new pane, which may still be connecting."""
    before = set(visible_pane_ids(app))
    click(app, testid("pane-box", pane_id=pane) + " " + testid(f"pane-split-{direction}"))
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], f"the pane split off {pane}")[0]


def _open_and_trust(app, host_id):
    """Opens a saved host whose key is not known yet and trusts it in the host-key dialog."""
    pane = open_host_by_launch_link(app, host_id)
    wait_shown(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown"),
               f"the host-key dialog of {pane}")
    click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
    return pane


def _end_copy_and_compare(app, typist, pane, path, tag):
    app.session.press("d", webdriver.CONTROL)
    # The shell may read this line before it has printed its prompt (typed while the copy was still
    # ending), and then its answer follows the prompt on the prompt's line; a line break first puts
    # the answer on a line of its own either way.
    run_in(app, pane, f"echo; echo {tag}-$((1+1))", f"{tag}-2")
    with open(path, encoding="utf-8", errors="replace") as f:
        received = f.read()
    expected = "".join(line + "\n" for line in typist.typed.get(pane, []))
    if received != expected:
        at = next((i for i, (a, b) in enumerate(zip(received, expected)) if a != b), min(len(received), len(expected)))
        raise Failure(f"pane {pane} ({tag}): the shell read {len(received)} characters, {len(expected)} were typed; "
                      f"first difference at {at}: read {received[max(0, at - 30):at + 30]!r}, "
                      f"typed {expected[max(0, at - 30):at + 30]!r}")
    print(f"    {tag}: {len(expected)} characters in {len(typist.typed.get(pane, []))} lines arrived in order")


def _show_tab_of(app, pane):
    """Clicks through the tabs until the one holding `pane` shows."""
    for i in range(len(app.session.find_all(testid("tab")))):
        if pane in visible_pane_ids(app):
            return
        click(app, testid("tab") + f":nth-child({i + 1})")
    wait_until(lambda: pane in visible_pane_ids(app), f"the tab of pane {pane} to show")


@runs_alone
@lasts(370)
@test
def every_typed_key_reaches_local_and_ssh_shells_in_order_under_load(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    password_sshd = None
    hog = None
    try:
        password_sshd = PasswordSshd(app.root)
        host_id = sshd.save_as_host(app, "typed-keys")
        interactive_id = _save_interactive_host(app, password_sshd, "typed-keys-prompt")
        typist = _Typist(app, int(os.environ.get("TARNWICK_TYPED_SEED", str(int(time.time())))))
        hog = CpuHog()
        files = {name: os.path.join(app.root, f"typed-{name}.txt") for name in ("first", "split", "ssh", "ssh-split")}
        # The interactive host's user writes in its own home.
        files["prompt"] = os.path.join(password_sshd.home, "typed-prompt.txt")

        # A new tab, typed into while it still mounts and connects.
        first = open_local_tab_from_more_menu(app)
        _start_copy(app, first, files["first"])
        typist.phase(first)

        # A split: the new pane is typed into at once.
        split = _split(app, first, "right")
        _start_copy(app, split, files["split"])
        typist.phase(split)

        # An SSH pane: the first keys go in right after the host-key dialog closes.
        ssh = _open_and_trust(app, host_id)
        _start_copy(app, ssh, files["ssh"])
        typist.phase(ssh)

        # A split of the SSH pane: a second session to the same server, typed into at once.
        ssh_split = _split(app, ssh, "down")
        _start_copy(app, ssh_split, files["ssh-split"])
        typist.phase(ssh_split)

        # A keyboard-interactive host: the first keys go in right after the prompt dialog closes.
        prompt = _open_and_trust(app, interactive_id)
        wait_shown(app, testid("ssh-auth-prompt"), "the prompt dialog")
        app.session.send_keys(app.session.find(testid("ssh-auth-prompt-answer")), password_sshd.password + ENTER)
        wait_until(lambda: not shown(app, testid("ssh-auth-prompt")), "the prompt dialog to close")
        _start_copy(app, prompt, files["prompt"])
        typist.phase(prompt)

        # Back to the first tab, then to the SSH tab: the first keys go in right after each switch.
        _show_tab_of(app, first)
        typist.phase(first)
        _show_tab_of(app, ssh)
        typist.phase(ssh)
        save_artefact(app, "typed-keys.png", app.session.screenshot())

        hog.close()
        hog = None
        for pane, tag in ((first, "first"), (split, "split"), (ssh, "ssh"), (ssh_split, "ssh-split"),
                          (prompt, "prompt")):
            _show_tab_of(app, pane)
            type_into(app, pane, "")
            _end_copy_and_compare(app, typist, pane, files[tag], tag)
        # The pauses reached a parked field: the keys above met the parking, not only an awake field.
        check(typist.parked_hits > 0, "no pause found the input field parked")
        print(f"    {typist.parked_hits} pauses found the input field parked")
    finally:
        if hog is not None:
            hog.close()
        if password_sshd is not None:
            password_sshd.close()
        sshd.close()


# --- Keyboard layouts and input methods ----------------------------------------------------------
# Real X key events (xdotool `key`, one key at a time with a delay between keys) in each layout,
# set with setxkbmap, under each GTK input-module set-up the app can meet on a desktop. The keys of
# a row are X key names this layout has on a key of its own (xdotool then presses that key, with
# Shift or AltGr held where the name says so); the text is what the row must give, exactly once.

_LAYOUT_ROWS = (
    ("us", ["us"], "xkb:us::eng", (
        ("plain", "a b c Z 1 2 minus slash period space x", "abcZ12-/. x"),
    )),
    ("us intl", ["us", "-variant", "intl"], "xkb:us:intl:eng", (
        ("plain", "a s d F 4 5", "asdF45"),
        ("dead", "dead_acute e dead_diaeresis u x dead_grave a dead_circumflex o dead_tilde n", "éüxàôñ"),
        ("altgr", "ISO_Level3_Shift+q ISO_Level3_Shift+s ISO_Level3_Shift+5", "äß€"),
    )),
    ("fr", ["fr"], "xkb:fr::fra", (
        ("plain", "a z e r eacute egrave ccedilla agrave ugrave", "azeréèçàù"),
        ("dead", "dead_circumflex e dead_diaeresis e x dead_circumflex a x", "êëxâx"),
        ("altgr", "ISO_Level3_Shift+e ISO_Level3_Shift+agrave", "€@"),
    )),
    ("de", ["de"], "xkb:de::deu", (
        ("plain", "z y adiaeresis odiaeresis udiaeresis ssharp", "zyäöüß"),
        ("dead", "dead_acute e dead_grave a dead_circumflex o", "éàô"),
        ("altgr", "ISO_Level3_Shift+q ISO_Level3_Shift+e", "@€"),
    )),
)
# Milliseconds between keys: typed at speed, and slowly enough for the terminal's idle field to park
# its caret between a dead key and its letter.
_KEY_DELAYS_MS = (30, 600)
# GTK input-module set-ups: GTK's own, the IBus module with no IBus daemon to talk to (IBus
# installed, the session never started it), and the IBus module with its daemon and an engine of
# the layout.
_INPUT_SETUPS = (("gtk-simple", "gtk-im-context-simple", False), ("ibus-no-daemon", "ibus", False),
                 ("ibus-daemon", "ibus", True))


class _IbusDaemon:
    """An IBus daemon for the app's HOME and display (no panel, no settings service), started and
    stopped by process id."""

    def __init__(self, app, config="disable"):
        self.env = dict(app.env)
        self.log = open(os.path.join(app.root, "ibus-daemon.log"), "wb")
        self.process = subprocess.Popen(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                         f"--config={config}"], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: subprocess.run(["ibus", "engine", "xkb:us::eng"], env=self.env,
                                          capture_output=True).returncode == 0, "the IBus daemon to answer", 30)

    def engine(self, name):
        result = subprocess.run(["ibus", "engine", name], env=self.env, capture_output=True, text=True, timeout=30)
        check(result.returncode == 0, f"ibus engine {name}: {result.stderr}")
        wait_until(lambda: subprocess.run(["ibus", "engine"], env=self.env, capture_output=True,
                                          text=True).stdout.strip() == name, f"the IBus engine {name}")

    def close(self):
        for pid in descendants(self.process.pid):
            stop_pid(pid)
        stop_pid(self.process.pid)
        self.process.wait()
        self.log.close()


class _Keyboard:
    """The X keyboard of the test's display: its layout, the IBus engine where a daemon runs, and
    real key events into the app's window."""

    def __init__(self, app, ibus):
        self.app = app
        self.ibus = ibus

    def layout(self, setxkbmap_args, engine):
        result = subprocess.run(["setxkbmap", "-display", self.app.env["DISPLAY"], *setxkbmap_args],
                                capture_output=True, text=True, timeout=30)
        check(result.returncode == 0, f"setxkbmap {' '.join(setxkbmap_args)}: {result.stderr}")
        if self.ibus is not None:
            self.ibus.engine(engine)

    def keys(self, names, delay_ms):
        xdotool(self.app, "key", "--delay", delay_ms, *names.split())


def _open_ssh_pane(app, host_id):
    """Opens the saved host; trusts its key if the app does not know it yet."""
    pane = open_host_by_launch_link(app, host_id)
    dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
    state = testid("pane-box", pane_id=pane) + " " + testid("terminal-pane")
    wait_until(lambda: shown(app, dialog) or app.execute(
        "return document.querySelector(arguments[0])?.dataset.state === 'connected'", state),
        f"pane {pane} to connect or ask about the host key")
    if shown(app, dialog):
        click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
    wait_connected(app, pane)
    return pane


def _wait_for_file(path, expected, what):
    """The file holds `expected` (bytes), once the shell has copied everything typed so far."""
    def holds():
        with open(path, "rb") as f:
            return f.read() == expected
    try:
        wait_until(holds, what, 60)
    except Failure:
        with open(path, "rb") as f:
            received = f.read()
        raise Failure(f"{what}: the shell wrote {received.decode('utf-8', 'replace')!r}, "
                      f"typed {expected.decode('utf-8')!r}") from None


def _type_layouts_into_pane(app, keyboard, pane, path, tag):
    """Every layout's rows at every speed into the pane's `cat > path`, checked after each layout
    before the next one changes what the keys mean."""
    keyboard.layout(["us"], "xkb:us::eng")
    _start_copy(app, pane, path)
    focus_app_window(app)
    expected = b""
    check(app.execute(_KEY_LOG_JS, pane), "no terminal to watch")
    for name, setxkbmap_args, engine, rows in _LAYOUT_ROWS:
        keyboard.layout(setxkbmap_args, engine)
        for delay in _KEY_DELAYS_MS:
            app.execute("window.__keyLog.length = 0")
            for kind, keys, text in rows:
                keyboard.keys(keys + " Return", delay)
                expected += (text + "\n").encode()
            try:
                _wait_for_file(path, expected, f"{tag}: {name} at {delay} ms")
            except Failure:
                _show_key_log(app)
                raise
    keyboard.layout(["us"], "xkb:us::eng")
    keyboard.keys("ctrl+d", 30)
    run_in(app, pane, f"echo {tag}-$((2+3))", f"{tag}-5")
    print(f"    {tag}: {len(expected)} bytes arrived exactly once")


def _type_layouts_into_compose_bar(app, keyboard, tag):
    """Every layout's rows at every speed into the compose bar, whose field must hold each row's text."""
    field = testid("compose-input")
    keyboard.layout(["us"], "xkb:us::eng")
    app.execute("document.querySelector(arguments[0]).focus()", field)
    app.execute(_KEY_LOG_JS, None)
    focus_app_window(app)
    for name, setxkbmap_args, engine, rows in _LAYOUT_ROWS:
        keyboard.layout(setxkbmap_args, engine)
        for delay in _KEY_DELAYS_MS:
            for kind, keys, text in rows:
                app.execute("window.__keyLog.length = 0")
                keyboard.keys(keys, delay)
                try:
                    wait_until(lambda: app.execute("return document.querySelector(arguments[0]).value", field) == text,
                               f"{tag}: {name} {kind} at {delay} ms", 30)
                except Failure:
                    got = app.execute("return document.querySelector(arguments[0]).value", field)
                    _show_key_log(app)
                    raise Failure(f"{tag}: {name} {kind} at {delay} ms: the bar holds {got!r}, typed {text!r}") from None
                keyboard.keys("ctrl+a BackSpace", delay)
                wait_until(lambda: app.execute("return document.querySelector(arguments[0]).value", field) == "",
                           f"{tag}: the bar to empty")
    keyboard.layout(["us"], "xkb:us::eng")
    print(f"    {tag}: every row arrived exactly once")


# Where the keys go: a local shell, an SSH shell, and the compose bar.
_KEY_TARGETS = ("local", "ssh", "compose-bar")


def _composed_keys_into(app, setup, module, daemon, target):
    """Plain keys, dead keys and AltGr in four layouts under one input-module set-up, at speed and
    slowly, into one target."""
    ibus = app.prepared
    sshd = None
    try:
        sshd = Sshd(app.root) if target == "ssh" else None
        wait_for_app(app)
        host_id = sshd.save_as_host(app, "layouts") if sshd else None
        print(f"    input set-up {setup}: GTK_IM_MODULE={module}{', IBus daemon running' if daemon else ''}")
        keyboard = _Keyboard(app, ibus)
        keyboard.layout(["us"], "xkb:us::eng")
        tag = f"{setup} {target}"
        if target == "ssh":
            remote = _open_ssh_pane(app, host_id)
            _type_layouts_into_pane(app, keyboard, remote, os.path.join(app.root, f"layouts-{setup}-ssh.txt"), tag)
        else:
            local = open_local_tab_from_more_menu(app)
            wait_connected(app, local)
            if target == "local":
                _type_layouts_into_pane(app, keyboard, local, os.path.join(app.root, f"layouts-{setup}-local.txt"), tag)
            else:
                click(app, testid("tab-strip-sync"))
                wait_shown(app, testid("compose-bar"), "the compose bar")
                _type_layouts_into_compose_bar(app, keyboard, tag)
        save_artefact(app, f"layouts-{setup}-{target}.png", app.session.screenshot())
    finally:
        if ibus is not None:
            ibus.close()
        if sshd is not None:
            sshd.close()
        # The runner's display keeps its layout for the next test: leave it as it was found.
        subprocess.run(["setxkbmap", "-display", app.env["DISPLAY"], "us"], capture_output=True, timeout=30)


def _input_setup(module, daemon):
    """Prepares the app's first start under the GTK input module, with an IBus daemon running where
    asked (returned, to be closed by the test)."""
    def prepare(app):
        app.env["GTK_IM_MODULE"] = module
        return _IbusDaemon(app) if daemon else None
    return prepare


def _composed_keys_test(setup, module, daemon, target):
    """One test per set-up and target, so that they share out over the runners."""
    @prepared_by(_input_setup(module, daemon))
    def run(app):
        _composed_keys_into(app, setup, module, daemon, target)
    where = {"local": "a_local_shell", "ssh": "an_ssh_shell", "compose-bar": "the_compose_bar"}[target]
    run.__name__ = f"composed_keys_arrive_once_in_every_layout_into_{where}_under_{setup.replace('-', '_')}"
    return lasts({"local": 65, "ssh": 70, "compose-bar": 85}[target])(test(run))


for _setup, _module, _daemon in _INPUT_SETUPS:
    for _target in _KEY_TARGETS:
        _composed_keys_test(_setup, _module, _daemon, _target)


# Pinyin through IBus with its daemon: the letters build a composition the engine shows as it goes,
# Space commits its first candidate, and the characters reach the session once.
_PINYIN_ROWS = (("n i h a o space", "你好"), ("z h o n g w e n space", "中文"))


def _pinyin_setup(app):
    """The app's first start under GTK's IBus module, with a daemon whose configuration service the
    pinyin engine can use (returned, to be closed by the test)."""
    app.env["GTK_IM_MODULE"] = "ibus"
    # The pinyin engine keeps its settings through IBus's configuration service (here the one held
    # in memory) and GSettings (in memory too: the test has no session bus).
    app.env["GSETTINGS_BACKEND"] = "memory"
    return _IbusDaemon(app, "/usr/libexec/ibus-memconf")


@lasts(80)
@prepared_by(_pinyin_setup)
@test
def pinyin_through_the_input_method_daemon_arrives_once(app):
    """"nihao" then Space gives 你好 in a local shell, an SSH shell and the compose bar, typed as real
    X keys at speed and slowly, with IBus's pinyin engine."""
    ibus = app.prepared
    sshd = None
    try:
        sshd = Sshd(app.root)
        wait_for_app(app)
        host_id = sshd.save_as_host(app, "pinyin")
        keyboard = _Keyboard(app, None)
        keyboard.layout(["us"], None)

        def engine(name):
            # The pinyin engine's switch can report a failure (its settings service answers late) and
            # still take effect; its first start loads its dictionaries, which outlasts one request.
            def switched():
                if subprocess.run(["ibus", "engine"], env=ibus.env, capture_output=True, text=True).stdout.strip() == name:
                    return True
                subprocess.run(["ibus", "engine", name], env=ibus.env, capture_output=True, timeout=60)
                return False
            wait_until(switched, f"the IBus engine {name}", 120)

        for tag, open_pane in (("local", open_local_tab_from_more_menu), ("ssh", lambda a: _open_ssh_pane(a, host_id))):
            engine("xkb:us::eng")
            pane = open_pane(app)
            wait_connected(app, pane)
            path = os.path.join(app.root, f"pinyin-{tag}.txt")
            _start_copy(app, pane, path)
            check(app.execute(_KEY_LOG_JS, pane), "no terminal to watch")
            focus_app_window(app)
            engine("libpinyin")
            expected = b""
            for delay in _KEY_DELAYS_MS:
                app.execute("window.__keyLog.length = 0")
                for keys, text in _PINYIN_ROWS:
                    keyboard.keys(keys + " Return", delay)
                    expected += (text + "\n").encode()
                try:
                    _wait_for_file(path, expected, f"pinyin {tag} at {delay} ms")
                except Failure:
                    _show_key_log(app)
                    raise
            engine("xkb:us::eng")
            keyboard.keys("ctrl+d", 30)
            run_in(app, pane, f"echo pinyin-{tag}-$((2+3))", f"pinyin-{tag}-5")
            print(f"    {tag}: {expected.decode()!r} arrived exactly once")

        click(app, testid("tab-strip-sync"))
        wait_shown(app, testid("compose-bar"), "the compose bar")
        field = testid("compose-input")
        app.execute("document.querySelector(arguments[0]).focus()", field)
        app.execute(_KEY_LOG_JS, None)
        focus_app_window(app)
        value = lambda: app.execute("return document.querySelector(arguments[0]).value", field)  # noqa: E731
        for delay in _KEY_DELAYS_MS:
            for keys, text in _PINYIN_ROWS:
                engine("libpinyin")
                app.execute("window.__keyLog.length = 0")
                keyboard.keys(keys, delay)
                try:
                    wait_until(lambda: value() == text, f"the compose bar to hold {text} at {delay} ms", 30)
                except Failure:
                    _show_key_log(app)
                    raise Failure(f"pinyin at {delay} ms: the bar holds {value()!r}, typed {text!r}") from None
                save_artefact(app, f"pinyin-compose-bar-{delay}.png", app.session.screenshot())
                engine("xkb:us::eng")
                keyboard.keys("ctrl+a BackSpace", delay)
                wait_until(lambda: value() == "", "the bar to empty")
        print("    compose bar: every row arrived exactly once")
    finally:
        ibus.close()
        if sshd is not None:
            sshd.close()


# --- Order of composed and plain keys under load, IBus with its daemon ------------------------------
# With its daemon, IBus answers each key later: a dead key's letter comes back as a commit, a key
# it does not compose comes back as a key of its own. On a busy machine the two must still reach the
# session in the order they were typed (é ü à ô x ñ came out of é ü x à ô ñ before).

# What the page saw and sent, per event, in order, printed for a round that came out wrong: whether
# the page met the keys out of order or sent them so, and whether a character sent again came from
# a key the page met again (a keydown marked as a repeat: the key went down again below the page,
# with no release between) or from the page sending one key twice. Installed once per page.
_KEY_LOG_JS = TERMINAL_OF_JS + """
const paneId = arguments[0];
// Each entry ends with the input field's text and selection as the event found them.
const fieldState = () => {
  const field = document.activeElement;
  return field && (field.tagName === 'TEXTAREA' || field.tagName === 'INPUT')
    ? [field.value, field.selectionStart, field.selectionEnd] : [];
};
if (!window.__keyLog) {
  window.__keyLog = [];
  const log = (entry) => window.__keyLog.push([Math.round(performance.now()), ...entry, ...fieldState()]);
  for (const type of ['keydown', 'keypress', 'keyup', 'compositionstart', 'compositionupdate', 'compositionend', 'beforeinput', 'input']) {
    window.addEventListener(type, (e) => log([type, e.key ?? e.inputType ?? '', e.keyCode ?? '', e.code ?? '',
                                             e.data ?? '', e.isComposing ?? '', e.repeat ?? '', Math.round(e.timeStamp)]), true);
  }
}
const terminal = terminalOf(paneId);
if (terminal && !terminal.__keyLogged) {
  terminal.__keyLogged = true;
  terminal.onData((data) => window.__keyLog.push([Math.round(performance.now()), 'sent', data, ...fieldState()]));
}
return !!terminal;
"""


def _show_key_log(app):
    """Prints what the page met and sent since the log was last cleared (`_KEY_LOG_JS`), and how
    many keydowns it met as repeats."""
    entries = app.execute("return window.__keyLog || []")
    for entry in entries:
        print("      ", entry)
    # An entry: time, type, key, key code, code, data, isComposing, repeat, ...
    repeats = sum(1 for entry in entries if entry[1] == "keydown" and entry[7] is True)
    print(f"       keydowns the page met as repeats: {repeats}", flush=True)


# Rounds, and busy loops per core. Set TARNWICK_ORDER_ROUNDS and TARNWICK_ORDER_HOGS for a longer,
# heavier soak: without the ordering, 2 or 3 loops per core gave a reorder in about one round of ten.
_ORDER_ROUNDS = int(os.environ.get("TARNWICK_ORDER_ROUNDS", "12"))
_ORDER_HOGS = int(os.environ.get("TARNWICK_ORDER_HOGS", "1"))
# A plain key after a composed one, and composed ones after the plain key.
_ORDER_ROWS = (("dead_acute e dead_diaeresis u x dead_grave a dead_circumflex o dead_tilde n", "éüxàôñ"),
               ("dead_acute e x dead_grave a y dead_circumflex o z", "éxàyôz"))


@runs_alone
@prepared_by(_input_setup("ibus", True))
@test
def composed_and_plain_keys_keep_their_order_through_the_input_method_daemon_under_load(app):
    """Dead keys and plain keys typed at speed under IBus with its daemon, into an SSH shell, with
    busy loops on every core: the shell reads every character once and in the order typed."""
    with _app_with_ibus_daemon(app, "key-order") as (host_id, keyboard):
        keyboard.layout(["us"], "xkb:us::eng")
        pane = _open_ssh_pane(app, host_id)
        path = os.path.join(app.root, "key-order.txt")
        _watched_copy_in_us_intl(app, keyboard, pane, path)
        with _busy_loops(_ORDER_HOGS):
            wrong, expected = _typed_rounds(app, keyboard, path, [(keys, text, 30) for keys, text in _ORDER_ROWS],
                                            _ORDER_ROUNDS, "key order")
            save_artefact(app, "key-order.png", app.session.screenshot())
        _end_copy_in_us(app, keyboard, pane, "key-order")
        check(not wrong, f"rounds out of order: {wrong} of {_ORDER_ROUNDS}")
        print(f"    {_ORDER_ROUNDS} rounds in order, {len(expected)} bytes; load {os.getloadavg()[0]:.0f}")


# --- Keys typed in rounds through the input method daemon -------------------------------------
@contextlib.contextmanager
def _app_with_ibus_daemon(app, label):
    """The app, started with GTK's IBus module and an IBus daemon running (the test is
    `@prepared_by(_input_setup("ibus", True))`), and an SSH server saved as a host; yields the host's
    id and the keyboard. The daemon and the server are stopped after, and the display gets back its
    US layout."""
    ibus = app.prepared
    sshd = None
    try:
        sshd = Sshd(app.root)
        wait_for_app(app)
        host_id = sshd.save_as_host(app, label)
        yield host_id, _Keyboard(app, ibus)
    finally:
        ibus.close()
        if sshd is not None:
            sshd.close()
        subprocess.run(["setxkbmap", "-display", app.env["DISPLAY"], "us"], capture_output=True, timeout=30)


@contextlib.contextmanager
def _busy_loops(per_core):
    """`per_core` busy loops on every core for the time of the block."""
    hogs = []
    try:
        for _ in range(per_core):
            hogs.append(CpuHog())
        yield
    finally:
        for hog in hogs:
            hog.close()


def _watched_copy_in_us_intl(app, keyboard, pane, path):
    """The pane's shell copies what it reads into `path`, the page logs its key events
    (`_KEY_LOG_JS`), and the window takes X keys in the international US layout."""
    _start_copy(app, pane, path)
    check(app.execute(_KEY_LOG_JS, pane), "no terminal to watch")
    focus_app_window(app)
    keyboard.layout(["us", "-variant", "intl"], "xkb:us:intl:eng")


def _end_copy_in_us(app, keyboard, pane, tag):
    """Back to the US layout; the copy ends and the shell answers again."""
    keyboard.layout(["us"], "xkb:us::eng")
    keyboard.keys("ctrl+d", 30)
    run_in(app, pane, f"echo {tag}-$((2+3))", f"{tag}-5")


def _typed_rounds(app, keyboard, path, rows, rounds, tag):
    """Types `rounds` rows (X key names, the text they give, milliseconds between keys), taken in
    turn, each ended by Return, into the focused pane whose shell copies into `path`. A round the
    shell read wrong is printed with what the page met and sent for it (`_KEY_LOG_JS`), and the next
    round is compared from what the shell read. Returns the rounds read wrong and what the file holds."""
    with open(path, "rb") as f:
        expected = f.read()
    wrong = []
    seconds = {}
    for round_ in range(rounds):
        keys, text, delay = rows[round_ % len(rows)]
        app.execute("window.__keyLog.length = 0")
        start = time.monotonic()
        keyboard.keys(keys + " Return", delay)
        expected += (text + "\n").encode()

        # The round's line is read once the shell has copied its line end: a round that lost a
        # character ends shorter than typed, and is then compared (and shown) like any other.
        def line_read():
            with open(path, "rb") as f:
                received = f.read()
            return received.count(b"\n") >= expected.count(b"\n") and received.endswith(b"\n")
        wait_until(line_read, f"{tag}: round {round_} to reach the shell", 300)
        seconds.setdefault(delay, []).append(time.monotonic() - start)
        with open(path, "rb") as f:
            received = f.read()
        if received != expected:
            print(f"    {tag}: round {round_} at {delay} ms: the shell read "
                  f"{received[-2 * len(text.encode()) - 2:].decode('utf-8', 'replace')!r}, typed {text!r}; "
                  "what the page met and sent:")
            _show_key_log(app)
            wrong.append(round_)
            expected = received
        if round_ % 10 == 9 or round_ == rounds - 1:
            medians = ", ".join(f"{statistics.median(taken):.2f} s at {delay} ms" for delay, taken in seconds.items())
            print(f"    {tag}: {round_ + 1} rounds typed, {len(wrong)} read wrong; from the first key to the line "
                  f"in the file, median {medians}; load {os.getloadavg()[0]:.0f}", flush=True)
    return wrong, expected


# --- AltGr keys through the input method daemon under load -------------------------------------
# Once, on a loaded machine, AltGr+s gave ß and then a plain s as well through IBus with its daemon,
# before keys went to the page one at a time. Why is not settled: that run's X server repeated no
# key. An X server that repeats keys gives exactly this (xdotool lets go of AltGr before the letter,
# and a release over 660 ms after its press makes the server repeat the letter, now plain), which is
# why the runners' servers repeat none. Without the key ordering the same keys came out of order
# instead (é ß s for ß s é): a key the input method leaves alone went back behind later keys. AltGr
# keys of the international US layout, among dead keys and plain keys (some the very letter an AltGr
# key just gave), typed at speed and slowly into an SSH shell and a local shell with busy loops on
# every core: every character once, in order.
_ALTGR_ROWS = (
    ("ISO_Level3_Shift+q ISO_Level3_Shift+s ISO_Level3_Shift+5", "äß€"),
    ("ISO_Level3_Shift+s s dead_acute e ISO_Level3_Shift+y x ISO_Level3_Shift+5 5", "ßséüx€5"),
    ("a ISO_Level3_Shift+q dead_diaeresis u ISO_Level3_Shift+s dead_grave a b ISO_Level3_Shift+n", "aäüßàbñ"),
    ("dead_circumflex o ISO_Level3_Shift+p ISO_Level3_Shift+z dead_tilde n ISO_Level3_Shift+comma c", "ôöæñçc"),
)
# Rounds per shell, and busy loops per core. Set TARNWICK_ALTGR_ROUNDS and TARNWICK_ALTGR_HOGS for
# a longer, heavier soak.
_ALTGR_ROUNDS = int(os.environ.get("TARNWICK_ALTGR_ROUNDS", "8"))
_ALTGR_HOGS = int(os.environ.get("TARNWICK_ALTGR_HOGS", "2"))


@runs_alone
@lasts(90)
@prepared_by(_input_setup("ibus", True))
@test
def altgr_dead_and_plain_keys_arrive_once_through_the_input_method_daemon_under_load(app):
    """AltGr, dead and plain keys under IBus with its daemon, at 30 ms and at 600 ms between keys,
    into an SSH shell and a local shell, with busy loops on every core: the bytes each shell read
    are exactly the typed text's."""
    with _app_with_ibus_daemon(app, "altgr-keys") as (host_id, keyboard):
        rows = [(keys, text, delay) for delay in _KEY_DELAYS_MS for keys, text in _ALTGR_ROWS]
        wrong = {}
        for tag, open_pane in (("ssh", lambda: _open_ssh_pane(app, host_id)),
                               ("local", lambda: open_local_tab_from_more_menu(app))):
            keyboard.layout(["us"], "xkb:us::eng")
            pane = open_pane()
            wait_connected(app, pane)
            path = os.path.join(app.root, f"altgr-{tag}.txt")
            _watched_copy_in_us_intl(app, keyboard, pane, path)
            with _busy_loops(_ALTGR_HOGS):
                wrong[tag], expected = _typed_rounds(app, keyboard, path, rows, _ALTGR_ROUNDS, f"altgr {tag}")
                save_artefact(app, f"altgr-{tag}.png", app.session.screenshot())
            _end_copy_in_us(app, keyboard, pane, f"altgr-{tag}")
            print(f"    {tag}: {_ALTGR_ROUNDS} rounds, {len(wrong[tag])} read wrong, {len(expected)} bytes")
        check(not any(wrong.values()), f"rounds read wrong: {wrong} of {_ALTGR_ROUNDS} per shell")
