"""The update section of the start page, clicked through in a real WebKit
view against the real backend, with a scripted stand-in for the desktop
shell's bridge: what the page sends to the shell, and what it shows for each
answer, failures included.

Needs an X display, python3-gi and WebKit2 4.1's introspection data:
    scripts/with-display backend/.venv/bin/python -m unittest discover -s backend/tests
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

BACKEND_DIR = Path(__file__).resolve().parent.parent

try:
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2
except (ImportError, ValueError) as error:
    MISSING = f"python3-gi with WebKit2 4.1 is not installed ({error})"
else:
    MISSING = None if Gtk.init_check(sys.argv)[0] else "no X display (run under scripts/with-display)"

CURRENT = "20260425-1956"
LATEST = "20260501-0800"
URL = "https://updates.example/api/packages/zorvik/generic/brimvale-desktop/latest/brimvale-desktop"
SHA = "ab" * 32
PATH = "/tmp/brimvale-update/brimvale-desktop.new"
DOWNLOAD_HINT = "Das Fenster reagiert während des Downloads nicht. Bitte warten, bis der Download abgeschlossen ist."
MARKUP = "<img src=x onerror=\"document.title='injected'\"><b>fett</b>"


def check_result(**changes):
    result = {"available": True, "current": CURRENT, "latest": LATEST, "notes": "Neue Kontoübersicht.",
              "download_url": URL, "sha256": SHA, "message": None}
    result.update(changes)
    return result


def resolve(value):
    return {"resolve": value}


def reject(value):
    return {"reject": value}


NEVER = {}  # apply_update on success: the call never settles

CHECK, DOWNLOAD, APPLY = "update-suchen", "update-laden", "update-installieren"

# Each row: the shell's answers per command, in call order (None: no shell,
# as in a plain browser), the buttons clicked, and what the section shows
# afterwards. "status" is matched as a part of the line, the rest exactly.
CASES = [
    ("im Browser", None, [],
     {"current": "–", "tone": "status warning", "status": "nur in der Brimvale-Desktop-App", "buttons": []}),
    ("auf dem neuesten Stand", {"check_for_update": [resolve(check_result(available=False, latest=CURRENT))]}, [CHECK],
     {"current": CURRENT, "latest": CURRENT, "tone": "status ok", "status": "auf dem neuesten Stand",
      "notes": None, "error": None, "buttons": [CHECK]}),
    ("Suche scheitert",
     {"check_for_update": [reject("Update-Server nicht eingerichtet: BV_UPDATE_URL ist nicht gesetzt")]}, [CHECK],
     {"latest": "unbekannt", "tone": "status problem",
      "error": "Update-Server nicht eingerichtet: BV_UPDATE_URL ist nicht gesetzt", "buttons": [CHECK]}),
    ("Ablehnung, die kein Text ist", {"check_for_update": [reject({"code": 7})]}, [CHECK],
     {"error": '{"code":7}', "buttons": [CHECK]}),
    ("neuer Build ohne Angaben",
     {"check_for_update": [resolve(check_result(latest=None, notes=None, download_url=None, sha256=None))]}, [CHECK],
     {"latest": "unbekannt", "tone": "status warning", "notes": "Zu diesem Build gibt es keine Versionshinweise.",
      "message": None, "buttons": [CHECK]}),
    ("Download scheitert",
     {"check_for_update": [resolve(check_result())], "download_update": [reject("HTTP-Fehler: " + MARKUP)]},
     [CHECK, DOWNLOAD],
     {"latest": LATEST, "tone": "status problem", "error": "HTTP-Fehler: " + MARKUP, "markup": False,
      "hint": DOWNLOAD_HINT, "buttons": [CHECK, DOWNLOAD]}),
    ("Installation scheitert",
     {"check_for_update": [resolve(check_result())], "download_update": [resolve(PATH)],
      "apply_update": [reject("Rename: Invalid cross-device link (os error 18)")]},
     [CHECK, DOWNLOAD, APPLY],
     {"tone": "status problem", "error": "Rename: Invalid cross-device link (os error 18)",
      "buttons": [CHECK, DOWNLOAD]}),
    ("ganzer Weg bis zum Neustart",
     {"check_for_update": [resolve(check_result(notes=MARKUP + "\nzweite Zeile", message="Wartung am Sonntag"))],
      "download_update": [resolve(PATH)], "apply_update": [NEVER]},
     [CHECK, DOWNLOAD, APPLY],
     {"notes": MARKUP + "\nzweite Zeile", "message": "Wartung am Sonntag", "markup": False, "error": None,
      "status": "startet gleich neu", "busy": "true",
      "buttons": [CHECK + " (gesperrt)", APPLY + " (gesperrt)"],
      "calls": [["check_for_update", None],
                ["download_update", {"downloadUrl": URL, "expectedSha256": SHA}],
                ["apply_update", {"updatePath": PATH}]]}),
]

# Stands in for the shell's window.brimvale: answers from the row's script,
# and records every call.
FAKE_SHELL = """(() => {
  const answers = %s;
  window.__calls = [];
  window.brimvale = Object.freeze({
    invoke(command, args) {
      window.__calls.push([command, args === undefined ? null : args]);
      if (command === "get_current_version") return Promise.resolve(%s);
      const next = (answers[command] || []).shift();
      if (next === undefined) return Promise.reject("no answer scripted for " + command);
      if ("reject" in next) return Promise.reject(next.reject);
      if ("resolve" in next) return Promise.resolve(next.resolve);
      return new Promise(() => {});
    },
  });
})();"""

SNAPSHOT = """
const el = (id) => document.getElementById(id);
const shown = (id) => el(id) !== null && !el(id).hidden;
return {
  current: el("build-aktuell").textContent,
  latest: el("build-neu").textContent,
  status: el("update-status").textContent,
  tone: el("update-status").className,
  message: shown("update-meldung") ? el("update-meldung").textContent : null,
  notes: shown("update-notizen") ? el("update-notizen-text").textContent : null,
  error: shown("update-fehler") ? el("update-fehler").textContent : null,
  hint: shown("update-hinweis") ? el("update-hinweis").textContent : null,
  buttons: ["update-suchen", "update-laden", "update-installieren"].filter(shown)
    .map((id) => (el(id).disabled ? id + " (gesperrt)" : id)),
  markup: el("updates").querySelector("img, b") !== null || document.title === "injected",
  busy: el("updates").getAttribute("aria-busy"),
  // The start page asks for the build too; the update steps are what count.
  calls: window.__calls === undefined ? null : window.__calls.filter(([command]) => command !== "get_current_version"),
};
"""

# Clicks a button and waits until the section is no longer busy, or gives up
# after `limit` ms (apply_update's success never ends the busy state).
CLICK = """
document.getElementById(id).click();
const until = Date.now() + limit;
while (document.getElementById("updates").getAttribute("aria-busy") === "true" && Date.now() < until) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
"""

# The page has asked the shell for its build (or found no shell).
READY = """
const until = Date.now() + 5000;
while (document.getElementById("build-aktuell").textContent === "…" && Date.now() < until) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipIf(MISSING, MISSING)
class UpdateViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        cls.port = free_port()
        env = dict(os.environ, BV_DATA_DIR=cls.data.name, PYTHONDONTWRITEBYTECODE="1")
        cls.backend = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", str(cls.port),
             "--no-access-log"],
            cwd=BACKEND_DIR, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.addClassCleanup(cls.stop_backend)
        cls.wait_for_backend()

        cls.view = WebKit2.WebView(is_ephemeral=True)
        cls.window = Gtk.Window()
        cls.window.set_default_size(900, 900)
        cls.window.add(cls.view)
        cls.window.show_all()
        cls.addClassCleanup(cls.window.destroy)

    @classmethod
    def stop_backend(cls):
        cls.backend.kill()
        cls.backend.wait()
        cls.backend.stderr.close()
        cls.data.cleanup()

    @classmethod
    def wait_for_backend(cls):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if cls.backend.poll() is not None:
                raise RuntimeError(f"backend ended: {cls.backend.stderr.read().decode(errors='replace')}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{cls.port}/api/health", timeout=1) as answer:
                    if answer.status == 200:
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("backend did not answer /api/health within 15 s")

    def run_loop(self, start, seconds):
        """Runs the main loop until start's callback calls done(value)."""
        loop = GLib.MainLoop()
        outcome = {}

        def done(value):
            outcome.setdefault("value", value)
            loop.quit()

        def give_up():
            outcome.setdefault("timeout", True)
            loop.quit()
            return GLib.SOURCE_REMOVE

        timer = GLib.timeout_add(int(seconds * 1000), give_up)
        start(done)
        loop.run()
        if "timeout" in outcome:
            self.fail(f"no answer from the page within {seconds} s")
        GLib.source_remove(timer)
        return outcome["value"]

    def js(self, body, seconds=10, **values):
        """Runs an async function body in the page; values become constants."""
        prelude = "".join(f"const {name} = {json.dumps(value)};\n" for name, value in values.items())

        def finished(view, result, done):
            try:
                value = view.call_async_javascript_function_finish(result)
            except GLib.Error as error:
                done(error)
                return
            done(None if value.is_undefined() else json.loads(value.to_json(0)))

        def start(done):
            self.view.call_async_javascript_function(prelude + body, -1, None, None, None, None, finished, done)

        value = self.run_loop(start, seconds)
        if isinstance(value, GLib.Error):
            self.fail(f"script failed: {value.message}")
        return value

    def open_page(self, answers):
        manager = self.view.get_user_content_manager()
        manager.remove_all_scripts()
        if answers is not None:
            source = FAKE_SHELL % (json.dumps(answers), json.dumps(CURRENT))
            manager.add_script(WebKit2.UserScript.new(
                source, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))

        def start(done):
            handlers = []

            def changed(view, event):
                if event == WebKit2.LoadEvent.FINISHED:
                    for handler in handlers:
                        view.disconnect(handler)
                    done(True)

            def failed(view, event, uri, error):
                for handler in handlers:
                    view.disconnect(handler)
                done(error.message)
                return False

            handlers.append(self.view.connect("load-changed", changed))
            handlers.append(self.view.connect("load-failed", failed))
            self.view.load_uri(f"http://127.0.0.1:{self.port}/")

        loaded = self.run_loop(start, 15)
        self.assertIs(loaded, True, f"start page did not load: {loaded}")
        self.js(READY)

    def test_answers_and_failures_are_shown(self):
        for name, answers, clicks, expected in CASES:
            with self.subTest(name):
                self.open_page(answers)
                for button in clicks:
                    # apply_update's success never settles: waiting long is pointless.
                    limit = 1500 if button == APPLY else 8000
                    self.js(CLICK, seconds=limit / 1000 + 5, id=button, limit=limit)
                shown = self.js(SNAPSHOT)
                for key, want in expected.items():
                    if key == "status":
                        self.assertIn(want, shown["status"], f"{name}: status")
                    else:
                        self.assertEqual(shown[key], want, f"{name}: {key}")


if __name__ == "__main__":
    unittest.main()
