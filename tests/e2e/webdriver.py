"""A small W3C WebDriver client over the standard library, enough to drive WebKitWebDriver."""
import base64
import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class Session:
    def __init__(self, base, session_id, capabilities):
        self.base = base
        self.id = session_id
        self.capabilities = capabilities
        # Where screenshots come from instead of the driver, when set: a function returning PNG bytes.
        self.capture = None

    def _call(self, method, path, body=None, timeout=120):
        return request(self.base, method, f"/session/{self.id}{path}", body, timeout)

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def navigate(self, url, timeout=60):
        return self._call("POST", "/url", {"url": url}, timeout)

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def set_timeouts(self, script_ms=None, page_load_ms=None):
        body = {}
        if script_ms is not None:
            body["script"] = script_ms
        if page_load_ms is not None:
            body["pageLoad"] = page_load_ms
        return self._call("POST", "/timeouts", body)

    def execute(self, script, *args, timeout=120):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=300):
        """The script's last argument is the callback that ends it."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    # Elements. WebDriver names an element by a reference object; these pass the bare id around.
    ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, selector):
        """The first element matching a CSS selector; raises WebDriverError "no such element"."""
        return self._call("POST", "/element", {"using": "css selector", "value": selector})[self.ELEMENT_KEY]

    def find_all(self, selector):
        return [e[self.ELEMENT_KEY] for e in
                self._call("POST", "/elements", {"using": "css selector", "value": selector})]

    def click(self, element):
        return self._call("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        """Types text into an element as key events; U+E007 is Enter, U+E006 Return."""
        return self._call("POST", f"/element/{element}/value", {"text": text})

    def perform_actions(self, actions):
        """Runs one W3C actions sequence, then releases every key and button it left pressed."""
        try:
            return self._call("POST", "/actions", {"actions": actions})
        finally:
            self._call("DELETE", "/actions")

    def type_keys(self, text):
        """Types ASCII text (and the WebDriver special keys) into whatever has focus, as key actions.

        Shift is pressed and released explicitly around every character that needs it on a US
        layout. The driver's own element typing lets characters arrive without Shift or Control
        once any actions sequence has run in the session ("$" as "4"), so typing goes this way."""
        keys = []
        for ch in text:
            if ch in SHIFTED_CHARACTERS:
                keys += [key_down(SHIFT), key_down(ch), key_up(ch), key_up(SHIFT)]
            else:
                keys += [key_down(ch), key_up(ch)]
        return self.perform_actions([{"type": "key", "id": "keyboard", "actions": keys}])

    def press(self, key, *modifiers):
        """One key pressed with modifiers held, for example `press(ARROW_LEFT, ALT, SHIFT)`."""
        keys = [key_down(m) for m in modifiers] + [key_down(key), key_up(key)] + [key_up(m) for m in reversed(modifiers)]
        return self.perform_actions([{"type": "key", "id": "keyboard", "actions": keys}])

    def css(self, element, prop):
        return self._call("GET", f"/element/{element}/css/{prop}")

    def property(self, element, name):
        return self._call("GET", f"/element/{element}/property/{name}")

    def screenshot(self):
        """A PNG of the viewport, as bytes."""
        if self.capture is not None:
            return self.capture()
        return base64.b64decode(self._call("GET", "/screenshot"))

    def delete(self):
        try:
            request(self.base, "DELETE", f"/session/{self.id}", None, 30)
        except (WebDriverError, OSError):
            pass


# WebDriver's codes of the modifier and navigation keys.
SHIFT = "\ue008"
CONTROL = "\ue009"
ALT = "\ue00a"
ESCAPE = "\ue00c"
ARROW_LEFT = "\ue012"
ARROW_UP = "\ue013"
ARROW_RIGHT = "\ue014"
ARROW_DOWN = "\ue015"

# Characters typed with Shift on a US keyboard, the layout Xvfb starts with.
SHIFTED_CHARACTERS = frozenset('~!@#$%^&*()_+{}|:"<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ')


def key_down(value):
    return {"type": "keyDown", "value": value}


def key_up(value):
    return {"type": "keyUp", "value": value}


def request(base, method, path, body=None, timeout=120):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        try:
            value = json.loads(e.read()).get("value", {})
        except ValueError:
            value = {}
        raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
    return payload.get("value")


def new_session(base, binary, args, timeout=120):
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
    }}}
    value = request(base, "POST", "/session", caps, timeout)
    return Session(base, value["sessionId"], value.get("capabilities", {}))
