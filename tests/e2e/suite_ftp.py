# A saved FTPS host (explicit TLS) in the real window, against the pyftpdlib test server on a
# loopback port: its files view lists the server, a file goes up and comes back unchanged, and a
# rename the server refuses shows the server's own reply under the step that failed. The
# server's certificate is signed by a CA made when the test starts; the app trusts that CA only
# after the test hands it over through a shell command that exists only under --automation.
#
# Run by e2e.py, which execs this file in its own namespace: its helpers and @test are in scope.

import hashlib


class FtpsServer:
    """tests/fixtures/ftp_server.py in explicit TLS mode, with a CA and a certificate for 127.0.0.1
    made here. Stopped by process id."""

    user = "tester"
    password = "Ftps-pw 7"

    def __init__(self, root):
        self.dir = os.path.join(root, "ftps-server")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=FTPS Test CA")
        with open(os.path.join(self.dir, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=ftps test server")
        self._openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        with open(os.path.join(self.dir, "ca.pem")) as f:
            self.ca_pem = f.read()
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "ftp_server.py")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", script, "--root", self.root, "--user", self.user, "--password", self.password,
             "--port-file", port_file, "--mode", "explicit", "--cert", os.path.join(self.dir, "server.pem"),
             "--key", os.path.join(self.dir, "server.key"), "--refuse-rnto-existing"],
            stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, "the FTPS server to listen")
            check(self.proc.poll() is None, "the FTPS server exited at start")
            with open(port_file) as f:
                self.port = int(f.read())
        except BaseException:
            self.close()
            raise

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.dir)

    def close(self):
        stop_pid(self.proc.pid)
        self.proc.wait()
        self.log.close()


def _ftp_shot(app, name):
    painted(app)
    return save_artefact(app, name, app.session.screenshot())


def _ftp_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@test
def a_saved_ftps_host_lists_uploads_and_downloads_in_its_files_view(app):
    wait_for_app(app)
    server = FtpsServer(app.root)
    try:
        os.makedirs(os.path.join(server.root, "docs"))
        with open(os.path.join(server.root, "docs", "notes.txt"), "w") as f:
            f.write("notes\n")
        with open(os.path.join(server.root, "readme.txt"), "w") as f:
            f.write("hello over FTPS\n")
        home = app.env["HOME"]
        os.makedirs(os.path.join(home, "outbox"))
        os.makedirs(os.path.join(home, "inbox"))
        payload = os.urandom(2 * 1024 * 1024 + 5)
        source = os.path.join(home, "outbox", "payload.bin")
        with open(source, "wb") as f:
            f.write(payload)

        saved = app.call("save_host", {"payload": {
            "label": "ftps-box", "group": "", "protocol": "ftps", "host": "127.0.0.1", "port": server.port,
            "username": server.user, "authType": "password", "password": server.password, "ftpsImplicit": False,
            "colorTag": "#22c55e"}})
        check("ok" in saved, f"save_host: {saved}")
        host_id = saved["ok"]["id"]

        # Until the test hands its CA over, the server's certificate is not trusted, even under
        # automation: only the compiled-in roots are.
        eq(app.call("connect_remote_files", {"hostId": host_id}),
           {"err": "Failed to upgrade FTPS TLS connection: TLS certificate check failed: "
                   "unable to get local issuer certificate"},
           "a connect before the test CA is trusted, with the certificate error as its cause")
        eq(app.call("plugin:automation|ftps_test_roots", {"caPem": server.ca_pem}), {"ok": None}, "the test CA seam")
        reload_page(app)

        # The host's menu in the sidebar opens its files.
        row = testid("sidebar-host", host_id=host_id)
        wait_shown(app, row, "the saved FTPS host in the sidebar")
        pointer_at(app, row)
        click(app, row + " " + testid("sidebar-host-actions"))
        click(app, testid("menu-item-open-ftp"))
        try:
            wait_shown(app, testid("file-manager"), "the connected file manager")
        finally:
            _ftp_shot(app, "ftp-00-opened.png")
        wait_until(lambda: text_of(app, file_pane("remote") + " " + testid("file-path")) == "/", "the remote home /")
        wait_until(lambda: sorted(file_names(app, "remote")) == ["docs", "readme.txt"],
                   f"the remote listing {file_names(app, 'remote')}")
        wait_until(lambda: {"inbox", "outbox"} <= set(file_names(app, "local")), "the local home listing")
        _ftp_shot(app, "ftp-01-listing.png")

        # Into a remote folder and back.
        double_click_on(app, file_entry("remote", "docs"))
        wait_until(lambda: file_names(app, "remote") == ["notes.txt"], "the docs folder's listing")
        click(app, file_pane("remote") + " " + testid("file-parent"))
        wait_until(lambda: "readme.txt" in file_names(app, "remote"), "the remote home again")

        # Up: the selected local file goes to the current remote folder.
        double_click_on(app, file_entry("local", "outbox"))
        wait_until(lambda: file_names(app, "local") == ["payload.bin"], "the outbox listing")
        click(app, file_entry("local", "payload.bin"))
        click(app, file_pane("local") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="upload", status="completed"), "the upload to finish")
        wait_until(lambda: "payload.bin" in file_names(app, "remote"), "the uploaded file in the remote listing")
        eq(_ftp_digest(os.path.join(server.root, "payload.bin")), _ftp_digest(source), "the uploaded file's bytes")
        check(not [n for n in os.listdir(server.root) if n.startswith(".")], "a staged upload was left on the server")

        # Down: the server's file lands in another local folder.
        click(app, file_pane("local") + " " + testid("file-parent"))
        wait_until(lambda: "inbox" in file_names(app, "local"), "the local home again")
        double_click_on(app, file_entry("local", "inbox"))
        wait_until(lambda: text_of(app, file_pane("local") + " " + testid("file-path")).endswith("/inbox"), "the inbox")
        click(app, file_entry("remote", "readme.txt"))
        click(app, file_pane("remote") + " " + testid("file-transfer-selected"))
        wait_shown(app, testid("transfer-row", direction="download", status="completed"), "the download to finish")
        wait_until(lambda: file_names(app, "local") == ["readme.txt"], "the downloaded file in the inbox listing")
        with open(os.path.join(home, "inbox", "readme.txt")) as f:
            eq(f.read(), "hello over FTPS\n", "the downloaded file's text")
        _ftp_shot(app, "ftp-02-after-transfers.png")

        # A rename the server refuses (this one answers RNTO onto an existing name with 553): the
        # remote pane's banner reads the step, then the server's reply.
        pointer_at(app, file_entry("remote", "readme.txt"), [])
        click(app, file_entry("remote", "readme.txt") + " " + testid("file-row-rename"))
        # The whole name selected, as a user would, so the typed name replaces the extension too.
        app.execute("arguments[0].focus(); arguments[0].select()",
                    {webdriver.Session.ELEMENT_KEY: app.session.find(testid("file-rename-input"))})
        app.session.type_keys("payload.bin\ue007")
        banner = file_pane("remote") + " " + testid("file-error")
        wait_shown(app, banner, "the refused rename's banner")
        eq(text_of(app, banner + " > span"), "FTP RENAME failed: FTP server replied: 553 Destination exists.",
           "the banner of a refused rename")
        check(os.path.exists(os.path.join(server.root, "readme.txt")), "the refused rename left the file")
        _ftp_shot(app, "ftp-03-refused-rename.png")
    finally:
        server.close()
