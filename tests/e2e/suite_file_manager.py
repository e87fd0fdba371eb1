# The file manager of a host tab in the real window, against a real OpenSSH server on a loopback
# port: the remote listing, folder navigation, and files carried both ways by the transfer buttons.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

import hashlib
import stat


def _screenshot(app, name):
    painted(app)
    return save_artefact(app, name, app.session.screenshot())


def _loading(app, side):
    return app.execute("return document.querySelector(arguments[0]).getAttribute('aria-busy') === 'true'",
                       file_pane(side) + ' [role="grid"]')


def _path(app, side):
    return text_of(app, file_pane(side) + " " + testid("file-path"))


def _wait_path(app, side, path):
    wait_until(lambda: _path(app, side) == path, f"the {side} pane to show {path}")


def _sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _save_and_open(app, payload, menu_item):
    """Saves a host, finds it in the reloaded sidebar and opens it from its menu; its id."""
    saved = app.call("save_host", {"payload": payload})
    check("ok" in saved, f"save_host: {saved}")
    reload_page(app)
    row = testid("sidebar-host", host_id=saved["ok"]["id"])
    wait_shown(app, row, f"{payload['label']} in the sidebar")
    pointer_at(app, row, [])
    click(app, row + " " + testid("sidebar-host-actions"))
    click(app, testid("menu-item-" + menu_item))
    return saved["ok"]["id"]


def _open_files(app, sshd, remote, label):
    """Saves the server as a host whose files start in `remote`, opens its files view from the
    sidebar, trusts the server's key from the view's card and waits for the remote listing."""
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                 capture_output=True, text=True, check=True).stdout.split()[1]
    # The host's menu in the sidebar opens its files only.
    host_id = _save_and_open(app, {
        "label": label, "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": sshd.port,
        "username": sshd.user, "authType": "key", "privateKeyPath": sshd.key, "colorTag": "#38bdf8",
        "defaultRemoteDir": remote}, "open-files")

    # The server's key is not known yet: the view shows it and connects once the user trusts it.
    wait_shown(app, testid("file-host-key", status="unknown"), "the host-key card of the files view")
    shown_print = text_of(app, testid("file-host-key-fingerprint"))
    check(fingerprint in shown_print, f"the card shows {shown_print!r}, the server's key is {fingerprint}")
    _screenshot(app, "00-host-key.png")
    click(app, testid("file-host-key-trust"))
    try:
        wait_shown(app, testid("file-manager"), "the connected file manager")
    finally:
        _screenshot(app, "00-connected.png")
    _wait_path(app, "remote", remote)
    return host_id


@test
def a_host_files_view_lists_the_server_and_carries_a_file_up_and_back_unchanged(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        # The server's side: a folder with a subfolder and a name that looks like markup.
        remote = os.path.join(app.root, "remote")
        os.makedirs(os.path.join(remote, "nested"))
        with open(os.path.join(remote, "nested", "deep.txt"), "w") as f:
            f.write("deep\n")
        with open(os.path.join(remote, "<b>bold<i>.txt"), "w") as f:
            f.write("not markup\n")
        # This machine's side: a file to send in one folder, an empty folder to receive it back.
        home = app.env["HOME"]
        os.makedirs(os.path.join(home, "inbox"))
        os.makedirs(os.path.join(home, "outbox"))
        payload = os.urandom(3 * 1024 * 1024 + 17)
        source = os.path.join(home, "outbox", "payload.bin")
        with open(source, "wb") as f:
            f.write(payload)

        _open_files(app, sshd, remote, "files-box")
        wait_until(lambda: sorted(file_names(app, "remote")) == ["<b>bold<i>.txt", "nested"], "the remote listing")
        check(not shown(app, file_pane("remote") + " b"), "a remote name was drawn as markup")
        wait_until(lambda: {"inbox", "outbox"} <= set(file_names(app, "local")), f"the local home listing {file_names(app, 'local')}")
        _screenshot(app, "01-files-view.png")

        # Into a remote folder, up again, and a refresh that keeps the folder.
        double_click_on(app, file_entry("remote", "nested"))
        _wait_path(app, "remote", os.path.join(remote, "nested"))
        wait_until(lambda: file_names(app, "remote") == ["deep.txt"], "the nested folder's listing")
        click(app, file_pane("remote") + " " + testid("file-parent"))
        _wait_path(app, "remote", remote)
        click(app, file_pane("remote") + " " + testid("file-refresh"))
        wait_until(lambda: "nested" in file_names(app, "remote"), "the refreshed listing")

        # Up: the selected local file goes to the current remote folder.
        double_click_on(app, file_entry("local", "outbox"))
        wait_until(lambda: file_names(app, "local") == ["payload.bin"], "the outbox listing")
        # The first click of a double-click selects: the button that then shows must not move the
        # rows, or the second click lands on another row (or on none) and that one gets the double-click.
        row_top = "return document.querySelector(arguments[0]).getBoundingClientRect().top"
        top = app.execute(row_top, file_entry("local", "payload.bin"))
        click(app, file_entry("local", "payload.bin"))
        eq(text_of(app, file_pane("local") + " " + testid("file-transfer-selected")), "Upload (1)", "the upload button")
        eq(app.execute(row_top, file_entry("local", "payload.bin")), top, "the selected row's top")
        click(app, file_pane("local") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="upload", status="completed"), "the upload to finish")
        wait_until(lambda: "payload.bin" in file_names(app, "remote"), "the uploaded file in the remote listing")
        eq(_sha(os.path.join(remote, "payload.bin")), _sha(source), "the uploaded file's bytes")

        # Back down: the remote copy lands in another local folder.
        click(app, file_pane("local") + " " + testid("file-parent"))
        wait_until(lambda: "inbox" in file_names(app, "local"), "the local home again")
        double_click_on(app, file_entry("local", "inbox"))
        wait_until(lambda: _path(app, "local").endswith("/inbox"), "the inbox")
        click(app, file_entry("remote", "payload.bin"))
        click(app, file_pane("remote") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="download", status="completed"), "the download to finish")
        wait_until(lambda: file_names(app, "local") == ["payload.bin"], "the downloaded file in the inbox listing")
        with open(os.path.join(home, "inbox", "payload.bin"), "rb") as f:
            check(f.read() == payload, "the file came back changed")
        check("Done" in text_of(app, testid("transfer-list")), "the transfer list names the final state")
        _screenshot(app, "02-after-transfers.png")
        choose_theme(app, "light")
        _screenshot(app, "03-after-transfers-light.png")
    finally:
        sshd.close()


@test
def a_files_view_shows_a_spinner_while_its_server_has_not_answered(app):
    """A peer that takes the connection and says nothing keeps the view connecting: the user sees
    the spinner beside the connecting line until the peer goes and the view reports the failure."""
    wait_for_app(app)
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    accepted = []
    try:
        _save_and_open(app, {
            "label": "silent-box", "group": "", "protocol": "ssh", "host": "127.0.0.1",
            "port": silent.getsockname()[1], "username": "nobody", "authType": "password",
            "password": "unused", "colorTag": "#38bdf8"}, "open-files")

        wait_shown(app, testid("file-connection", status="connecting") + " " + testid("file-connecting-spinner"),
                   "the spinner while the view connects")
        check("Connecting SFTP file subsystem..." in text_of(app, testid("file-connection")), "the connecting line")
        _screenshot(app, "20-connecting.png")

        # The peer goes: the view leaves "connecting", and the spinner with it.
        silent.settimeout(5)
        accepted.append(silent.accept()[0])
        for conn in accepted:
            conn.close()
        silent.close()
        wait_shown(app, testid("file-connection", status="error"), "the failure once the peer went")
        check(not shown(app, testid("file-connecting-spinner")), "the spinner stayed after the failure")
        _screenshot(app, "21-connect-failed.png")
    finally:
        for conn in accepted:
            conn.close()
        silent.close()


def _hover_click(app, row, button):
    """Row actions show on hover, as a user sees them."""
    pointer_at(app, row, [])
    click(app, row + " " + testid(button))


def _type(app, selector, text):
    app.execute("arguments[0].focus()", {webdriver.Session.ELEMENT_KEY: app.session.find(selector)})
    app.session.type_keys(text)


def _drag_between_panes(app, from_side, names, to_side):
    """What the browser does for a row dragged onto the other pane: the panes' payload in a drop."""
    app.execute("""
        const [target, side, names] = arguments;
        const rows = names.map((n) => document.querySelector(`[data-file-pane="${side}"] [data-testid="file-entry"][data-name="${n}"]`));
        const start = new DataTransfer();
        rows[0].dispatchEvent(new DragEvent('dragstart', {bubbles: true, cancelable: true, dataTransfer: start}));
        const pane = document.querySelector(`[data-file-pane="${target}"]`);
        const carried = new DataTransfer();
        for (const type of start.types) carried.setData(type, start.getData(type));
        pane.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: carried}));
        pane.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: carried}));
    """, to_side, from_side, names)


def _staged(folder):
    return [name for name in os.listdir(folder) if name.startswith(".zelvaterm-")]


def _completed(app, name, direction):
    return app.execute("""return [...document.querySelectorAll('[data-testid="transfer-row"]')]
        .filter(r => r.dataset.status === 'completed' && r.dataset.direction === arguments[1]
                && r.querySelector('[data-testid="transfer-name"]').textContent === arguments[0]).length""",
                       name, direction)


def _open_transfers(app):
    """The popover may be opening by itself (a new transfer opens it): press the toggle only while
    it reads closed, until the popover is there."""
    def probe():
        if shown(app, testid("transfer-popover")):
            return True
        if app.execute("return document.querySelector(arguments[0]).getAttribute('aria-expanded')",
                       testid("transfer-toggle")) == "false":
            click(app, testid("transfer-toggle"))
        return False
    wait_until(probe, "the transfer popover")


def _drop(app, paths):
    """A drop from the desktop once the remote pane has finished listing (uploads wait for that)."""
    wait_until(lambda: shown(app, file_pane("remote") + ' [data-testid="file-list"][aria-busy="false"]'),
               "the remote listing to settle")
    reply = app.call("plugin:automation|drop_files", {"paths": paths})
    check("ok" in reply, f"drop_files: {reply}")


def _close_transfers(app):
    if shown(app, testid("transfer-popover")):
        click(app, testid("transfer-close"))
    wait_until(lambda: not shown(app, testid("transfer-popover")), "the transfer popover to close")


@test
def files_arrive_by_picker_and_desktop_drop_and_are_renamed_chmodded_and_deleted_on_the_server(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        remote = os.path.join(app.root, "remote")
        os.makedirs(remote)
        with open(os.path.join(remote, "report.tar.gz"), "wb") as f:
            f.write(b"the server's copy\n")
        with open(os.path.join(remote, ".profile"), "w") as f:
            f.write("hidden\n")
        home = app.env["HOME"]
        picked = os.path.join(home, "picked.bin")
        picked_bytes = os.urandom(700 * 1024 + 3)
        with open(picked, "wb") as f:
            f.write(picked_bytes)
        # A desktop folder with a nested folder, and a single file whose name the server has already.
        site = os.path.join(home, "desk", "site")
        os.makedirs(os.path.join(site, "img"))
        for rel, data in (("index.html", b"<h1>v1</h1>"), ("img/logo.png", os.urandom(5000))):
            with open(os.path.join(site, rel), "wb") as f:
                f.write(data)
        clash = os.path.join(home, "desk", "report.tar.gz")
        with open(clash, "wb") as f:
            f.write(b"this machine's copy\n")

        _open_files(app, sshd, remote, "drop-box")
        wait_until(lambda: file_names(app, "remote") == ["report.tar.gz"], "the listing without hidden files")

        # Hidden files and the filter.
        click(app, file_pane("remote") + " " + testid("file-toggle-hidden"))
        wait_until(lambda: file_names(app, "remote") == [".profile", "report.tar.gz"], "hidden files shown")
        _type(app, file_pane("remote") + " " + testid("file-filter"), "REPORT")
        wait_until(lambda: file_names(app, "remote") == ["report.tar.gz"], "the filtered listing")
        _type(app, file_pane("remote") + " " + testid("file-filter"), "\ue003" * 6)
        wait_until(lambda: len(file_names(app, "remote")) == 2, "the filter cleared")

        # The Upload button opens the native picker, titled with the host and folder.
        click(app, testid("transfer-upload"))
        waiting = wait_until(lambda: pending_dialogs(app), "the upload picker")
        eq(waiting[0]["title"], f"Upload files to drop-box:{remote}", "the picker's title")
        check(app.call("plugin:automation|answer_file_dialog", {"paths": [picked]}).get("ok", "x") is None, "answer")
        wait_until(lambda: _completed(app, "picked.bin", "upload") == 1, "the picked file to upload")
        wait_until(lambda: "picked.bin" in file_names(app, "remote"), "the picked file in the listing")
        eq(_sha(os.path.join(remote, "picked.bin")), _sha(picked), "the picked file's bytes")

        # A drop from the desktop: a folder is walked, a clashing file asks first.
        _drop(app, [site, clash])
        wait_shown(app, testid("file-collision"), "the collision prompt for report.tar.gz")
        check("report.tar.gz" in text_of(app, testid("file-collision-desc")), "the prompt names the file")
        check(shown(app, testid("file-collision-overwrite")), "an existing file may be overwritten")
        _screenshot(app, "10-collision.png")
        click(app, testid("file-collision-keep-both"))
        wait_until(lambda: os.path.exists(os.path.join(remote, "report.tar (1).gz")), "the kept copy on the server")
        wait_until(lambda: os.path.exists(os.path.join(remote, "site", "img", "logo.png")), "the folder on the server")
        wait_until(lambda: _completed(app, "logo.png", "upload") == 1, "the folder's files to finish")
        with open(os.path.join(remote, "report.tar.gz"), "rb") as f:
            eq(f.read(), b"the server's copy\n", "the server's file after keep-both")
        eq(_sha(os.path.join(remote, "report.tar (1).gz")), _sha(clash), "the kept copy's bytes")
        eq(_sha(os.path.join(remote, "site", "img", "logo.png")), _sha(os.path.join(site, "img", "logo.png")),
           "a nested file's bytes")

        # The same folder again replaces its files on the server without a question; only single
        # files ask about names.
        with open(os.path.join(site, "index.html"), "wb") as f:
            f.write(b"<h1>v2</h1>")
        _drop(app, [site])
        wait_until(lambda: open(os.path.join(remote, "site", "index.html"), "rb").read() == b"<h1>v2</h1>",
                   "the replaced file on the server")
        wait_until(lambda: _completed(app, "logo.png", "upload") == 2, "the folder's second upload to finish")
        check(not shown(app, testid("file-collision")), "a folder upload asked about a name")
        eq(sorted(os.listdir(os.path.join(remote, "site"))), sorted(os.listdir(site)), "the server's folder after the second upload")
        _screenshot(app, "11-folder-replaced.png")

        # A new folder, a rename, a permission change and a deletion on the server.
        _close_transfers(app)
        click(app, file_pane("remote") + " " + testid("file-new-folder"))
        _type(app, testid("file-new-folder-input"), "fresh\ue007")
        wait_until(lambda: os.path.isdir(os.path.join(remote, "fresh")), "the new folder on the server")
        wait_until(lambda: "fresh" in file_names(app, "remote"), "the new folder in the listing")

        _hover_click(app, file_entry("remote", "picked.bin"), "file-row-rename")
        # The field opens with the name's stem selected: typing replaces it and keeps ".bin".
        _type(app, testid("file-rename-input"), "renamed\ue007")
        wait_until(lambda: os.path.exists(os.path.join(remote, "renamed.bin")), "the renamed file on the server")
        wait_until(lambda: "renamed.bin" in file_names(app, "remote"), "the renamed file in the listing")

        row = file_entry("remote", "renamed.bin")
        origin = {webdriver.Session.ELEMENT_KEY: app.session.find(row)}
        app.session.perform_actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}])
        click(app, testid("menu-item-chmod"))
        wait_shown(app, testid("file-chmod"), "the permission dialog")
        octal = testid("file-chmod-octal")
        value = lambda: app.execute("return document.querySelector(arguments[0]).value", octal)
        before = value()
        app.execute("arguments[0].select()", {webdriver.Session.ELEMENT_KEY: app.session.find(octal)})
        app.session.type_keys("7")
        eq(value(), before, "one digit over the whole field leaves the mode as it was")
        click(app, testid("file-chmod-bit-256"))  # the owner's read bit flips the first digit
        check(value() != before, "the grid changes the octal field")

        def replace_digit(index, digit):
            app.execute("arguments[0].focus(); arguments[0].setSelectionRange(arguments[1], arguments[1] + 1)",
                        {webdriver.Session.ELEMENT_KEY: app.session.find(octal)}, index)
            app.session.type_keys(digit)

        for index, digit in enumerate("640"):
            replace_digit(index, digit)
        eq(value(), "640", "digits replaced one by one")
        eq(text_of(app, testid("file-chmod-apply")), "chmod 640", "the apply button names the mode")
        _screenshot(app, "12-chmod.png")
        click(app, testid("file-chmod-apply"))
        wait_until(lambda: stat.S_IMODE(os.stat(os.path.join(remote, "renamed.bin")).st_mode) == 0o640,
                   "the new mode on the server")
        # The server changes the mode before it answers; the dialog closes on the answer, and a user
        # goes on once it has gone.
        wait_until(lambda: not shown(app, testid("file-chmod")), "the permission dialog to close")

        _hover_click(app, file_entry("remote", "fresh"), "file-row-delete")
        wait_shown(app, testid("file-delete-dialog"), "the delete confirmation")
        eq(text_of(app, testid("file-delete-target")), "drop-box", "the side named in the confirmation")
        check(os.path.join(remote, "fresh") in text_of(app, testid("file-delete-paths")), "the path to delete")
        _screenshot(app, "13-delete.png")
        click(app, testid("file-delete-confirm"))
        wait_until(lambda: not os.path.exists(os.path.join(remote, "fresh")), "the folder gone from the server")
        wait_until(lambda: "fresh" not in file_names(app, "remote"), "the folder gone from the listing")
        # The confirmation closes once the deletion has answered and the pane has listed again; the
        # server is done before that, and the next click goes where the dialog no longer covers.
        wait_until(lambda: not shown(app, testid("file-delete-dialog")), "the delete confirmation to close")

        # Back down by double-click and by a drag onto the local pane.
        os.makedirs(os.path.join(home, "back"))
        click(app, file_pane("local") + " " + testid("file-refresh"))
        wait_until(lambda: "back" in file_names(app, "local"), "the new local folder after a refresh")
        double_click_on(app, file_entry("local", "back"))
        wait_until(lambda: _path(app, "local").endswith("/back"), "the local back folder")
        double_click_on(app, file_entry("remote", "renamed.bin"))
        wait_until(lambda: os.path.exists(os.path.join(home, "back", "renamed.bin")), "the double-clicked download")
        # The local pane relists once the download lands there, and a pane that is loading takes no
        # drop; a user drags once the listing shows the file, and so does this test.
        wait_until(lambda: "renamed.bin" in file_names(app, "local") and not _loading(app, "local"),
                   "the downloaded file in the settled local listing")
        _drag_between_panes(app, "remote", ["site"], "local")
        wait_until(lambda: os.path.exists(os.path.join(home, "back", "site", "img", "logo.png")), "the dragged folder")
        wait_until(lambda: _completed(app, "renamed.bin", "download") == 1, "the download to be listed as done")
        with open(os.path.join(home, "back", "renamed.bin"), "rb") as f:
            check(f.read() == picked_bytes, "the file came back changed")
        eq(_sha(os.path.join(home, "back", "site", "index.html")), _sha(os.path.join(site, "index.html")),
           "the dragged folder's file")
        _open_transfers(app)
        check("Done" in text_of(app, testid("transfer-list")), "the list names the final state")
        _screenshot(app, "14-transfers-dark.png")
        choose_theme(app, "light")
        _open_transfers(app)
        _screenshot(app, "15-transfers-light.png")
        choose_theme(app, "dark")
    finally:
        sshd.close()


@test
def a_large_transfer_cancelled_mid_way_leaves_no_staged_file_on_either_side(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        remote = os.path.join(app.root, "remote")
        os.makedirs(remote)
        home = app.env["HOME"]
        big = 4 << 30
        # Sparse on the reading side; the receiving side writes real bytes until the cancel.
        with open(os.path.join(remote, "big-down.img"), "wb") as f:
            f.truncate(big)
        with open(os.path.join(home, "big-up.img"), "wb") as f:
            f.truncate(big)
        _open_files(app, sshd, remote, "big-box")
        wait_until(lambda: "big-up.img" in file_names(app, "local"), "the local listing")

        for name, side, direction, receiving in (("big-down.img", "remote", "download", home),
                                                ("big-up.img", "local", "upload", remote)):
            _close_transfers(app)
            _hover_click(app, file_entry(side, name), "file-row-transfer")
            _open_transfers(app)
            row = testid("transfer-row", direction=direction)
            wait_until(lambda: app.execute("""const r = document.querySelector(arguments[0]);
                return r !== null && r.dataset.status === 'running' && /%$/.test(r.querySelector('[data-testid="transfer-status"]').textContent)""", row),
                f"the {direction} to show progress")
            _screenshot(app, f"20-{direction}-running.png")
            click(app, row + " " + testid("transfer-cancel"))
            wait_shown(app, testid("transfer-row", direction=direction, status="cancelled"), f"the {direction} to end cancelled")
            wait_until(lambda: _staged(receiving) == [] and name not in os.listdir(receiving),
                       f"no staged or partial file of the {direction} ({os.listdir(receiving)})")
            check(_staged(home if receiving == remote else remote) == [], "a staged file on the sending side")
    finally:
        _screenshot(app, "21-cancelled.png")
        sshd.close()


class _Ftpd:
    """The tests' pyftpdlib server, plain FTP on a loopback port chosen by the server; stopped by
    process id."""

    def __init__(self, root, served):
        self.dir = os.path.join(root, "ftpd")
        os.makedirs(self.dir)
        self.user, self.password = "ftpuser", "ftp-pass-" + os.urandom(4).hex()
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        script = os.path.join(os.path.dirname(os.path.abspath(webdriver.__file__)), "..", "fixtures", "ftp_server.py")
        self.process = subprocess.Popen(["/usr/bin/python3", script, "--root", served, "--user", self.user,
                                         "--password", self.password, "--port-file", port_file],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None, "the FTP server to listen")
        check(self.process.poll() is None, "the FTP server did not start")
        with open(port_file) as f:
            self.port = int(f.read())

    def close(self):
        stop_pid(self.process.pid)
        self.process.wait()
        self.log.close()


@test
def an_ftp_host_gets_the_same_panes_without_permissions(app):
    wait_for_app(app)
    served = os.path.join(app.root, "served")
    os.makedirs(os.path.join(served, "docs"))
    with open(os.path.join(served, "docs", "readme.txt"), "wb") as f:
        f.write(b"from the ftp server\n")
    home = app.env["HOME"]
    sent = os.path.join(home, "sent.bin")
    sent_bytes = os.urandom(300 * 1024 + 11)
    with open(sent, "wb") as f:
        f.write(sent_bytes)
    ftpd = _Ftpd(app.root, served)
    try:
        _save_and_open(app, {
            "label": "ftp-box", "group": "", "protocol": "ftp", "host": "127.0.0.1", "port": ftpd.port,
            "username": ftpd.user, "authType": "password", "password": ftpd.password, "colorTag": "#38bdf8"},
            "open-ftp")
        wait_shown(app, testid("file-manager"), "the connected FTP file manager")
        wait_until(lambda: file_names(app, "remote") == ["docs"], "the FTP listing")
        check("FTP/S" in text_of(app, file_pane("remote") + " header"), "the FTP badge")

        # No permission entry over FTP.
        origin = {webdriver.Session.ELEMENT_KEY: app.session.find(file_entry("remote", "docs"))}
        app.session.perform_actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}])
        wait_shown(app, testid("file-menu"), "the context menu")
        check(not shown(app, testid("menu-item-chmod")), "a permission entry over FTP")
        check(shown(app, testid("menu-item-rename")), "the rename entry")
        app.session.type_keys("\ue00c")  # Escape

        _drop(app, [sent])
        wait_until(lambda: os.path.exists(os.path.join(served, "sent.bin")) and
                   _completed(app, "sent.bin", "upload") == 1, "the dropped file on the FTP server")
        eq(_sha(os.path.join(served, "sent.bin")), _sha(sent), "the uploaded file's bytes")

        _close_transfers(app)
        _drag_between_panes(app, "remote", ["docs"], "local")
        wait_until(lambda: os.path.exists(os.path.join(home, "docs", "readme.txt")), "the FTP folder on this machine")
        with open(os.path.join(home, "docs", "readme.txt"), "rb") as f:
            eq(f.read(), b"from the ftp server\n", "the downloaded file")

        _close_transfers(app)
        _hover_click(app, file_entry("remote", "sent.bin"), "file-row-rename")
        _type(app, testid("file-rename-input"), "kept\ue007")
        wait_until(lambda: os.path.exists(os.path.join(served, "kept.bin")), "the renamed file on the FTP server")
        wait_until(lambda: "kept.bin" in file_names(app, "remote"), "the renamed file in the listing")
        _hover_click(app, file_entry("remote", "kept.bin"), "file-row-delete")
        click(app, testid("file-delete-confirm"))
        wait_until(lambda: not os.path.exists(os.path.join(served, "kept.bin")), "the file gone from the FTP server")
        wait_until(lambda: not shown(app, testid("file-delete-dialog")), "the delete confirmation to close")
        _screenshot(app, "30-ftp.png")
    finally:
        ftpd.close()


_SELECTED_JS = """
const field = document.querySelector(arguments[0]);
return field === document.activeElement ? field.value.slice(field.selectionStart, field.selectionEnd) : null;
"""


def _x_type(app, keys):
    """Real X key events into the window under the pointer: ("type", text) or ("key", name)."""
    for kind, value in keys:
        if kind == "type":
            xdotool(app, "type", "--delay", 80, value)
        else:
            xdotool(app, "key", "--delay", 80, value)


def _sftp_servers(sshd):
    return [pid for pid in descendants(sshd.process.pid) if _command_of(pid).startswith("/usr/lib/openssh/sftp-server")]


def _command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


@test
def an_inline_rename_replaces_what_it_shows_selected_and_a_refusal_says_why(app):
    wait_for_app(app)
    x_keyboard(app, "us")
    sshd = Sshd(app.root)
    try:
        remote = os.path.join(app.root, "remote")
        os.makedirs(remote)
        for name in ("a.txt", "b.txt", "README", ".bashrc", "taken.txt"):
            with open(os.path.join(remote, name), "w") as f:
                f.write(name + "\n")
        _open_files(app, sshd, remote, "rename-box")
        if ".bashrc" not in file_names(app, "remote"):
            click(app, file_pane("remote") + " " + testid("file-toggle-hidden"))
        wait_until(lambda: ".bashrc" in file_names(app, "remote"), "the hidden file in the listing")

        # What the field shows selected when it opens, the real keys typed, the name on the server.
        cases = [
            ("a.txt", "a", [("type", "z")], "z.txt"),
            ("b.txt", "b", [("key", "ctrl+a"), ("type", "c.md")], "c.md"),
            ("README", "README", [("type", "NOTES")], "NOTES"),
            (".bashrc", ".bashrc", [("type", ".zshrc")], ".zshrc"),
        ]
        field = testid("file-rename-input")
        for number, (name, selected, keys, result) in enumerate(cases):
            _hover_click(app, file_entry("remote", name), "file-row-rename")
            wait_shown(app, field, f"the rename field of {name}")
            eq(app.execute(_SELECTED_JS, field), selected, f"the part of {name!r} selected when the field opens")
            # The pointer rests on the field, so the X keyboard focus is the window's.
            xdotool(app, "mousemove", *screen_point(app, field))
            _screenshot(app, f"10-rename-{number}-open.png")
            _x_type(app, keys)
            _screenshot(app, f"10-rename-{number}-typed.png")
            xdotool(app, "key", "Return")
            wait_until(lambda: os.path.exists(os.path.join(remote, result)), f"{name} renamed to {result} on the server")
            check(not os.path.exists(os.path.join(remote, name)), f"{name} is still on the server")
            wait_until(lambda: result in file_names(app, "remote"), f"{result} in the listing")
        check(not shown(app, file_pane("remote") + " " + testid("file-error")), "an error after the renames")

        # Onto a name in use: the server refuses with a bare failure, and the banner says the name is
        # taken, with the Reconnect button every remote failure shows.
        _hover_click(app, file_entry("remote", "z.txt"), "file-row-rename")
        wait_shown(app, field, "the rename field of z.txt")
        xdotool(app, "mousemove", *screen_point(app, field))
        _x_type(app, [("type", "taken")])
        xdotool(app, "key", "Return")
        banner = file_pane("remote") + " " + testid("file-error")
        wait_shown(app, banner, "the refusal")
        message = text_of(app, banner)
        check(os.path.join(remote, "taken.txt") + " already exists" in message, f"the refusal reads {message!r}")
        with open(os.path.join(remote, "taken.txt")) as f:
            eq(f.read(), "taken.txt\n", "the file the rename would have replaced")
        painted(app)
        check(shown(app, banner + " " + testid("file-reconnect")), "the Reconnect button beside the refusal")
        _screenshot(app, "11-rename-refused.png")

        # The server's SFTP side ends: the next listing fails, and Reconnect brings the listing back.
        servers = _sftp_servers(sshd)
        check(len(servers) == 1, f"sftp-server processes of the fixture: {servers}")
        stop_pid(servers[0])
        click(app, file_pane("remote") + " " + testid("file-refresh"))
        wait_until(lambda: shown(app, banner) and text_of(app, banner) != message, "the failure of the lost connection")
        wait_shown(app, banner + " " + testid("file-reconnect"), "the Reconnect button")
        _screenshot(app, "12-connection-lost.png")
        click(app, banner + " " + testid("file-reconnect"))
        wait_until(lambda: "taken.txt" in file_names(app, "remote") and not shown(app, banner), "the listing after reconnecting")
        _screenshot(app, "13-reconnected.png")
    finally:
        sshd.close()
