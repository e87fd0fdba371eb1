"""Bad input at the real window's boundaries: the single-instance socket and the command bridge."""


# How long the instance socket's server waits for a client's whole launch before it ends the client.
_SERVE_LIMIT = 10.0


@test
def a_silent_client_on_the_instance_socket_does_not_hold_up_a_second_launch(app):
    app.tap()
    socket_path = os.path.join(app.env["XDG_RUNTIME_DIR"], "tarnwick.sock")
    wait_until(lambda: os.path.exists(socket_path), "the instance socket")
    env = dict(app.env)
    del env["DISPLAY"]

    def second_launch(link):
        started = time.monotonic()
        second = subprocess.run([app.binary, link], env=env, capture_output=True, timeout=60)
        eq(second.returncode, 0, f"second launch exit status ({second.stderr.decode(errors='replace')})")
        return time.monotonic() - started

    # For comparison, in the same run: a launch with nobody else on the socket.
    plain_link = f"tarnwick://open?profile={uuid.uuid4()}"
    plain = second_launch(plain_link)
    wait_until(lambda: len(app.call("plugin:automation|handovers")["ok"]) == 1, "the first hand-over")
    # Two clients of the same user that connect and never finish: one silent, one that stops
    # half-way through a launch.
    connected = time.monotonic()
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(socket_path)
    trickling = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    trickling.connect(socket_path)
    trickling.sendall(b'{"args":["')
    # What the server first does with each stalled client (an answer, or the end of it as b''), and
    # when. The server ends a client that has not sent its whole launch within _SERVE_LIMIT of
    # connecting; on a loaded machine the launch below took longer than that to start (11 s), and
    # its clients were ended by then. A client ended before the launch was through, and sooner
    # than that limit after it connected, was cut off to make way for the launch.
    first_answers = {}

    def watch(name, client):
        data = client.recv(1)
        first_answers[name] = (time.monotonic(), data)
    watchers = [threading.Thread(target=watch, args=item, daemon=True)
                for item in (("silent", silent), ("trickling", trickling))]
    for watcher in watchers:
        watcher.start()
    try:
        link = f"tarnwick://open?profile={uuid.uuid4()}"
        stalled = second_launch(link)
        launched = time.monotonic()
        print(f"    a second launch handed over in {stalled:.3f} s with two stalled clients connected "
              f"({plain:.3f} s with none)")
        # The launch went through while both stalled clients were still being served: neither was
        # answered or cut off before it had been handed over.
        early = {name: data for name, (when, data) in dict(first_answers).items()
                 if when < launched and when - connected < _SERVE_LIMIT}
        check(not early, f"a stalled client was answered or closed before the launch: {early}")
        handovers = wait_until(lambda: len(app.call("plugin:automation|handovers")["ok"]) == 2 and
                               app.call("plugin:automation|handovers")["ok"], "the hand-over")
        eq([h["args"] for h in handovers], [[app.binary, plain_link], [app.binary, link]], "hand-overs received")
    finally:
        for client in (silent, trickling):
            try:
                client.shutdown(socket.SHUT_RDWR)  # ends a watcher's wait
            except OSError:
                pass  # the server has ended it already
            client.close()
        for watcher in watchers:
            watcher.join()
    eq(len([p for p in children_of(app.driver.pid) if p in app.app_pids]), 1, "running instances")


@test
def a_path_with_a_nul_from_the_page_is_refused_and_nothing_is_deleted(app):
    wait_for_app(app)
    work = tempfile.mkdtemp(dir=app.env["TMPDIR"])
    victim = os.path.join(work, "victim")
    os.makedirs(os.path.join(victim, "sub"))
    with open(os.path.join(victim, "sub", "file.txt"), "w") as f:
        f.write("kept")
    # Sent by the page exactly as a hostile script in it would: a NUL escape in the JSON text.
    reply = app.call("local_delete", {"path": victim + "\u0000/../other", "isDir": True})
    check("err" in reply, f"the delete was not refused: {reply}")
    check(reply["err"].startswith("Path contains a NUL byte: \""), f"message: {reply['err']!r}")
    check(os.path.exists(os.path.join(victim, "sub", "file.txt")), "the victim directory was deleted")
    eq(app.call("is_local_dir", {"path": victim + "\u0000/nonexistent"}), {"ok": False}, "is_local_dir")
    eq(app.call("local_mkdir", {"path": os.path.join(work, "made\u0000ignored")})["err"][:26],
       "Path contains a NUL byte: ", "local_mkdir")
    eq(os.listdir(work), ["victim"], "entries after the refused calls")
    # A ten-megabyte folder name comes back as a short message, and no folder is made.
    reply = app.call("create_folder", {"name": "f" * (10 << 20)})
    eq(reply, {"err": "Folder name is longer than 512 bytes"}, "create_folder")
    eq(app.call("list_folders"), {"ok": []}, "folders")
    painted(app)
    save_artefact(app, "window-after-refused-calls.png", app.session.screenshot())
