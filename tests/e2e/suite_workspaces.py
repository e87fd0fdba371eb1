# Workspaces, the command palette and the host overview in the real window, from a fresh data
# directory: a new user sees the first-run card, two saved hosts of the sshd fixture as cards and
# as a list, finds one through the palette by part of its address, builds a workspace of both,
# opens it as a tab of two connected panes, exports it, removes it, imports it back and opens it
# again. File dialogs are answered through the automation seam.
import json
import os
import subprocess

from webdriver import CONTROL, SHIFT


def _shot(app, name):
    painted(app)
    print(f"    screenshot {save_artefact(app, name, app.session.screenshot())}")


def _save_host(app, sshd, label, address):
    saved = app.call("save_host", {"payload": {
        "label": label, "group": "Fixtures", "protocol": "ssh", "host": address, "port": sshd.port,
        "username": sshd.user, "authType": "key", "privateKeyPath": sshd.key, "colorTag": "#10b981"}})
    check("ok" in saved, f"save_host: {saved}")
    return saved["ok"]["id"]


def _trust(app, sshd, address):
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(sshd.dir, "host.pub")],
                                 capture_output=True, text=True, check=True).stdout.split()[1]
    reply = app.call("trust_host_key", {"hostPort": f"{address}:{sshd.port}", "algorithm": "ssh-ed25519",
                                        "fingerprint": fingerprint})
    check("ok" in reply, f"trust_host_key: {reply}")


def _open_library(app):
    click(app, testid("sidebar-nav-workspaces"))
    wait_shown(app, testid("workspace-library"), "the workspace library")


def _open_selected_workspace(app):
    """Opens the selected workspace and waits until both its panes run a command."""
    before = set(pane_ids(app))
    click(app, testid("workspace-open"))
    wait_until(lambda: not shown(app, testid("workspace-library")), "the library to close")
    panes = wait_until(lambda: (lambda new: new if len(new) == 2 else None)(
        [p for p in visible_pane_ids(app) if p not in before]), "the workspace's two panes")
    for n, pane in enumerate(panes):
        wait_connected(app, pane)
        run_in(app, pane, f"echo pane-$((40+{n}))", f"pane-{40 + n}")
    return panes


@lasts(40)
@test
def a_workspace_of_two_hosts_opens_exports_imports_and_the_palette_and_overview_find_hosts(app):
    wait_for_app(app)
    # A fresh library: the overview's first-run card leads to the guide, the import and workspaces.
    wait_shown(app, testid("overview-empty"), "the first-run card")
    for button in ("overview-guide", "overview-import", "overview-workspaces"):
        check(shown(app, testid(button)), f"{button} on the first-run card")
    _shot(app, "00-overview-empty.png")

    sshd = Sshd(app.root)
    try:
        # Two saved hosts reaching the same server under two spellings of its address.
        alpha = _save_host(app, sshd, "alpha", "127.0.0.1")
        beta = _save_host(app, sshd, "beta", "127.1")
        for address in ("127.0.0.1", "127.1"):
            _trust(app, sshd, address)
        reload_page(app)

        # No tab open: the overview lists both hosts, then shows them as cards; the choice is kept.
        wait_until(lambda: len(app.session.find_all(testid("overview-host"))) == 2, "both hosts in the overview")
        eq(app.execute("return document.querySelector(arguments[0]).dataset.view", testid("overview-hosts")),
           "list", "the overview's first view")
        _shot(app, "01-overview-list.png")
        click(app, testid("overview-view-cards"))
        wait_shown(app, testid("overview-hosts") + '[data-view="cards"]', "the card view")
        eq(app.execute("return localStorage.getItem('tarnwick_host_overview_view')"), "cards", "stored view")
        _shot(app, "02-overview-cards.png")

        # The palette, opened from the keyboard, finds beta by part of its address; Enter opens it.
        app.session.press("K", CONTROL, SHIFT)
        wait_shown(app, testid("palette-results"), "the palette's results")
        check(app.execute("return document.activeElement === document.querySelector(arguments[0])",
                          testid("palette-input")), "the field has focus after Ctrl+Shift+K")
        app.session.type_keys("127.1")
        wait_until(lambda: app.execute(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.dataset.itemId)",
            testid("palette-item")) == [f"host-{beta}"], "beta alone among the results")
        _shot(app, "03-palette.png")
        before = set(pane_ids(app))
        app.session.press("\ue007")
        pane = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "beta's pane")[0]
        wait_connected(app, pane)
        check(not shown(app, testid("palette-results")), "the palette closed after running the host")

        # Build a workspace of both hosts: alpha first, so alpha feeds the SFTP panel.
        _open_library(app)
        eq(text_of(app, testid("workspace-list")), "No saved workspaces", "an empty library")
        click(app, testid("workspace-new"))
        type_name = app.session.find(testid("workspace-name"))
        app.session.send_keys(type_name, "Fixture pair")
        click(app, testid("workspace-host-choice", host_label="alpha"))
        click(app, testid("workspace-host-choice", host_label="beta"))
        _shot(app, "04-new-workspace.png")
        click(app, testid("workspace-save"))
        wait_shown(app, testid("workspace-detail"), "the new workspace's detail")
        eq(app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.dataset.linked)",
                       testid("workspace-record")), ["true", "true"], "both profiles linked to this device's hosts")
        _shot(app, "05-workspace-detail.png")
        _open_selected_workspace(app)
        _shot(app, "06-workspace-tab.png")

        # Export it, remove it, import the file back and open it again.
        _open_library(app)
        exported = os.path.join(app.env["HOME"], "pair.json")
        click(app, testid("workspace-export"))
        request = answer_dialog(app, [exported], "save")
        eq(request["suggestedName"], "tarnwick-fixture-pair.json", "suggested file name")
        wait_until(lambda: shown(app, testid("workspace-message")) and
                   text_of(app, testid("workspace-message")) == "Workspace exported.", "the export message")
        with open(exported, encoding="utf-8") as f:
            document = json.load(f)
        eq((document["format"], document["version"], document["name"]),
           ("tarnwick.workspace", 1, "Fixture pair"), "the exported document")
        eq([n["profile"]["host"] for n in (document["layout"]["first"], document["layout"]["second"])],
           ["127.0.0.1", "127.1"], "the exported panes")
        check("privateKeyPath" not in json.dumps(document), "the export carries no credentials")
        _shot(app, "07-exported.png")

        click(app, testid("workspace-remove"))
        click(app, testid("workspace-remove-confirm"))
        wait_until(lambda: text_of(app, testid("workspace-list")) == "No saved workspaces", "the removed entry to go")
        eq(app.execute("return localStorage.getItem('tarnwick_workspace_library_v1')"), "[]", "stored library")

        click(app, testid("workspace-import"))
        answer_dialog(app, [exported], "open")
        wait_shown(app, testid("workspace-detail"), "the imported workspace")
        eq(len(app.session.find_all(testid("workspace-entry"))), 1, "one imported entry")
        # The same file again selects the entry instead of adding a copy.
        click(app, testid("workspace-import"))
        answer_dialog(app, [exported], "open")
        wait_until(lambda: not shown(app, testid("workspace-import") + "[disabled]"), "the import to finish")
        eq(len(app.session.find_all(testid("workspace-entry"))), 1, "still one entry")
        _shot(app, "08-imported.png")
        _open_selected_workspace(app)
        _shot(app, "09-reopened-tab.png")
    finally:
        sshd.close()
