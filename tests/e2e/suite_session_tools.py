# The SSH session tools in the real window: a connected SSH pane shows server metrics in its
# header; the session tools dialog starts a local port forward that carries a connection to a local
# echo server, and stops it again; the tmux list opens a server's tmux session in a new tab.
# (Executed by e2e.py's runner, which provides its helpers and @test.)

import re
import secrets


class EchoServer:
    """A TCP echo server on 127.0.0.1 for the forward to reach through the SSH server."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def echo_through(port, payload):
    """Sends the payload to 127.0.0.1:port and reads as many bytes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        conn.sendall(payload)
        back = b""
        while len(back) < len(payload):
            chunk = conn.recv(65536)
            if not chunk:
                break
            back += chunk
        return back


def port_refuses(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


def shoot(app, name):
    painted(app)
    print(f"    screenshot {save_artefact(app, name, app.session.screenshot())}")


def open_ssh_pane(app, sshd):
    """Saves a host for the fixture server and opens it the way a launch link does; trusts its key."""
    saved = app.call("save_host", {"payload": {
        "label": "tools-fixture", "group": "", "protocol": "ssh", "host": "127.0.0.1", "port": sshd.port,
        "username": sshd.user, "authType": "key", "privateKeyPath": sshd.key, "colorTag": "#10b981"}})
    check("ok" in saved, f"save_host: {saved}")
    reload_page(app)
    env = dict(app.env)
    del env["DISPLAY"]
    second = subprocess.run([app.binary, f"tarnwick://open?profile={saved['ok']['id']}"], env=env,
                            capture_output=True, timeout=60)
    eq(second.returncode, 0, "second launch exit status")
    wait_shown(app, testid("launch-review-connect"), "the launch review")
    before = set(pane_ids(app))
    click(app, testid("launch-review-connect"))
    pane = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the SSH pane")[0]
    box = testid("pane-box", pane_id=pane)
    wait_shown(app, box + " " + testid("host-key-trust"), "the host-key question")
    click(app, box + " " + testid("host-key-trust"))
    wait_connected(app, pane)
    return pane


def open_tools(app, entry):
    click(app, testid("more-button"))
    wait_shown(app, testid("more-menu"))
    click(app, testid(f"menu-item-{entry}"))
    wait_shown(app, testid("session-tools"), "the session tools dialog")


def type_in(app, selector, text):
    app.session.send_keys(app.session.find(selector), text)


@lasts(30)
@test
def session_tools_forward_a_port_show_metrics_and_open_tmux_in_a_new_tab(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    echo = EchoServer()
    tmux_name = "e2e-" + secrets.token_hex(3)
    try:
        pane = open_ssh_pane(app, sshd)
        box = testid("pane-box", pane_id=pane)

        # The header strip shows memory and disk at once and a CPU figure after the next sample. A
        # sample that failed stops the sampling until a retry: the strip's tooltip says why.
        def strip_figures():
            status, note, values = app.execute(
                "const strip = document.querySelector(arguments[0]);"
                "const figure = (item) => strip?.querySelector(`[data-testid=\"pane-metric-${item}\"]`)?.textContent;"
                "return [strip?.dataset.status, strip?.querySelector('.kx-metric-note')?.title,"
                "        {cpu: figure('cpu'), memory: figure('memory'), disk: figure('disk')}]",
                box + " " + testid("pane-metrics"))
            if status in ("error", "unsupported"):
                raise Failure(f"the metrics strip failed: {note!r}")
            return values if all(v and re.search(r"\d+%$", v) for v in values.values()) else None
        figures = wait_until(strip_figures, "numbers in the metrics strip", 60)
        print(f"    strip: {figures}")
        shoot(app, "metrics-strip.png")

        # A forward from an automatic local port to the echo server, as seen from the SSH server.
        open_tools(app, "forward")
        wait_shown(app, testid("forward-start"), "the forward form")
        type_in(app, testid("forward-remote-port"), str(echo.port))
        click(app, testid("forward-start"))
        wait_shown(app, testid("forward-item"), "the started forward")
        listed = text_of(app, testid("forward-item"))
        match = re.search(r"127\.0\.0\.1:(\d+)\s*→\s*127\.0\.0\.1:(\d+)", listed)
        check(match is not None, f"the forward reads {listed!r}")
        local_port = int(match.group(1))
        eq(int(match.group(2)), echo.port, "destination port")
        payload = secrets.token_bytes(300_000)
        eq(echo_through(local_port, payload), payload, "bytes back through the forward")
        shoot(app, "forward-started.png")
        click(app, testid("forward-stop"))
        wait_until(lambda: not shown(app, testid("forward-item")), "the forward to leave the list")
        check(port_refuses(local_port), f"port {local_port} still accepts after stop")

        # The metrics view: started, it shows three cards with numbers.
        click(app, testid("session-tools-view-metrics"))
        click(app, testid("metrics-toggle"))
        wait_shown(app, testid("metric-card-memory"), "the metric cards")
        wait_until(lambda: re.search(r"\d+%", text_of(app, testid("metric-card-cpu"))), "a CPU figure in the card", 60)
        shoot(app, "metrics-view.png")
        click(app, testid("session-tools-close"))
        wait_until(lambda: not shown(app, testid("session-tools")), "the dialog to close")

        # A tmux session started in the pane opens in a new tab from the tmux list.
        run_in(app, pane, f"tmux new-session -d -s {tmux_name} 'echo tmux-$((6*7)); exec sh' && echo started-$((1+1))",
               "started-2")
        tabs_before = app.execute("return document.querySelectorAll('[data-testid=\"tab\"]').length")
        before = set(pane_ids(app))
        open_tools(app, "tmux")
        attach = f'[data-testid="tmux-attach"][aria-label="Open {tmux_name} in a new tab"]'
        wait_shown(app, attach, "the tmux session in the list")
        shoot(app, "tmux-list.png")
        click(app, attach)
        wait_until(lambda: not shown(app, testid("session-tools")), "the dialog to close after opening")
        eq(app.execute("return document.querySelectorAll('[data-testid=\"tab\"]').length"), tabs_before + 1,
           "tabs after opening the tmux session")
        tmux_pane = wait_until(lambda: [p for p in visible_pane_ids(app) if p not in before], "the tmux pane")[0]
        wait_connected(app, tmux_pane)
        wait_for_line(app, tmux_pane, "tmux-42")
        active_tab = app.execute("return document.querySelector('[data-testid=\"tab\"][aria-selected=\"true\"]')"
                                 "?.textContent || ''")
        check(tmux_name in active_tab, f"the active tab reads {active_tab!r}")
        shoot(app, "tmux-tab.png")
    finally:
        subprocess.run(["tmux", "kill-session", "-t", tmux_name], capture_output=True)
        echo.close()
        sshd.close()
