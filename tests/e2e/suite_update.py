"""End to end: the update flow in the real window against an HTTPS update server on a loopback
port, trusted through a CA made when the test starts (handed to the app through a seam that
exists only under --automation)."""
import hashlib
import ssl


class UpdateServer:
    """An HTTPS server on 127.0.0.1 that answers /latest.json with the current manifest and
    /pkg/tool.deb with the installer bytes. Every TLS connection ends with close_notify."""

    def __init__(self, root):
        self.dir = os.path.join(root, "update-server")
        os.makedirs(self.dir, mode=0o700)
        self.ca_pem = self._make_certificates()
        self.installer = b"installer-" * 5000
        self.manifest = {}
        self.requests = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
        self.context = context
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.dir)

    def _make_certificates(self):
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Update Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.dir, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
        with open(os.path.join(self.dir, "ca.pem")) as f:
            return f.read()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def _run(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ")[1].decode()
            self.requests.append(path)
            body = json.dumps(self.manifest).encode() if path == "/latest.json" else self.installer
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            conn.unwrap()  # close_notify: the client refuses a stream cut without it
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def set_manifest(self, version, mandatory=False):
        self.manifest = {
            "version": version,
            "pubDate": "2026-12-14",
            "mandatory": mandatory,
            "notes": "## 新功能\n- 更快的下载",
            "notesEn": "## What's new\n- Faster downloads\n\n* Verified installers\n<b>not markup</b>",
            "platforms": {platform_key(): {"url": self.url("/pkg/tool.deb"),
                                           "sha256": hashlib.sha256(self.installer).hexdigest()}},
        }

    def manifest_requests(self):
        return self.requests.count("/latest.json")

    def close(self):
        self.sock.close()


def platform_key():
    return "linux-aarch64" if os.uname().machine == "aarch64" else "linux-x86_64"


def shoot(app, name):
    painted(app)
    print(f"    screenshot {save_artefact(app, name + '.png', app.session.screenshot())}")


def reload_and_wait_for_check(app, server):
    """Reloads the page and returns once its background check (3 s after start) has been answered.
    The page's calls are recorded from the tap on: on a loaded machine the page can be ready only
    after its check went out, and that check's answer would never be seen, so the page is loaded
    again until the check comes after the tap."""
    for _ in range(5):
        before = server.manifest_requests()
        reload_page(app)
        app.tap()
        if server.manifest_requests() == before:
            break
    else:
        raise Failure("the page's update check went out before the page was ready, five loads in a row")
    wait_until(lambda: server.manifest_requests() > before, "the background update check")
    wait_until(lambda: recorded_calls(app, "check_for_update"), "the check's answer to reach the page")
    painted(app)


@lasts(35)
@test
def an_update_is_offered_skipped_and_a_mandatory_one_stays_offered(app):
    wait_for_app(app)
    os.makedirs(os.path.join(app.env["HOME"], "Downloads"), exist_ok=True)
    # Until a test names its server, checks under automation go to a closed loopback port only.
    eq(app.call("check_for_update"), {"err": "Failed to connect to 127.0.0.1: Connection refused"},
       "a check before the test server is named")
    server = UpdateServer(app.root)
    try:
        server.set_manifest("1.2.0")
        reply = app.call("plugin:automation|update_source", {"manifestUrl": server.url("/latest.json"),
                                                             "caPem": server.ca_pem})
        eq(reply, {"ok": None}, "pointing the app at the test server")

        # A background check after start finds the new version: the badge shows it.
        reload_and_wait_for_check(app, server)
        wait_shown(app, testid("update-badge"), "the update badge")
        eq(text_of(app, testid("update-badge")), "v1.2.0", "badge text")
        shoot(app, "01-badge")

        # The dialog shows the notes as text: headings and bullets, markup left as it is.
        click(app, testid("update-badge"))
        wait_shown(app, testid("update-dialog"))
        eq(text_of(app, testid("update-title")), "Update Available: v1.2.0", "dialog title")
        notes = app.execute("const n = document.querySelector(arguments[0]);"
                            "return {heading: n.querySelector('h4').textContent,"
                            " items: [...n.querySelectorAll('[data-note=item]')].map(e => e.textContent),"
                            " bold: n.querySelectorAll('b').length, text: n.textContent};", testid("update-notes"))
        eq(notes["heading"], "What's new", "notes heading")
        eq(notes["items"], ["•Faster downloads", "•Verified installers"], "notes bullets")
        eq(notes["bold"], 0, "markup elements in the notes")
        check("<b>not markup</b>" in notes["text"], "the markup is shown as text")
        check(shown(app, testid("update-skip")), "a skip button for an optional update")
        shoot(app, "02-dialog")

        # The installer is downloaded, verified and handed over (the seam records instead of opening).
        click(app, testid("update-now"))
        wait_shown(app, testid("update-downloaded"), "the downloaded installer's path")
        installer = os.path.join(app.env["HOME"], "Downloads", "tool.deb")
        check(text_of(app, testid("update-downloaded")).endswith(installer), "the path shown")
        with open(installer, "rb") as f:
            eq(f.read(), server.installer, "the installer's bytes")
        check(not os.path.exists(installer + ".part"), "the staged file was left behind")
        shoot(app, "03-downloaded")

        # Skipping the version hides the badge, and later checks keep quiet about it.
        click(app, testid("update-skip"))
        wait_until(lambda: not shown(app, testid("update-dialog")), "the dialog to close")
        check(not shown(app, testid("update-badge")), "the badge after skipping")
        reload_and_wait_for_check(app, server)
        check(not shown(app, testid("update-badge")), "the badge for a skipped version")
        shoot(app, "04-skipped-quiet")

        # The same version marked mandatory is offered anyway, without a way to skip it.
        server.set_manifest("1.2.0", mandatory=True)
        reload_and_wait_for_check(app, server)
        wait_shown(app, testid("update-badge"), "the badge for a mandatory update")
        click(app, testid("update-badge"))
        wait_shown(app, testid("update-dialog"))
        check(not shown(app, testid("update-skip")), "a skip button for a mandatory update")
        eq(text_of(app, testid("update-important")), "Important", "mandatory mark")
        shoot(app, "05-mandatory")

        # A manual check from the More menu opens the dialog; in Chinese its texts follow.
        click(app, testid("update-not-now"))
        wait_until(lambda: not shown(app, testid("update-dialog")), "the dialog to close")
        click(app, testid("language-zh"))
        click(app, testid("more-button"))
        click(app, testid("menu-item-check-updates"))
        wait_shown(app, testid("update-dialog"))
        wait_until(lambda: text_of(app, testid("update-title")) == "发现新版本 v1.2.0", "the Chinese title")
        check("新功能" in text_of(app, testid("update-notes")), "the Chinese notes")
        eq(text_of(app, testid("update-important")), "重要更新", "mandatory mark in Chinese")
        shoot(app, "06-manual-check-zh")
    finally:
        server.close()
