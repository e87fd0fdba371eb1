"""End to end: the app `make run` starts has none of the hooks through which the end-to-end suite
names its own update server and CAs, even under --automation; only tarnwick-e2e has them."""

TRUST_HOOKS = [
    ("plugin:automation|update_source", {"manifestUrl": "https://127.0.0.1:1/latest.json", "caPem": "x"}),
    ("plugin:automation|ftps_test_roots", {"caPem": "x"}),
]


@test_of_the_app
def the_app_refuses_the_hooks_that_change_what_it_trusts(app):
    wait_for_app(app)
    test_binary, app_binary = app.binaries
    eq(app.binary, app_binary, "the binary under test")
    # Automation itself works, so the refusals below are the hooks' own.
    eq(app.call("plugin:automation|echo", {"value": 7}), {"ok": 7}, "an automation command")
    for cmd, args in TRUST_HOOKS:
        name = cmd.removeprefix("plugin:")
        eq(app.call(cmd, args), {"err": f"The shell command `{name}` is not allowed"}, cmd)
    # Under automation the update check still goes nowhere but a closed loopback port.
    eq(app.call("check_for_update"), {"err": "Failed to connect to 127.0.0.1: Connection refused"},
       "an update check under automation")
    # Not merely refused: the hooks are not in the file at all, while the test executable, built
    # from the same objects, has them.
    with open(app_binary, "rb") as f:
        shipped = f.read()
    with open(test_binary, "rb") as f:
        tested = f.read()
    for cmd, _ in TRUST_HOOKS:
        name = cmd.removeprefix("plugin:").encode()
        check(name in tested, f"{name!r} is in the test executable")
        check(name not in shipped, f"{name!r} is in the app")
