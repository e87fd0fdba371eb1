# The settings dialog in the real window: every section opens and applies a control at once, a key
# pair is generated and its public line copied, and an encrypted backup made in one fresh data
# directory restores the hosts and their passwords into another. File dialogs are answered through
# the automation seam, the only way a test can pick a file.


def open_settings(app):
    click(app, testid("settings-button"))
    wait_shown(app, testid("settings-dialog"), "the settings dialog")


def open_section(app, section):
    click(app, testid(f"settings-nav-{section}"))
    wait_shown(app, testid(f"settings-section-{section}"), f"the {section} section")


def pressed(app, selector):
    return app.execute("return document.querySelector(arguments[0]).getAttribute('aria-pressed')", selector) == "true"


def switch_on(app, selector):
    return app.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", selector) == "true"


def stored(app, key):
    return app.execute("return localStorage.getItem(arguments[0])", key)


def client_preferences(app):
    return json.loads(stored(app, "tarnwick_client_preferences_v1") or "{}")


def set_input(app, selector, value):
    """Types into a React-controlled input the way the page sees typing."""
    app.execute("""
      const input = document.querySelector(arguments[0]);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(input, arguments[1]);
      input.dispatchEvent(new Event('input', {bubbles: true}));
    """, selector, value)


def screenshot(app, name):
    painted(app)
    path = save_artefact(app, name, app.session.screenshot())
    print(f"    screenshot {path}")


def text_if_shown(app, selector):
    return app.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)


@test
def settings_every_section_opens_and_applies_its_controls_at_once(app):
    wait_for_app(app)
    open_settings(app)
    # Opens on Terminal: a preset and a palette apply at once.
    wait_shown(app, testid("settings-section-terminal"), "the terminal section")
    screenshot(app, "terminal-preview.png")
    click(app, testid("settings-scrollback-30000"))
    click(app, testid("settings-cursor-underline"))
    click(app, testid("settings-blink"))
    check(pressed(app, testid("settings-preset-logs")), "the log-review preset is marked")
    eq({k: client_preferences(app)[k] for k in ("scrollback", "cursor", "blink")},
       {"scrollback": 30000, "cursor": "underline", "blink": False}, "stored terminal preferences")
    set_input(app, testid("settings-palette-search"), "night owl")
    wait_shown(app, testid("settings-palette-night-owl"), "the searched palette")
    click(app, testid("settings-palette-night-owl"))
    eq(stored(app, "zelvaterm_term_theme"), "night-owl", "stored palette")
    screenshot(app, "terminal-section.png")

    # Connection: the timers come from the backend and a choice is saved there.
    open_section(app, "connection")
    wait_shown(app, testid("settings-ssh-timeout"), "the SSH timers")
    click(app, testid("settings-ssh-timeout-30"))
    wait_until(lambda: pressed(app, testid("settings-ssh-timeout-30")), "the saved timeout to show")
    click(app, testid("settings-ssh-keepalive-60"))
    wait_until(lambda: pressed(app, testid("settings-ssh-keepalive-60")), "the saved keepalive to show")
    eq(app.call("get_ssh_preferences"), {"ok": {"keepaliveSeconds": 60, "connectTimeoutSeconds": 30}},
       "SSH preferences read back from the backend")
    screenshot(app, "connection-section.png")

    # Appearance: the light theme turns the page and the terminal palette light.
    open_section(app, "appearance")
    click(app, testid("settings-theme-light"))
    wait_until(lambda: app.execute("return document.documentElement.dataset.theme") == "light",
               "the page to turn light")
    eq(stored(app, "zelvaterm_theme_pref"), "light", "stored theme")
    eq(stored(app, "zelvaterm_term_theme"), "bluecove-light", "the dark palette follows the light theme")
    screenshot(app, "appearance-section.png")

    # Files: hidden files, and a local folder picked through the native folder dialog.
    open_section(app, "files")
    click(app, testid("settings-hidden-files"))
    check(client_preferences(app)["showHiddenFiles"] is True, "hidden files stored")
    folder = os.path.join(app.env["HOME"], "projects")
    os.makedirs(folder)
    click(app, testid("settings-choose-folder"))
    request = answer_dialog(app, [folder], "folder")
    eq(request["title"], "Choose folder", "folder dialog title")
    wait_until(lambda: text_if_shown(app, testid("settings-local-folder-path")) == folder, "the chosen folder to show")
    eq(client_preferences(app)["localFolder"], folder, "stored folder")
    click(app, testid("settings-choose-folder"))
    answer_dialog(app, None, "folder")  # cancelled: nothing changes
    eq(client_preferences(app)["localFolder"], folder, "folder after a cancelled dialog")
    screenshot(app, "files-section.png")

    open_section(app, "vault")
    screenshot(app, "vault-section.png")
    # The seam answers only a dialog that is open.
    eq(app.call("plugin:automation|answer_file_dialog", {"paths": None}),
       {"err": "No file dialog is waiting for an answer"}, "an answer with no dialog open")

    # Everything applied at once survives a reload, with no save button in between.
    click(app, testid("settings-close"))
    reload_page(app)
    open_settings(app)
    check(pressed(app, testid("settings-preset-logs")), "the preset after a reload")
    open_section(app, "files")
    check(switch_on(app, testid("settings-hidden-files")), "hidden files after a reload")

    # In Chinese the section names and the vault texts change with the language.
    click(app, testid("settings-close"))
    click(app, testid("language-zh"))
    open_settings(app)
    eq(text_of(app, testid("settings-nav-vault")), "密钥与备份", "vault section name in Chinese")
    open_section(app, "vault")
    eq(text_of(app, testid("settings-backup-export")), "导出加密备份", "export button in Chinese")
    screenshot(app, "vault-section-zh.png")


@test
def settings_generate_a_key_pair_into_ssh_and_copy_its_public_line(app):
    wait_for_app(app)
    open_settings(app)
    open_section(app, "vault")
    set_input(app, testid("settings-key-name"), "  id_e2e ")
    set_input(app, testid("settings-key-passphrase"), "e2e pass")
    click(app, testid("settings-key-generate"))
    wait_shown(app, testid("settings-key-public"), "the generated key")
    public_line = text_of(app, testid("settings-key-public"))
    private_path = os.path.join(app.env["HOME"], ".ssh", "id_e2e")
    eq(text_of(app, testid("settings-key-path")), private_path, "private key path shown")
    eq(oct(os.stat(private_path).st_mode & 0o777), oct(0o600), "private key mode")
    derived = subprocess.run(["ssh-keygen", "-y", "-P", "e2e pass", "-f", private_path], capture_output=True,
                             text=True, check=True).stdout.strip()
    eq(derived, public_line, "public line derived by ssh-keygen")
    eq(app.execute("return document.querySelector(arguments[0]).value", testid("settings-key-passphrase")), "",
       "the passphrase field is cleared")

    click(app, testid("settings-key-copy"))
    wait_until(lambda: text_if_shown(app, testid("settings-key-copy")) == "Copied", "the copy confirmation")
    eq(x_clipboard(app), public_line, "clipboard holds the public line")

    # The same name again is refused with the backend's text.
    click(app, testid("settings-key-generate"))
    wait_shown(app, testid("settings-key-error"), "the error")
    eq(text_of(app, testid("settings-key-error")), "Key file 'id_e2e' already exists in ~/.ssh", "error text")
    screenshot(app, "key-generated.png")


@test
def settings_encrypted_backup_restores_hosts_and_passwords_into_a_fresh_data_directory(app):
    wait_for_app(app)
    folder = app.call("create_folder", {"name": "Prod", "parentId": None})["ok"]
    sub = app.call("create_folder", {"name": "Web", "parentId": folder["id"]})["ok"]
    for label, password, folder_id in (("db-1", "db-secret", folder["id"]), ("web-1", "web-secret", sub["id"])):
        saved = app.call("save_host", {"payload": {
            "label": label, "group": "", "folderId": folder_id, "protocol": "ssh", "host": f"{label}.example",
            "port": 22, "username": "ops", "authType": "password", "password": password, "colorTag": "#38bdf8"}})
        check("ok" in saved, f"save_host: {saved}")
    backup = os.path.join(app.root, "tarnwick-vault-backup.json")

    open_settings(app)
    open_section(app, "vault")
    set_input(app, testid("settings-backup-passphrase"), "12345")
    check(app.execute("return document.querySelector(arguments[0]).disabled", testid("settings-backup-export")),
          "export enabled with five characters")
    set_input(app, testid("settings-backup-passphrase"), "master passphrase")
    click(app, testid("settings-backup-export"))
    request = answer_dialog(app, [backup], "save")
    eq(request["suggestedName"], "tarnwick-vault-backup.json", "suggested file name")
    eq(request["filters"], [{"name": "Tarnwick Encrypted Backup", "extensions": ["json"]}], "filters")
    wait_until(lambda: text_if_shown(app, testid("settings-backup-message")) == "Encrypted vault backup exported.",
               "the export message")
    eq(oct(os.stat(backup).st_mode & 0o777), oct(0o600), "backup file mode")
    with open(backup, "rb") as f:
        content = f.read()
    check(b"db-secret" not in content and b"web-secret" not in content, "a password is in the file in clear")
    eq(list(json.loads(content).keys()), ["format", "version", "iterations", "saltHex", "nonceHex", "ciphertextHex"],
       "envelope members")
    screenshot(app, "backup-exported.png")

    # A fresh data directory: the library is empty until the backup is restored.
    app.stop()
    kept = os.path.join(app.root, "backup-kept.json")
    shutil.move(backup, kept)
    shutil.rmtree(os.path.join(app.env["XDG_DATA_HOME"], "tarnwick"))
    app.start()
    wait_for_app(app)
    eq(app.call("list_hosts"), {"ok": []}, "hosts of the fresh data directory")
    open_settings(app)
    open_section(app, "vault")
    set_input(app, testid("settings-backup-passphrase"), "wrong passphrase")
    click(app, testid("settings-backup-import"))
    answer_dialog(app, [kept], "open")
    wait_until(lambda: shown(app, testid("settings-backup-message")), "the restore error")
    eq(text_of(app, testid("settings-backup-message")), "Wrong master passphrase or corrupted backup file",
       "wrong passphrase message")
    set_input(app, testid("settings-backup-passphrase"), "master passphrase")
    click(app, testid("settings-backup-import"))
    answer_dialog(app, [kept], "open")
    wait_until(lambda: text_if_shown(app, testid("settings-backup-message")) ==
               "Restored 2 folder(s), 2 host(s) (0 skipped).", "the restore message")
    screenshot(app, "backup-restored.png")

    hosts = {h["label"]: h for h in app.call("list_hosts")["ok"]}
    eq(sorted(hosts), ["db-1", "web-1"], "restored hosts")
    check(all(h["hasPassword"] for h in hosts.values()), "restored hosts have their passwords")
    folders = {f["id"]: f for f in app.call("list_folders")["ok"]}
    web = folders[hosts["web-1"]["folderId"]]
    eq((web["name"], folders[web["parentId"]]["name"]), ("Web", "Prod"), "restored folder tree")
    # The passwords themselves come back: a second backup of the restored library, opened here with
    # the passphrase, holds them.
    second = os.path.join(app.root, "second.json")
    click(app, testid("settings-backup-export"))
    answer_dialog(app, [second], "save")
    wait_until(lambda: os.path.exists(second), "the second backup")
    secrets = decrypt_backup(second, "master passphrase")
    eq(sorted((h["label"], h["password"]) for h in secrets["hosts"]),
       [("db-1", "db-secret"), ("web-1", "web-secret")], "passwords in the restored library")


def decrypt_backup(path, passphrase):
    """Opens a backup file independently of the app: the iterated SHA-256 key derivation in Python,
    AES-256-GCM through the system's libcrypto."""
    import hashlib
    with open(path) as f:
        envelope = json.load(f)
    salt = bytes.fromhex(envelope["saltHex"])
    h = hashlib.sha256(b"tarnwick-vault-backup-v1:" + salt + passphrase.encode()).digest()
    for i in range(envelope["iterations"]):
        h = hashlib.sha256(h + salt + i.to_bytes(4, "big")).digest()
    sealed = bytes.fromhex(envelope["ciphertextHex"])
    nonce = bytes.fromhex(envelope["nonceHex"])
    return json.loads(aes_gcm_open(h, nonce, sealed[:-16], sealed[-16:]))


def aes_gcm_open(key, nonce, ciphertext, tag):
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
    lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
    lib.EVP_aes_256_gcm.restype = ctypes.c_void_p
    ctx = ctypes.c_void_p(lib.EVP_CIPHER_CTX_new())
    out = ctypes.create_string_buffer(len(ciphertext) + 16)
    n = ctypes.c_int(0)
    check(lib.EVP_DecryptInit_ex(ctx, ctypes.c_void_p(lib.EVP_aes_256_gcm()), None, key, nonce) == 1, "init")
    check(lib.EVP_DecryptUpdate(ctx, out, ctypes.byref(n), ciphertext, len(ciphertext)) == 1, "update")
    check(lib.EVP_CIPHER_CTX_ctrl(ctx, 0x11, 16, tag) == 1, "tag")
    fin = ctypes.c_int(0)
    check(lib.EVP_DecryptFinal_ex(ctx, ctypes.byref(out, n.value), ctypes.byref(fin)) == 1, "the tag did not verify")
    lib.EVP_CIPHER_CTX_free(ctx)
    return out.raw[:n.value]
