"""End to end: the app `make run` starts has none of the shell commands the end-to-end suite uses,
even under --automation: neither those that drive the window (echo and streams through the bridge,
file dialog answers, drops, ...) nor the hooks through which the suite names its own update server
and CAs; only tarnwick-e2e has them."""

TEST_COMMANDS = [
    ("plugin:automation|echo", {"value": 7}),
    ("plugin:automation|stream", {"count": 1}),
    ("plugin:automation|echo_bytes", {"payloads": []}),
    ("plugin:automation|handovers", {}),
    ("plugin:automation|file_dialogs", {}),
    ("plugin:automation|answer_file_dialog", {"paths": None}),
    ("plugin:automation|drop_files", {"paths": []}),
    ("plugin:automation|gtk_theme", {}),
    ("plugin:automation|page_trims", {}),
    ("plugin:automation|update_source", {"manifestUrl": "https://127.0.0.1:1/latest.json", "caPem": "x"}),
    ("plugin:automation|ftps_test_roots", {"caPem": "x"}),
]


@test_of_the_app
def the_app_has_none_of_the_shell_commands_of_the_end_to_end_suite(app):
    wait_for_app(app)
    test_binary, app_binary = app.binaries
    eq(app.binary, app_binary, "the binary under test")
    # The page reaches the backend, so the refusals below are the commands' own.
    eq(app.call("get_startup_status"), {"ok": {"status": "ready"}}, "a command of the app")
    for cmd, args in TEST_COMMANDS:
        name = cmd.removeprefix("plugin:")
        eq(app.call(cmd, args), {"err": f"The shell command `{name}` is not allowed"}, cmd)
    # Under automation the update check still goes nowhere but a closed loopback port.
    eq(app.call("check_for_update"), {"err": "Failed to connect to 127.0.0.1: Connection refused"},
       "an update check under automation")
    # Not merely refused: the commands are not in the file at all, while the test executable, built
    # from the same objects, has them.
    with open(app_binary, "rb") as f:
        shipped = f.read()
    with open(test_binary, "rb") as f:
        tested = f.read()
    for cmd, _ in TEST_COMMANDS:
        name = cmd.removeprefix("plugin:").encode()
        check(name in tested, f"{name!r} is in the test executable")
        check(name not in shipped, f"{name!r} is in the app")
