# Every typed character reaches the shell, in order, whatever the pane was doing when it was typed:
# a pane that is still mounting or connecting, the first keys after a host-key dialog or a prompt
# dialog closed or after a tab switch or a split, in local and SSH panes, and keys after pauses
# around the moment the idle input field parks its caret, all with a busy loop on every core. The
# shell copies what it reads into a file (`cat >`), which is compared with what was typed.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

import random as _random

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

    def command(self, pane, text):
        """A command line typed into the pane as soon as it takes keys, e.g. the first keys after a
        dialog closed, while the pane may still be connecting."""
        wait_shown(self.app, testid("pane-box", pane_id=pane) + " .xterm-helper-textarea", f"pane {pane}'s input")
        type_into(self.app, pane, text + ENTER)

    def phase(self, pane):
        """One phase's share of the lines."""
        self.lines(pane, -(-_LINES // _PHASES))


def _start_copy(app, typist, pane, path):
    """The pane's shell copies what it reads into `path`; returns once the copy reads the terminal."""
    typist.command(pane, f"cat > {path}")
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
    run_in(app, pane, f"echo {tag}-$((1+1))", f"{tag}-2")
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
        _start_copy(app, typist, first, files["first"])
        typist.phase(first)

        # A split: the new pane is typed into at once.
        split = _split(app, first, "right")
        _start_copy(app, typist, split, files["split"])
        typist.phase(split)

        # An SSH pane: the first keys go in right after the host-key dialog closes.
        ssh = _open_and_trust(app, host_id)
        _start_copy(app, typist, ssh, files["ssh"])
        typist.phase(ssh)

        # A split of the SSH pane: a second session to the same server, typed into at once.
        ssh_split = _split(app, ssh, "down")
        _start_copy(app, typist, ssh_split, files["ssh-split"])
        typist.phase(ssh_split)

        # A keyboard-interactive host: the first keys go in right after the prompt dialog closes.
        prompt = _open_and_trust(app, interactive_id)
        wait_shown(app, testid("ssh-auth-prompt"), "the prompt dialog")
        app.session.send_keys(app.session.find(testid("ssh-auth-prompt-answer")), password_sshd.password + ENTER)
        wait_until(lambda: not shown(app, testid("ssh-auth-prompt")), "the prompt dialog to close")
        _start_copy(app, typist, prompt, files["prompt"])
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
