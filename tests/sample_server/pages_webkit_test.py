#!/usr/bin/python3
"""Checks the sample server's pages in a real WebKitGTK web view.

Run inside isolated-run.sh (test CA trusted), under Xvfb and a private
session bus (see pages_webkit_test.sh). Checks that:
  - the "Update all" / "Install all (N)" buttons are found and clicked by
    button-clicking scripts of the kind the desktop program injects, only
    once enabled, and that the clicks reach the control API;
  - the toast pages post the bridge messages they document;
  - the enrollment page's content security policy lets a style element
    apply only with the page's nonce, and "main-content" is there;
  - the error page text is recognised by the two-of-three phrase test.
Prints "N passed, N failed".
"""

import argparse
import json
import select
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

TOKEN = "webkit-Token"

# Clicking script: every "button" in document order; label = trimmed text;
# the first enabled button whose label passes the test is clicked; otherwise
# retry every 500 ms, at most 60 attempts.
CLICK_SCRIPT = """(function () {
  var attempts = 0, limit = 60;
  function attempt() {
    var buttons = document.querySelectorAll("button");
    for (var i = 0; i < buttons.length; i++) {
      var b = buttons[i];
      var label = (b.textContent || "").trim();
      if (%s && !b.disabled) { b.click(); return; }
    }
    attempts += 1;
    if (attempts < limit) { setTimeout(attempt, 500); }
  }
  attempt();
})();"""
UPDATE_TEST = 'label === "Update all"'
INSTALL_TEST = 'label.indexOf("Install all") === 0 && label.indexOf("(") !== -1'

ERROR_EXPR = ('((text.indexOf("Something went wrong") !== -1 ? 1 : 0) + '
              '(text.indexOf("Error loading software") !== -1 ? 1 : 0) + '
              '(text.indexOf("Please contact your IT admin") !== -1 ? 1 : 0)) >= 2')


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("PASS " + name)
        else:
            self.failed += 1
            print("FAIL %s %s" % (name, detail))
        sys.stdout.flush()


class Browser:
    def __init__(self):
        self.ctx = WebKit2.WebContext.new_ephemeral()
        self.ucm = WebKit2.UserContentManager()
        self.messages = []
        self.ucm.connect("script-message-received::torvaneDesktop", self.on_message)
        self.ucm.register_script_message_handler("torvaneDesktop")
        self.view = WebKit2.WebView(web_context=self.ctx, user_content_manager=self.ucm)
        self.win = Gtk.OffscreenWindow()
        self.win.set_default_size(900, 700)
        self.win.add(self.view)
        self.win.show_all()
        self.view.connect("load-changed", self.on_load)
        self.view.connect("load-failed", self.on_failed)
        self.loaded = False
        self.failure = None

    def on_message(self, ucm, result):
        value = result.get_js_value() if hasattr(result, "get_js_value") else result
        self.messages.append(json.loads(value.to_json(0)))

    def on_load(self, view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.loaded = True

    def on_failed(self, view, event, uri, error):
        self.failure = error.message
        return False

    def load(self, url, timeout=10):
        self.loaded = False
        self.failure = None
        self.messages = []
        self.view.load_uri(url)
        return spin_until(lambda: self.loaded or self.failure, timeout) and not self.failure

    def run_js(self, script, timeout=5):
        box = {}

        def done(view, res):
            try:
                v = view.evaluate_javascript_finish(res)
                box["value"] = json.loads(v.to_json(0) or "null")
            except GLib.Error as e:
                box["error"] = e.message
        self.view.evaluate_javascript(script, -1, None, None, None, done)
        spin_until(lambda: box, timeout)
        return box.get("value", box.get("error"))


def spin_until(pred, timeout):
    deadline = time.monotonic() + timeout
    ctx = GLib.MainContext.default()
    while not pred():
        if time.monotonic() > deadline:
            return False
        ctx.iteration(False) or time.sleep(0.01)
    return True


def spin_for(seconds):
    spin_until(lambda: False, seconds)


def control(base, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method="POST" if data is not None else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ssl.create_default_context(), timeout=10) as r:
        return json.loads(r.read() or b"null")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    proc = subprocess.Popen([sys.executable, args.server, "--port", "0", "--cert", args.cert,
                             "--key", args.key, "--token", TOKEN, "--quiet"],
                            stdout=subprocess.PIPE, text=True)
    select.select([proc.stdout], [], [], 10)
    port = int(proc.stdout.readline().split()[1])
    base = "https://127.0.0.1:%d" % port
    c = Checks()
    try:
        run(c, base)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=5)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 1 if c.failed else 0


def run(c, base):
    b = Browser()
    page = base + "/device/%s/self-service" % TOKEN

    # Update all: enabled after 800 ms; the script must wait for it.
    control(base, "/__control/state", {"update_all_enable_delay_ms": 800, "install_all_enable_delay_ms": 1500,
                                       "buttons_appear_delay_ms": 300})
    c.check("self-service page loads in WebKit over verified TLS", b.load(page), str(b.failure))
    t0 = time.monotonic()
    b.run_js(CLICK_SCRIPT % UPDATE_TEST)
    spin_until(lambda: b.run_js("window.torvaneSampleClicks.update_all || 0") == 1, 5)
    waited = time.monotonic() - t0
    clicks = control(base, "/__control/wait?what=events&kind=click&button=update_all&count=1&timeout_ms=3000")
    c.check("Update all clicked once it is enabled", clicks["ok"] and waited >= 0.5, "%s %.2f" % (clicks, waited))
    c.check("DOM marker of the Update all click",
            b.run_js("document.body.dataset.lastClick") == "update_all")

    b.load(page + "?category_id=42")
    b.run_js(CLICK_SCRIPT % INSTALL_TEST)
    control(base, "/__control/wait?what=events&kind=click&button=install_all&count=1&timeout_ms=5000")
    counts = control(base, "/__control/clicks")
    events = control(base, "/__control/events?kind=click&button=install_all")["events"]
    c.check("Install all (N) clicked, no decoys", counts.get("install_all") == 1 and counts.get("update_all") == 1
            and not any(k.startswith("decoy") for k in counts), str(counts))
    c.check("Install all click carries the category", events and events[0].get("category_id") == "42", str(events))
    c.check("confirmation dialog shown", b.run_js("document.getElementById('install-all-dialog').hidden") is False)

    # A button that never becomes enabled is never clicked.
    control(base, "/__control/reset", {})
    control(base, "/__control/state", {"update_all_enable_delay_ms": -1})
    b.load(page)
    b.run_js(CLICK_SCRIPT % UPDATE_TEST)
    spin_for(1.5)
    c.check("disabled Update all is not clicked", control(base, "/__control/clicks") == {})

    # Error page text.
    check_error = "(function(){var text=document.body?document.body.innerText:'';return %s ? 'error' : 'ok';})()" % ERROR_EXPR
    control(base, "/__control/state", {"error_pages": ["self-service"]})
    b.load(page)
    c.check("error page recognised", b.run_js(check_error) == "error")
    control(base, "/__control/state", {"error_page_variant": "one"})
    b.load(page)
    c.check("one phrase only is not the error page", b.run_js(check_error) == "ok")
    control(base, "/__control/reset", {})
    b.load(page)
    c.check("normal page is not the error page", b.run_js(check_error) == "ok")

    # Toast pages post their messages.
    expectations = [
        ("/toast/ready", [{"v": 1, "action": "ready"}]),
        ("/toast/primary?id=abc&delay_ms=50", [{"v": 1, "action": "ready"},
                                               {"v": 1, "action": "primary", "payload": {"id": "abc"}}]),
        ("/toast/primary?id=9&id_type=number&delay_ms=50", [{"v": 1, "action": "ready"},
                                                             {"v": 1, "action": "primary", "payload": {"id": 9}}]),
        ("/toast/dismiss?reason=later&delay_ms=50", [{"v": 1, "action": "ready"},
                                                     {"v": 1, "action": "dismiss", "payload": {"reason": "later"}}]),
        ("/toast/error?message=boom&delay_ms=50", [{"v": 1, "action": "ready"},
                                                   {"v": 1, "action": "error", "payload": {"message": "boom"}}]),
        ("/toast/resize?height=240&delay_ms=50", [{"v": 1, "action": "ready"},
                                                  {"v": 1, "action": "resize", "payload": {"height": 240}}]),
        ("/toast/log?message=hi", [{"v": 1, "action": "log", "payload": {"message": "hi"}},
                                   {"v": 1, "action": "ready"}]),
        ("/toast/no-ready", []),
    ]
    for path, want in expectations:
        b.load(base + path)
        spin_until(lambda: len(b.messages) >= len(want), 3)
        spin_for(0.3)
        c.check("toast page %s posts %s" % (path, [m["action"] for m in want]), b.messages == want, str(b.messages))
    b.load(base + "/toast/empty")
    c.check("empty toast page has no body children",
            b.run_js("document.body.children.length") == 0)
    b.load(base + "/toast/malformed")
    spin_until(lambda: len(b.messages) >= 7, 3)
    c.check("malformed toast page posts six bad bodies then ready",
            len(b.messages) == 7 and b.messages[0] == [1, 2, 3] and b.messages[2] == {}
            and b.messages[-1] == {"v": 1, "action": "ready"}, str(b.messages))
    b.load(base + "/toast/cross-origin?delay_ms=100")
    spin_for(1.0)
    frame_origin = b.run_js("document.getElementById('foreign-frame').src")
    c.check("cross-origin toast frames the other loopback name",
            isinstance(frame_origin, str) and frame_origin.startswith("https://localhost:"), str(frame_origin))
    posted = control(base, "/__control/events?kind=bridge_post&action=dismiss")["events"]
    c.check("cross-origin frame loaded over TLS and tried to post",
            any((e.get("href") or "").startswith("https://localhost:") for e in posted), str(posted))

    # Enrollment page: nonce-bound style applies, a style without it does not.
    b.load(base + "/device/%s/enroll" % TOKEN)
    result = b.run_js("""(function () {
      var probe = document.createElement("div"); probe.id = "probe"; document.body.appendChild(probe);
      var bad = document.createElement("style"); bad.textContent = "#probe { width: 11px; }";
      document.head.appendChild(bad);
      var before = getComputedStyle(probe).width;
      var src = document.querySelector("style[nonce], script[nonce]");
      var good = document.createElement("style");
      if (src && src.nonce) { good.nonce = src.nonce; }
      good.textContent = "#probe { width: 22px; }";
      document.head.appendChild(good);
      return {before: before, after: getComputedStyle(probe).width,
              attr: src ? src.getAttribute("nonce") : null,
              main: !!document.getElementById("main-content")};
    })()""")
    c.check("enrollment CSP: only the nonce style applies",
            isinstance(result, dict) and result["before"] != "11px" and result["after"] == "22px", str(result))
    c.check("enrollment page has main-content", isinstance(result, dict) and result["main"], str(result))


if __name__ == "__main__":
    sys.exit(main())
