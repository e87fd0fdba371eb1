# The remote text editor in the real window, against a real OpenSSH server on a loopback port: a
# file opened from the files view, edited, reviewed and saved with its line endings kept, and a
# save refused with the conflict text once the file changed on the server behind the editor.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

def _hover(app, selector):
    origin = {webdriver.Session.ELEMENT_KEY: app.session.find(selector)}
    app.session.perform_actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                  "actions": [{"type": "pointerMove", "duration": 0, "origin": origin, "x": 0, "y": 0}]}])


def _shot(app, name):
    painted(app)
    return save_artefact(app, name, app.session.screenshot())


def _remote_entry(name):
    return '[data-file-pane="remote"] ' + testid("file-entry") + f'[data-name="{name}"]'


def _draft(app):
    return app.execute("return document.querySelector(arguments[0]).value", testid("remote-editor-text"))


def _type_at_end(app, text):
    # Typing into a field that does not have focus yet puts the caret at the end of its text.
    app.execute("document.activeElement && document.activeElement.blur()")
    app.session.send_keys(app.session.find(testid("remote-editor-text")), text)


def _staged_files(folder):
    return [name for name in os.listdir(folder) if name.startswith(".zelvaterm-")]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


@test
def a_remote_file_is_edited_reviewed_and_saved_and_a_change_behind_the_editor_is_a_conflict(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        remote = os.path.join(app.root, "remote")
        os.makedirs(remote)
        notes = os.path.join(remote, "notes.txt")
        with open(notes, "wb") as f:
            f.write(b"alpha\r\nbeta\r\ngamma\r\n")
        os.chmod(notes, 0o640)

        saved = app.call("save_host", {"payload": {
            "label": "edit-box", "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": sshd.port,
            "username": sshd.user, "authType": "key", "privateKeyPath": sshd.key, "colorTag": "#38bdf8",
            "defaultRemoteDir": remote}})
        check("ok" in saved, f"save_host: {saved}")
        host_id = saved["ok"]["id"]
        reload_page(app)

        row = testid("sidebar-host", host_id=host_id)
        wait_shown(app, row, "the saved host in the sidebar")
        _hover(app, row)
        click(app, row + " " + testid("sidebar-host-actions"))
        click(app, testid("menu-item-open-files"))
        wait_shown(app, testid("file-host-key", status="unknown"), "the host-key card of the files view")
        click(app, testid("file-host-key-trust"))
        wait_shown(app, testid("file-manager"), "the connected file manager")
        wait_shown(app, _remote_entry("notes.txt"), "notes.txt in the remote listing")

        # Nothing selected: nothing to edit. One file selected: the editor opens on it.
        edit = '[data-file-pane="remote"] ' + testid("file-edit-text")
        check(app.execute("return document.querySelector(arguments[0]).disabled", edit),
              "the edit button is enabled without a selection")
        click(app, _remote_entry("notes.txt"))
        eq(text_of(app, edit), "Edit text", "the edit button")
        click(app, edit)
        wait_shown(app, testid("remote-editor"), "the remote editor")
        wait_until(lambda: shown(app, testid("remote-editor-text")) and _draft(app) == "alpha\nbeta\ngamma\n",
                   "the file's text in the editor")
        eq(text_of(app, testid("remote-editor-name")), "notes.txt", "the editor's heading")
        eq(text_of(app, testid("remote-editor-status")), "UTF-8 · CRLF", "the editor's status before editing")
        _shot(app, "00-editor-open.png")

        # The user adds a line, reviews it and saves.
        _type_at_end(app, "delta")
        wait_until(lambda: _draft(app) == "alpha\nbeta\ngamma\ndelta", f"the typed line in the draft {_draft(app)!r}")
        eq(text_of(app, testid("remote-editor-status")), "UTF-8 · CRLF · Unsaved changes", "the dirty status")
        click(app, testid("remote-editor-review-changes"))
        wait_shown(app, testid("remote-editor-review"), "the review")
        eq(text_of(app, testid("remote-editor-diff-summary")), "0 removed · 1 added", "the diff summary")
        notes_shown = app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)",
                                  testid("remote-editor-note"))
        eq(notes_shown, ["The newline at the end of the file is removed."], "the review's notes")
        _shot(app, "01-review.png")
        click(app, testid("remote-editor-confirm"))
        wait_until(lambda: text_of(app, testid("remote-editor-status")) == "UTF-8 · CRLF · Saved", "the saved status")
        eq(_read(notes), b"alpha\r\nbeta\r\ngamma\r\ndelta", "the file on the server")
        eq(os.stat(notes).st_mode & 0o7777, 0o640, "the saved file's mode")
        eq(_staged_files(remote), [], "staged files left on the server")
        check(shown(app, testid("remote-editor-previous")), "the previous version is not offered")
        _shot(app, "02-saved.png")

        # Someone else changes the file; the editor's next save is refused and nothing is written.
        with open(notes, "wb") as f:
            f.write(b"changed elsewhere\n")
        _type_at_end(app, "\ue007epsilon")
        wait_until(lambda: _draft(app).endswith("delta\nepsilon"), "the second edit in the draft")
        click(app, testid("remote-editor-review-changes"))
        wait_shown(app, testid("remote-editor-review"), "the second review")
        click(app, testid("remote-editor-confirm"))
        wait_shown(app, testid("remote-editor-error"), "the save's error")
        eq(text_of(app, testid("remote-editor-error-text")),
           "The file changed or was removed on the server. Copy your edits before reopening it.", "the conflict text")
        check(shown(app, testid("remote-editor-review")), "the review closed after a failed save")
        eq(_read(notes), b"changed elsewhere\n", "the file changed behind the editor")
        eq(_staged_files(remote), [], "staged files left after the refused save")
        _shot(app, "03-conflict.png")

        # Back to the editor keeps the draft; closing a dirty draft asks first.
        click(app, testid("remote-editor-back"))
        wait_until(lambda: _draft(app).endswith("delta\nepsilon"), "the draft after going back")
        click(app, testid("remote-editor-close"))
        wait_shown(app, testid("remote-editor-discard"), "the discard question")
        click(app, testid("remote-editor-discard"))
        wait_until(lambda: not shown(app, testid("remote-editor")), "the editor to close")
        check(shown(app, testid("file-manager")), "the files view is gone after closing the editor")

        # Reopened, the editor shows what the server holds now.
        choose_theme(app, "light")
        if app.execute("return document.querySelector(arguments[0]).dataset.selected", _remote_entry("notes.txt")) != "true":
            click(app, _remote_entry("notes.txt"))
        click(app, edit)
        wait_until(lambda: shown(app, testid("remote-editor-text")) and _draft(app) == "changed elsewhere\n",
                   "the server's new text in the reopened editor")
        eq(text_of(app, testid("remote-editor-status")), "UTF-8 · LF", "the reopened file's status")
        _shot(app, "04-reopened-light.png")
        click(app, testid("remote-editor-close"))
        wait_until(lambda: not shown(app, testid("remote-editor")), "the unchanged editor to close at once")
    finally:
        sshd.close()
