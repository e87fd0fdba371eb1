# Hosts brought into an empty library the way a new user does it: an OpenSSH configuration picked
# in the import dialog (a native file dialog, answered through the automation seam), previewed,
# imported, seen in the sidebar and connected through the sshd fixture, one host directly and one
# through the other; and a pasted ssh command read by the connection guide into the host editor.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.


class _Agent:
    """ssh-agent on a socket in the test's directory, holding the fixture's client key; stopped by pid."""

    def __init__(self, root, key):
        self.socket = os.path.join(root, "agent.sock")
        self.log = open(os.path.join(root, "agent.log"), "wb")
        self.process = subprocess.Popen(["ssh-agent", "-D", "-a", self.socket], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(self.socket), "ssh-agent's socket", 30)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSH_AUTH_SOCK": self.socket}
            subprocess.run(["ssh-add", key], env=env, check=True, capture_output=True, timeout=30)
        except BaseException:
            self.close()
            raise

    def close(self):
        stop_pid(self.process.pid)
        self.process.wait()
        self.log.close()


def _screenshot(app, name):
    painted(app)
    print(f"    screenshot {save_artefact(app, name, app.session.screenshot())}")


def _sidebar_host_id(app, label):
    script = """
      const row = [...document.querySelectorAll('[data-testid="sidebar-host"]:not([data-pinned])')]
        .find((r) => r.querySelector('[data-testid="sidebar-host-label"]').textContent === arguments[0]);
      return row ? row.dataset.hostId : null;
    """
    return wait_until(lambda: app.execute(script, label), f"host {label!r} in the sidebar")


def _open_terminal_from_sidebar(app, host_id):
    """Right-clicks the host's row and opens a terminal from its menu; returns the new pane's id."""
    before = set(pane_ids(app))
    row = testid("sidebar-host", host_id=host_id)
    app.execute("""
      const row = document.querySelector(arguments[0]);
      const box = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,
        clientX: box.left + 20, clientY: box.top + box.height / 2}));
    """, row)
    wait_shown(app, testid("menu-item-open-term"), "the host's menu")
    click(app, testid("menu-item-open-term"))
    return wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the host's pane")[0]


def _trust_and_run(app, pane, command, expected):
    dialog = testid("pane-box", pane_id=pane) + " " + testid("host-key-dialog", status="unknown")
    wait_shown(app, dialog, "the host-key dialog")
    click(app, testid("pane-box", pane_id=pane) + " " + testid("host-key-trust"))
    wait_connected(app, pane)
    wait_until(lambda: any(line.strip().endswith(("$", "#")) for line in pane_text(app, pane)["lines"]),
               f"the shell prompt in {pane}")
    run_in(app, pane, command, expected)


@test
def a_picked_openssh_config_is_previewed_imported_and_its_hosts_connect(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    agent = None
    try:
        # Imported hosts sign in with the agent; the app takes the agent's socket from its start.
        agent = _Agent(app.root, sshd.key)
        app.stop()
        app.env["SSH_AUTH_SOCK"] = agent.socket
        app.start()
        wait_for_app(app)

        # A configuration with an Include beside it, and a file that holds no hosts.
        folder = os.path.join(app.env["HOME"], "lab-ssh")
        os.makedirs(os.path.join(folder, "hosts.d"))
        config = os.path.join(folder, "config")
        with open(config, "w") as f:
            f.write(f"Include hosts.d/*.conf\n\nHost lab-gate\n  HostName 127.0.0.1\n  Port {sshd.port}\n"
                    f"  User {sshd.user}\n  IdentityFile ~/.ssh/never-read\n")
        # The same server under another name: a route may not visit one endpoint twice.
        with open(os.path.join(folder, "hosts.d", "inner.conf"), "w") as f:
            f.write(f"Host lab-inner\n  HostName localhost\n  Port {sshd.port}\n  User {sshd.user}\n"
                    "  ProxyJump lab-gate\n")
        notes = os.path.join(folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("remember to rotate the keys\n")

        wait_shown(app, testid("sidebar-empty"), "the empty library")
        click(app, testid("more-button"))
        wait_shown(app, testid("more-menu"))
        click(app, testid("menu-item-import"))
        wait_shown(app, testid("profile-import"), "the import dialog")
        eq(text_of(app, testid("profile-import-choose")), "Choose files", "the choose button")
        _screenshot(app, "imports-01-dialog.png")

        # A cancelled dialog changes nothing; then the two files are picked in one dialog.
        click(app, testid("profile-import-choose"))
        request = answer_dialog(app, None)
        eq(request["kind"], "openMultiple", "the kind of file dialog")
        wait_until(lambda: text_of(app, testid("profile-import-choose")) == "Choose files", "the dialog to settle")
        check(not shown(app, testid("profile-import-rows")), "a cancelled pick showed a preview")
        click(app, testid("profile-import-choose"))
        answer_dialog(app, [config, notes])
        wait_shown(app, testid("profile-import-rows"), "the preview")
        rows = app.execute("""
          return [...document.querySelectorAll('[data-testid="profile-import-row"]')]
            .map((row) => [...row.cells].map((cell) => cell.textContent));
        """)
        eq(rows, [
            ["lab-inner", f"{sshd.user}@localhost:{sshd.port}⇢ lab-gate", "OpenSSH", "Ready"],
            ["lab-gate", f"{sshd.user}@127.0.0.1:{sshd.port}", "OpenSSH", "Ready"],
        ], "the preview's rows")
        eq(text_of(app, testid("profile-import-summary")), "2 ready · 1 will be skipped", "the preview's summary")
        check("notes.txt · No supported SSH profiles" in text_of(app, testid("profile-import-files")),
              "the file without hosts is reported")
        _screenshot(app, "imports-02-preview.png")

        click(app, testid("profile-import-confirm"))
        wait_shown(app, testid("profile-import-outcome"), "the import's outcome")
        eq(text_of(app, testid("profile-import-outcome")), "2 added · 1 skipped", "the outcome")
        gate_id = _sidebar_host_id(app, "lab-gate")
        inner_id = _sidebar_host_id(app, "lab-inner")
        _screenshot(app, "imports-03-imported.png")
        click(app, testid("profile-import-close"))
        wait_until(lambda: not shown(app, testid("profile-import")), "the import dialog to close")

        saved = {h["label"]: h for h in app.call("list_hosts")["ok"]}
        eq({k: saved["lab-inner"][k] for k in ("authType", "proxyJump", "group")},
           {"authType": "agent", "proxyJump": "lab-gate", "group": "OpenSSH"}, "the routed host as saved")
        check(saved["lab-gate"].get("privateKeyPath") in (None, ""), "a picked file's IdentityFile was kept")
        check(shown(app, testid("sidebar-host", host_id=inner_id) + " " + testid("sidebar-host-routed")),
              "the routed host's route icon")

        # One host directly, then the other through it, both signing in with the agent.
        gate_pane = _open_terminal_from_sidebar(app, gate_id)
        _trust_and_run(app, gate_pane, "echo gate-$((6*7))", "gate-42")
        inner_pane = _open_terminal_from_sidebar(app, inner_id)
        _trust_and_run(app, inner_pane, "echo inner-$((5*5))", "inner-25")
        _screenshot(app, "imports-04-connected.png")
    finally:
        if agent is not None:
            agent.close()
        sshd.close()


@test
def a_putty_export_and_a_linked_config_show_their_rows_and_what_they_skip(app):
    wait_for_app(app)
    user = app.env.get("USER") or app.env.get("USERNAME") or "root"
    # A PuTTY export as PuTTY writes it: UTF-16 with a byte-order mark, "UserName"="" for the
    # sessions saved without a user, and one session that is not SSH.
    key = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\"
    reg_text = ("Windows Registry Editor Version 5.00\r\n\r\n"
                f"[{key}web%20box]\r\n\"HostName\"=\"10.9.0.4\"\r\n\"UserName\"=\"\"\r\n"
                "\"PortNumber\"=dword:00000016\r\n\"Protocol\"=\"ssh\"\r\n\r\n"
                f"[{key}ops]\r\n\"HostName\"=\"10.9.0.5\"\r\n\"UserName\"=\"deploy\"\r\n\r\n"
                f"[{key}console]\r\n\"HostName\"=\"\"\r\n\"UserName\"=\"\"\r\n\"Protocol\"=\"serial\"\r\n")
    folder = os.path.join(app.env["HOME"], "exports")
    os.makedirs(folder)
    reg = os.path.join(folder, "putty.reg")
    with open(reg, "wb") as f:
        f.write(b"\xff\xfe" + reg_text.encode("utf-16-le"))
    # An OpenSSH configuration kept in a dotfiles folder, as a dotfile manager sets up
    # ~/.ssh/config; its Include lies beside the real file. Picked there it is read; picked through
    # the link in ~/.ssh it leads out of the folder it was picked in and is refused.
    dotfiles = os.path.realpath(os.path.join(app.env["HOME"], "dotfiles", "ssh"))
    os.makedirs(os.path.join(dotfiles, "conf.d"))
    with open(os.path.join(dotfiles, "config"), "w") as f:
        f.write(f"Include {dotfiles}/conf.d/*\nHost piped\n  ProxyCommand nc %h %p\n")
    with open(os.path.join(dotfiles, "conf.d", "db"), "w") as f:
        f.write("Host db-linked\n  HostName 10.9.0.6\n  User dba\n")
    os.makedirs(os.path.join(app.env["HOME"], ".ssh"), exist_ok=True)
    link = os.path.join(app.env["HOME"], ".ssh", "config")
    os.symlink(os.path.join(dotfiles, "config"), link)

    click(app, testid("more-button"))
    wait_shown(app, testid("more-menu"))
    click(app, testid("menu-item-import"))
    wait_shown(app, testid("profile-import"), "the import dialog")
    click(app, testid("profile-import-choose"))
    answer_dialog(app, [reg, os.path.join(dotfiles, "config"), link])
    wait_shown(app, testid("profile-import-rows"), "the preview")
    rows = app.execute("""
      return [...document.querySelectorAll('[data-testid="profile-import-row"]')]
        .map((row) => [...row.cells].map((cell) => cell.textContent));
    """)
    eq(rows, [
        ["web box", f"{user}@10.9.0.4:22", "PuTTY", "Ready"],
        ["ops", "deploy@10.9.0.5:22", "PuTTY", "Ready"],
        ["db-linked", "dba@10.9.0.6:22", "OpenSSH", "Ready"],
    ], "the preview's rows")
    # The refused file counts among the skipped, beside the two entries it names.
    eq(text_of(app, testid("profile-import-summary")), "3 ready · 3 will be skipped", "the preview's summary")
    entries = app.execute("""
      return [...document.querySelectorAll('[data-testid="profile-import-skipped-entry"]')].map((e) => e.textContent);
    """)
    eq(entries, ["putty.reg · console · Not an SSH session",
                 "config · piped · Connects through a proxy command or proxy setting"], "the skipped entries")
    eq(text_of(app, testid("profile-import-files")),
       "config · Check the config syntax and keep included files inside the selected folder.",
       "the linked config that leads out of its folder")
    _screenshot(app, "imports-05-skipped.png")
    click(app, testid("profile-import-close"))
    wait_until(lambda: not shown(app, testid("profile-import")), "the import dialog to close")


@test
def the_connection_guide_reads_a_pasted_command_into_the_host_editor(app):
    wait_for_app(app)
    click(app, testid("sidebar-nav-guide"))
    wait_shown(app, testid("connection-guide"), "the connection guide")
    _screenshot(app, "guide-01-method.png")
    click(app, testid("guide-intent-pasted"))
    area = app.session.find(testid("guide-command"))
    app.session.send_keys(area, "ssh -p 2222 admin@")
    click(app, testid("guide-review-action"))
    wait_shown(app, testid("guide-error"), "the command's error")
    eq(text_of(app, testid("guide-error")),
       "Enter one SSH command with a destination. Supported options are -p, -l and -J.", "the error")
    app.session.send_keys(area, "10.0.0.5 ")
    check(not shown(app, testid("guide-error")), "the error stayed after an edit")
    app.session.send_keys(area, ENTER)
    wait_shown(app, testid("guide-review"), "the review step")
    eq(text_of(app, testid("guide-review")), "Server address10.0.0.5Port2222Login useradmin", "the review")
    _screenshot(app, "guide-02-review.png")

    click(app, testid("guide-continue"))
    wait_shown(app, testid("host-editor"), "the host editor")
    check(not shown(app, testid("connection-guide")), "the guide stayed open behind the editor")
    values = app.execute("""
      return ['host-editor-host', 'host-editor-port', 'host-editor-username', 'host-editor-auth']
        .map((id) => document.querySelector(`[data-testid="${id}"]`).value);
    """)
    eq(values, ["10.0.0.5", "2222", "admin", "password"], "the editor's fields")
    _screenshot(app, "guide-03-editor.png")
    click(app, testid("host-editor-save"))
    host_id = _sidebar_host_id(app, "10.0.0.5")
    check(host_id, "the host from the guide is in the sidebar")


@test
def the_users_own_ssh_config_is_imported_from_the_sidebar_with_its_key(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        # The user's own configuration may name its key; a picked file's IdentityFile is never used.
        dot_ssh = os.path.join(app.env["HOME"], ".ssh")
        os.makedirs(dot_ssh, mode=0o700)
        key = os.path.join(dot_ssh, "lab_key")
        shutil.copy(sshd.key, key)
        os.chmod(key, 0o600)
        with open(os.path.join(dot_ssh, "config"), "w") as f:
            f.write(f"Host lab-own\n  HostName 127.0.0.1\n  Port {sshd.port}\n  User {sshd.user}\n"
                    "  IdentityFile ~/.ssh/lab_key\n"
                    f"Host lab-own-via\n  HostName localhost\n  Port {sshd.port}\n  ProxyJump lab-own\n")

        wait_shown(app, testid("sidebar-empty"), "the empty library")
        click(app, testid("sidebar-new"))
        wait_shown(app, testid("menu-item-import-ssh-config"), "the sidebar's New menu")
        click(app, testid("menu-item-import-ssh-config"))
        own_id = _sidebar_host_id(app, "lab-own")
        _sidebar_host_id(app, "lab-own-via")
        _screenshot(app, "own-01-imported.png")
        saved = {h["label"]: h for h in app.call("list_hosts")["ok"]}
        eq({k: saved["lab-own"][k] for k in ("authType", "privateKeyPath", "group")},
           {"authType": "key", "privateKeyPath": key, "group": "SSH Config"}, "the host as saved")
        eq(saved["lab-own-via"]["proxyJump"], "lab-own", "the routed host's jump")

        pane = _open_terminal_from_sidebar(app, own_id)
        _trust_and_run(app, pane, "echo own-$((7*6))", "own-42")
        _screenshot(app, "own-02-connected.png")

        # A second import finds nothing new, and says so.
        app.tap()
        click(app, testid("sidebar-new"))
        click(app, testid("menu-item-import-ssh-config"))
        eq(wait_until(lambda: recorded_calls(app, "import_ssh_config"), "the second import's answer"), [{"ok": []}],
           "the second import's answer")
        eq(len(app.call("list_hosts")["ok"]), 2, "hosts after importing twice")
    finally:
        sshd.close()
