# The assistant and the Linux command tips in the real window: a question goes to a fake chat
# endpoint on a loopback port (plain HTTP, which the backend allows for the loopback only), the
# answer's code block runs in a local pane only after the confirmation that names the command and
# the pane; and a command pack imported from a file inserts its quoted command line into an SSH
# pane. (Executed by e2e.py's runner, which provides its helpers and @test.)

FAKE_ENDPOINT = r'''
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG = sys.argv[1]
ANSWER = ("Run this to check the shell:\n```bash\necho assistant-ran-$((40+2))\n```\n"
          "It prints a marker line.")

class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "authorization": self.headers.get("Authorization"),
                                "body": json.loads(body)}) + "\n")
        reply = json.dumps({"model": "fake", "choices": [{"message": {"role": "assistant", "content": ANSWER}}]})
        data = reply.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
'''


class FakeChatEndpoint:
    """A chat-completions endpoint on 127.0.0.1 in a child process; every request is logged as one
    JSON line. Stopped by process id."""

    def __init__(self, root):
        self.dir = os.path.join(root, "fake-chat")
        os.makedirs(self.dir, mode=0o700)
        self.log = os.path.join(self.dir, "requests.jsonl")
        script = os.path.join(self.dir, "server.py")
        with open(script, "w") as f:
            f.write(FAKE_ENDPOINT)
        self.process = subprocess.Popen(["/usr/bin/python3", script, self.log], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().decode().strip())

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        stop_pid(self.process.pid)
        self.process.wait()
        self.process.stdout.close()


def shoot(app, name):
    painted(app)
    print(f"    screenshot {save_artefact(app, name + '.png', app.session.screenshot())}")


def type_text(app, selector, text):
    """Focuses a field and types as a user does (key actions, Shift where a character needs it)."""
    app.execute("document.querySelector(arguments[0]).focus()", selector)
    app.session.type_keys(text)


def type_field(app, selector, text):
    """Types into an empty text field and checks that all of it arrived there."""
    type_text(app, selector, text)
    value = app.execute("return document.querySelector(arguments[0]).value", selector)
    eq(value, text, f"the value of {selector}")


@test
def the_assistant_answers_and_runs_a_block_only_after_confirmation(app):
    wait_for_app(app)
    endpoint = FakeChatEndpoint(app.root)
    try:
        pane = open_local_tab_from_more_menu(app)
        wait_connected(app, pane)
        run_in(app, pane, "echo context-$((6*7))", "context-42")

        # The title-bar button names the Linux shortcut; the shortcut itself opens the panel.
        title = app.execute("return document.querySelector(arguments[0]).title", testid("assistant-toggle"))
        eq(title, "AI Ops Assistant (Ctrl+Shift+J)", "assistant button tooltip")
        app.session.press("j", webdriver.CONTROL, webdriver.SHIFT)
        wait_shown(app, testid("assistant-panel"), "the assistant panel")

        # A fresh profile needs a key for the default provider: the settings are open.
        wait_shown(app, testid("assistant-settings"))
        # Chosen from the keyboard: the only provider whose name starts with C. (Clicking an option
        # opens the native popup menu, whose late close may hand focus elsewhere.)
        type_text(app, testid("assistant-provider"), "C")
        wait_until(lambda: app.execute("return document.querySelector(arguments[0]).value",
                                       testid("assistant-provider")) == "custom", "the custom provider")
        wait_shown(app, testid("assistant-model-input"))
        type_field(app, testid("assistant-base-url"), f"http://127.0.0.1:{endpoint.port}/v1")
        type_field(app, testid("assistant-model-input"), "fake-model")
        type_field(app, testid("assistant-key-input"), "e2e-secret-key")
        click(app, testid("assistant-key-save"))
        wait_shown(app, testid("assistant-key-stored"), "the stored-key note")
        stored = app.execute("return localStorage.getItem('ruvex_ai_config_v1')")
        check("e2e-secret-key" not in stored, f"the settings record holds the key: {stored}")

        # A loopback endpoint takes the pane's recent output by default, and the footer says so.
        note = text_of(app, testid("assistant-context-note"))
        check(re.fullmatch(r"\d+ lines? from Local Shell will be sent\.", note) is not None, f"footer: {note!r}")
        type_text(app, testid("assistant-input"), "Is the shell alive?")
        click(app, testid("assistant-send"))
        wait_shown(app, testid("assistant-code"), "the answer's code block")
        eq(text_of(app, testid("assistant-code-text")), "echo assistant-ran-$((40+2))", "code block")
        shoot(app, "01-answer")

        requests = endpoint.requests()
        eq(len(requests), 1, "requests at the endpoint")
        eq(requests[0]["path"], "/v1/chat/completions", "request path")
        eq(requests[0]["authorization"], "Bearer e2e-secret-key", "the stored key was used")
        body = requests[0]["body"]
        eq((body["model"], body["stream"], body["temperature"]), ("fake-model", False, 0.2), "request fields")
        question = body["messages"][-1]["content"]
        check(question.startswith("Is the shell alive?\n\n[Active terminal recent output (Local Shell)]\n```\n"),
              f"question: {question!r}")
        check("context-42" in question, "the pane's output went with the question")

        # Run asks first, naming the exact command and the pane; nothing runs before the answer.
        click(app, testid("assistant-run"))
        wait_shown(app, testid("assistant-review"), "the run confirmation")
        eq(text_of(app, testid("assistant-review-command")), "echo assistant-ran-$((40+2))", "command shown")
        check("Local Shell" in text_of(app, testid("assistant-review-target")), "the target pane is named")
        shoot(app, "02-confirm-run")
        check("assistant-ran-42" not in [l.strip() for l in pane_text(app, pane)["lines"]], "ran before confirmation")
        click(app, testid("assistant-review-confirm"))
        wait_for_line(app, pane, "assistant-ran-42")
        shoot(app, "03-ran-in-pane")
    finally:
        endpoint.close()


PACK = {
    "version": 1,
    "name": "E2E team",
    "commands": [{
        "name": "Say words",
        "description": "Echo the words given, exactly",
        "command": "echo",
        "args": ["pack-says:", "{{words}}"],
        "parameters": [{"name": "words", "label": "Words"}],
    }],
}


@test
def a_command_pack_from_a_file_inserts_its_quoted_line_into_an_ssh_pane(app):
    wait_for_app(app)
    sshd = Sshd(app.root)
    try:
        host_id = sshd.save_as_host(app, "pack-target")
        pane = open_host_by_launch_link(app, host_id)
        box = testid("pane-box", pane_id=pane)
        wait_shown(app, box + " " + testid("host-key-trust"), "the host-key question")
        click(app, box + " " + testid("host-key-trust"))
        wait_connected(app, pane)

        pack_file = os.path.join(app.root, "team-pack.json")
        with open(pack_file, "w") as f:
            json.dump(PACK, f)

        click(app, testid("more-button"))
        wait_shown(app, testid("more-menu"))
        click(app, testid("menu-item-command-tips"))
        wait_shown(app, testid("command-tips"), "the Linux commands dialog")
        click(app, testid("command-packs-view"))
        # The page's file chooser, answered the way WebDriver answers a file input.
        app.session.send_keys(app.session.find(testid("command-packs-file")), pack_file)
        wait_shown(app, testid("command-packs-preview"), "the import preview")
        check("echo pack-says: {{words}}" in text_of(app, testid("command-packs-preview")), "display line in preview")
        shoot(app, "10-pack-preview")
        click(app, testid("command-packs-save"))
        wait_shown(app, testid("command-pack-prepare"), "the saved pack")
        click(app, testid("command-pack-prepare"))
        type_field(app, testid("command-pack-param-words"), "it's $HOME; `id`")
        eq(text_of(app, testid("command-pack-line")), "echo pack-says: 'it'\\''s $HOME; `id`'", "command line")
        shoot(app, "11-pack-prepared")
        click(app, testid("command-pack-insert"))
        wait_until(lambda: not shown(app, testid("command-tips")), "the dialog to close after inserting")

        # Inserted without Enter: the user runs it from the pane; the shell sees one quoted word.
        type_into(app, pane, ENTER)
        wait_for_line(app, pane, "pack-says: it's $HOME; `id`")
        shoot(app, "12-pack-ran")
    finally:
        sshd.close()
