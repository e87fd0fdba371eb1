# The file manager of a host tab in the real window, against a real OpenSSH server on a loopback
# port: the remote listing, folder navigation, and files carried both ways by the transfer buttons.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

import hashlib


def _pointer(app, selector, steps):
    origin = {webdriver.Session.ELEMENT_KEY: app.session.find(selector)}
    actions = [{"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0}] + steps
    app.session._call("POST", "/actions", {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
    app.session._call("DELETE", "/actions")


def _double_click(app, selector):
    press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    _pointer(app, selector, press + press)


def _screenshot(app, name):
    painted(app)
    return save_artefact(app, name, app.session.screenshot())


def _side(side):
    return f'[data-file-pane="{side}"]'


def _entry(side, name):
    return _side(side) + " " + testid("file-entry") + f'[data-name="{name}"]'


def _names(app, side):
    return app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.dataset.name)",
                       _side(side) + " " + testid("file-entry"))


def _path(app, side):
    return text_of(app, _side(side) + " " + testid("file-path"))


def _wait_path(app, side, path):
    wait_until(lambda: _path(app, side) == path, f"the {side} pane to show {path}")


def _sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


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

        saved = app.call("save_host", {"payload": {
            "label": "files-box", "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": sshd.port,
            "username": sshd.user, "authType": "key", "privateKeyPath": sshd.key, "colorTag": "#38bdf8",
            "defaultRemoteDir": remote}})
        check("ok" in saved, f"save_host: {saved}")
        host_id = saved["ok"]["id"]
        fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                     capture_output=True, text=True, check=True).stdout.split()[1]
        reload_page(app)

        # The host's menu in the sidebar opens its files only.
        row = testid("sidebar-host", host_id=host_id)
        wait_shown(app, row, "the saved host in the sidebar")
        _pointer(app, row, [])
        click(app, row + " " + testid("sidebar-host-actions"))
        click(app, testid("menu-item-open-files"))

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
        wait_until(lambda: sorted(_names(app, "remote")) == ["<b>bold<i>.txt", "nested"], "the remote listing")
        check(not shown(app, _side("remote") + " b"), "a remote name was drawn as markup")
        wait_until(lambda: {"inbox", "outbox"} <= set(_names(app, "local")), f"the local home listing {_names(app, 'local')}")
        _screenshot(app, "01-files-view.png")

        # Into a remote folder, up again, and a refresh that keeps the folder.
        _double_click(app, _entry("remote", "nested"))
        _wait_path(app, "remote", os.path.join(remote, "nested"))
        wait_until(lambda: _names(app, "remote") == ["deep.txt"], "the nested folder's listing")
        click(app, _side("remote") + " " + testid("file-parent"))
        _wait_path(app, "remote", remote)
        click(app, _side("remote") + " " + testid("file-refresh"))
        wait_until(lambda: "nested" in _names(app, "remote"), "the refreshed listing")

        # Up: the selected local file goes to the current remote folder.
        _double_click(app, _entry("local", "outbox"))
        wait_until(lambda: _names(app, "local") == ["payload.bin"], "the outbox listing")
        click(app, _entry("local", "payload.bin"))
        eq(text_of(app, _side("local") + " " + testid("file-transfer-selected")), "Upload (1)", "the upload button")
        click(app, _side("local") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="upload", status="completed"), "the upload to finish")
        wait_until(lambda: "payload.bin" in _names(app, "remote"), "the uploaded file in the remote listing")
        eq(_sha(os.path.join(remote, "payload.bin")), _sha(source), "the uploaded file's bytes")

        # Back down: the remote copy lands in another local folder.
        click(app, _side("local") + " " + testid("file-parent"))
        wait_until(lambda: "inbox" in _names(app, "local"), "the local home again")
        _double_click(app, _entry("local", "inbox"))
        wait_until(lambda: _path(app, "local").endswith("/inbox"), "the inbox")
        click(app, _entry("remote", "payload.bin"))
        click(app, _side("remote") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="download", status="completed"), "the download to finish")
        wait_until(lambda: _names(app, "local") == ["payload.bin"], "the downloaded file in the inbox listing")
        with open(os.path.join(home, "inbox", "payload.bin"), "rb") as f:
            check(f.read() == payload, "the file came back changed")
        check("Done" in text_of(app, testid("transfer-list")), "the transfer list names the final state")
        _screenshot(app, "02-after-transfers.png")
        choose_theme(app, "light")
        _screenshot(app, "03-after-transfers-light.png")
    finally:
        sshd.close()
