"""A headless Chromium driven over the DevTools protocol, for the tests of the HTML report.

The browser runs with --remote-debugging-pipe: it reads commands on its descriptor 3 and writes replies and events
on its descriptor 4, each message one JSON object ended by a NUL byte, so the standard library is all it takes.
One browser serves a whole test session; each test opens its own tab (`Browser.page()`), which records every event
of its session (console messages, exceptions, network requests) for the test to inspect.

The browser can reach no server: its proxy is a closed local port and no host name resolves, so a request the page
should not make fails instead of leaving the machine, and still shows among the tab's network events.
"""

from __future__ import annotations

import base64
import json
import os
import select
import shutil
import signal
import time

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# The browser runs without the sanitizer runtime that a sanitized test run preloads into every child process.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
         "--disable-extensions", "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND", "--remote-debugging-pipe"]

# The events that say something went wrong in a page.
CONSOLE_PROBLEMS = ("error", "warning", "assert")
LOG_PROBLEMS = ("error", "warning")


class BrowserError(Exception):
    """The browser answered a command with an error, went away, or did not answer in time."""


class Browser:
    """One Chromium process and the pipe to it."""

    def __init__(self, profile: str, log: str, timeout: float = 60.0) -> None:
        self.timeout = timeout
        commands_r, commands_w = os.pipe()
        replies_r, replies_w = os.pipe()
        with open(log, "wb") as stderr:
            # posix_spawn moves the pipe ends to the descriptors 3 and 4 the browser expects, with no Python code
            # running in the child; the browser gets a process group of its own for its helper processes.
            actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_DUP2, stderr.fileno(), 1), (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2),
                       (os.POSIX_SPAWN_DUP2, commands_r, 3), (os.POSIX_SPAWN_DUP2, replies_w, 4)]
            self.pid = os.posix_spawn(CHROMIUM, [CHROMIUM, *FLAGS, f"--user-data-dir={profile}", "about:blank"],
                                      BROWSER_ENV, file_actions=actions, setpgroup=0)
        os.close(commands_r)
        os.close(replies_w)
        self._out, self._in = commands_w, replies_r
        self._buffer = bytearray()
        self._next_id = 0
        # Every event received, in order: (session id or None, method, params).
        self.events: list[tuple[str | None, str, dict]] = []

    # The pipe

    def _send(self, message: dict) -> None:
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._out, data):]

    def _receive(self, deadline: float) -> dict:
        while True:
            end = self._buffer.find(b"\0")
            if end >= 0:
                message = json.loads(self._buffer[:end])
                del self._buffer[:end + 1]
                return message
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("the browser did not answer in time")
            ready, _, _ = select.select([self._in], [], [], left)
            if ready:
                chunk = os.read(self._in, 1 << 20)
                if not chunk:
                    raise BrowserError("the browser closed its pipe")
                self._buffer += chunk

    def _pump(self, message: dict) -> None:
        if "method" in message:
            self.events.append((message.get("sessionId"), message["method"], message.get("params", {})))

    def call(self, method: str, params: dict | None = None, session: str | None = None,
             timeout: float | None = None) -> dict:
        """Sends a command and waits for its reply, keeping the events that arrive meanwhile."""
        self._next_id += 1
        message: dict = {"id": self._next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self._send(message)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            self._pump(reply)

    def wait_for(self, method: str, session: str | None, since: int, timeout: float | None = None) -> dict:
        """The params of the first event `method` of `session` from the index `since` of `events` on, waiting for
        it when it has not come yet."""
        deadline = time.monotonic() + (timeout or self.timeout)
        i = since
        while True:
            for i in range(i, len(self.events)):
                s, m, params = self.events[i]
                if s == session and m == method:
                    return params
            i = len(self.events)
            self._pump(self._receive(deadline))

    def page(self, width: int = 1100, height: int = 800) -> Page:
        return Page(self, width, height)

    def close(self) -> None:
        try:
            self.call("Browser.close", timeout=10)
        except (BrowserError, OSError):
            pass
        deadline = time.monotonic() + 10
        while os.waitpid(self.pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                # The browser and its helpers, by the process group it was started in.
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                break
            time.sleep(0.05)
        os.close(self._out)
        os.close(self._in)


class Page:
    """A tab of the browser, with the Page, Runtime, Log and Network events of its session recorded."""

    def __init__(self, browser: Browser, width: int, height: int) -> None:
        self.browser = browser
        self.target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call("Target.attachToTarget", {"targetId": self.target, "flatten": True})["sessionId"]
        self.start = len(browser.events)
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable")
        self.resize(width, height)

    def call(self, method: str, **params: object) -> dict:
        return self.browser.call(method, params, self.session)

    def resize(self, width: int, height: int, mobile: bool = False) -> None:
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=mobile)

    def theme(self, scheme: str) -> None:
        """Emulates the reader's colour preference, "light" or "dark"."""
        self.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])

    def before_load(self, source: str) -> None:
        """Runs `source` in every document of the tab before the document's own scripts."""
        self.call("Page.addScriptToEvaluateOnNewDocument", source=source)

    def open(self, url: str) -> None:
        """Navigates to `url` and waits for its load event."""
        since = len(self.browser.events)
        reply = self.call("Page.navigate", url=url)
        if reply.get("errorText"):
            raise BrowserError(f"cannot open {url}: {reply['errorText']}")
        self.browser.wait_for("Page.loadEventFired", self.session, since)

    def evaluate(self, expression: str) -> object:
        """The value of a JavaScript expression in the page (a promise is awaited); an exception fails."""
        reply = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in reply:
            details = reply["exceptionDetails"]
            raise BrowserError(f"{expression!r} threw: {details.get('exception', {}).get('description', details)}")
        return reply["result"].get("value")

    def type_text(self, selector: str, text: str) -> None:
        """Focuses the element and types `text` into it as the keyboard would (input events included)."""
        self.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
        self.call("Input.insertText", text=text)

    def click(self, selector: str) -> None:
        """A real mouse click in the middle of the element, scrolled into view first."""
        box = self.evaluate(f"""(() => {{ const e = document.querySelector({json.dumps(selector)});
            e.scrollIntoView({{block: "center"}}); const r = e.getBoundingClientRect();
            return [r.x + r.width / 2, r.y + r.height / 2]; }})()""")
        assert isinstance(box, list)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def screenshot(self, path: str, full_page: bool = False) -> bytes:
        """Saves a PNG of the page as drawn and returns its bytes."""
        reply = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=full_page)
        png = base64.b64decode(reply["data"])
        with open(path, "wb") as f:
            f.write(png)
        return png

    def events(self, *methods: str) -> list[tuple[str, dict]]:
        """The events of this tab so far (after draining what the browser has sent), of the given methods."""
        self.evaluate("0")
        return [(m, p) for s, m, p in self.browser.events[self.start:] if s == self.session and m in methods]

    def problems(self) -> list[str]:
        """Console errors and warnings, uncaught exceptions, log entries at warning or error, and dialogs."""
        out = []
        for method, p in self.events("Runtime.exceptionThrown", "Runtime.consoleAPICalled", "Log.entryAdded",
                                     "Page.javascriptDialogOpening"):
            if method == "Runtime.exceptionThrown":
                out.append(f"exception: {p['exceptionDetails'].get('text')} "
                           f"{p['exceptionDetails'].get('exception', {}).get('description', '')}")
            elif method == "Runtime.consoleAPICalled" and p["type"] in CONSOLE_PROBLEMS:
                out.append(f"console.{p['type']}: {[a.get('value', a.get('description')) for a in p['args']]}")
            elif method == "Log.entryAdded" and p["entry"]["level"] in LOG_PROBLEMS:
                out.append(f"log {p['entry']['level']} ({p['entry']['source']}): {p['entry']['text']}")
            elif method == "Page.javascriptDialogOpening":
                out.append(f"dialog {p['type']}: {p['message']}")
        return out

    def requests(self) -> list[str]:
        """The URL of every request the tab made, the documents it opened included."""
        return [p["request"]["url"] for _, p in self.events("Network.requestWillBeSent")]

    def close(self) -> None:
        self.browser.call("Target.closeTarget", {"targetId": self.target})
