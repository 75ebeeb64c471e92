"""Device web pages: self-service, policies, software, enrollment, error page."""

import secrets

from .core import EndpointGroup, html_response, REASONS
from .html import DEVICE_CSS, BEACON_JS, error_page, esc, js_value

TOKEN = r"(?P<token>[^/?#]+)"
PAGES = ("self-service", "policies", "software")

SOFTWARE = [
    ("Firefox", "128.4.0", "update"), ("Slack", "4.41.97", "installed"),
    ("Zoom", "6.2.11", "update"), ("1Password", "8.10.48", "available"),
    ("Visual Studio Code", "1.95.3", "available"), ("Docker Desktop", "4.35.1", "available"),
]
POLICIES = [
    ("Disk encryption enabled", True), ("Screen lock after 5 minutes", True),
    ("Firewall enabled", False), ("Operating system up to date", False),
    ("Gatekeeper enabled", True), ("Remote login disabled", True),
]


class DevicePages(EndpointGroup):
    defaults = {
        # Status (401, 403, 404, ...) or "error_page" for a device page requested
        # with a token other than the current one.
        "wrong_token_page_status": 401,
        # Page names ("self-service", "policies", "software", "enroll", "toast")
        # that answer with the server's generic error page.
        "error_pages": [],
        "error_page_variant": "default",
        "error_page_status": 200,
        # {page name: status}: answer that page with a plain error of this status.
        "page_status": {},
        # {page name or "*": milliseconds} before the page's response is sent.
        "page_delay_ms": {},
        # Milliseconds after page load before "Update all" / "Install all (N)"
        # become enabled; -1 keeps the button disabled.
        "update_all_enable_delay_ms": 0,
        "install_all_enable_delay_ms": 1000,
        "install_all_count": 3,
        # Milliseconds after page load before the action buttons are inserted.
        "buttons_appear_delay_ms": 0,
        # Near-miss buttons that a correct click script never presses.
        "decoy_buttons": True,
    }

    def routes(self):
        return [
            ("GET", r"/device/" + TOKEN + r"/(?P<page>self-service|policies|software)/?", self.device_page),
            ("GET", r"/device/" + TOKEN + r"/enroll/?", self.enroll_page),
            ("GET", r"/enroll/?", self.enroll_page),
            ("GET", r"/error-page", self.error_page),
            ("GET", r"/about/transparency", self.transparency_landing),
            ("GET", r"/", self.index),
        ]

    # -- helpers -----------------------------------------------------------

    def delay_for(self, page):
        delays = self.state["page_delay_ms"] or {}
        return int(delays.get(page, delays.get("*", 0)) or 0)

    def precheck(self, req, page, token):
        """An early answer for the page (wrong token, forced error), or None."""
        delay = self.delay_for(page)
        if token is not None and not self.app.token_ok(token):
            status = self.state["wrong_token_page_status"]
            if status == "error_page":
                return html_response(error_page(self.state["error_page_variant"]),
                                     int(self.state["error_page_status"]), delay_ms=delay)
            return html_response(simple_page("Unauthorized", "This device link is no longer valid."),
                                 int(status), delay_ms=delay)
        forced = (self.state["page_status"] or {}).get(page)
        if forced:
            forced = int(forced)
            return html_response(simple_page(REASONS.get(forced, "Error"), "Status %d" % forced),
                                 forced, delay_ms=delay)
        if page in (self.state["error_pages"] or []):
            return html_response(error_page(self.state["error_page_variant"]),
                                 int(self.state["error_page_status"]), delay_ms=delay)
        return None

    # -- handlers ----------------------------------------------------------

    def device_page(self, req, token, page):
        early = self.precheck(req, page, token)
        if early:
            return early
        category = req.q("category_id")
        st = self.state.snapshot()
        body = {
            "self-service": self.self_service_body,
            "policies": self.policies_body,
            "software": self.software_body,
        }[page](req, token, category, st)
        cfg = {
            "page": page, "category_id": category,
            "update_all_enable_delay_ms": st["update_all_enable_delay_ms"],
            "install_all_enable_delay_ms": st["install_all_enable_delay_ms"],
            "buttons_appear_delay_ms": st["buttons_appear_delay_ms"],
            "other_origin": req.other_origin,
            "enroll_path": "/device/%s/enroll" % token,
        }
        return html_response(device_layout(page, token, body, cfg), delay_ms=self.delay_for(page))

    def self_service_body(self, req, token, category, st):
        failing = st["failing_unhidden_policies_count"]
        if not isinstance(failing, int):
            failing = st["failing_policies_count"]
        t = esc(token, quote=True)
        return """
<h1>Self-service</h1>
<p class="muted" id="device-summary">This computer has <span id="failing-count">%d</span> failing policies.</p>
%s
%s
<div class="card">
<h2>Software</h2>
%s
</div>
<div class="card">
<h2>Enrollment and downloads</h2>
<ul class="links">
<li><a id="enroll-link" href="/device/%s/enroll" target="_blank">Enroll this computer (opens in a new window)</a></li>
<li><button type="button" id="enroll-open" onclick="window.open('/device/%s/enroll')">Open enrollment with window.open</button></li>
<li><a id="transparency-link" href="/api/latest/torvane/device/%s/transparency">About Torvane: what the server sees</a></li>
<li><a id="download-profile" href="/downloads/enrollment.mobileconfig">Enrollment profile (.mobileconfig)</a></li>
<li><a id="download-pkg" href="/downloads/TorvaneAgent.pkg">Agent installer (.pkg)</a></li>
<li><a id="download-pdf" href="/downloads/report.pdf">Device report (.pdf)</a></li>
<li><a id="download-zip" href="/downloads/logs.zip">Logs (.zip)</a></li>
<li><a id="text-file" href="/downloads/notes.txt">Notes (plain text, shown in place)</a></li>
</ul>
</div>
<div class="card">
<h2>Help</h2>
<ul class="links">
<li><a id="external-link" href="https://example.com/help">Help centre (another site)</a></li>
<li><a id="mail-link" href="mailto:it@example.com">Mail IT</a></li>
<li><button type="button" id="sso-start" onclick="torvaneStartSignIn()">Sign in with the identity provider</button></li>
</ul>
</div>
""" % (failing, category_line(category), actions_block(st),
       software_table(category), t, t, t)

    def policies_body(self, req, token, category, st):
        rows = []
        failing = int(st["failing_policies_count"] or 0)
        for i, (name, ok) in enumerate(POLICIES):
            ok = i >= failing  # the first N policies fail
            rows.append('<tr><td>%s</td><td class="%s">%s</td></tr>'
                        % (esc(name), "pass" if ok else "fail", "Pass" if ok else "Fail"))
        for i in range(len(POLICIES), failing):
            rows.append('<tr><td>Custom policy %d</td><td class="fail">Fail</td></tr>' % (i + 1))
        return """
<h1>Policies</h1>
<p class="muted"><span id="failing-count">%d</span> failing policies.</p>
<div class="card"><table id="policies"><tr><th>Policy</th><th>Status</th></tr>
%s
</table></div>
""" % (failing, "\n".join(rows))

    def software_body(self, req, token, category, st):
        cats = " ".join('<a href="software?category_id=%d">Category %d</a>' % (i, i) for i in (1, 2, 3))
        return """
<h1>Software</h1>
<p class="muted">Categories: %s</p>
<p><input type="search" id="software-search" placeholder="Search software" aria-label="Search software"
 autofocus autocomplete="off"></p>
%s
%s
<div class="card">%s</div>
""" % (cats, category_line(category), actions_block(st), software_table(category))

    def enroll_page(self, req, token=None):
        early = self.precheck(req, "enroll", token)
        if early:
            return early
        nonce = secrets.token_urlsafe(12)
        csp = ("default-src 'self'; style-src 'self' 'nonce-%s'; script-src 'self' 'nonce-%s'; "
               "img-src 'self' data:; object-src 'none'; base-uri 'none'") % (nonce, nonce)
        cfg = {"grow_after_ms": req.q_int("grow_after_ms", 0), "grow_px": req.q_int("grow_px", 300)}
        main_id = "main-content-missing" if req.q("no_main") == "1" else "main-content"
        page = ENROLL_TEMPLATE % {
            "nonce": nonce, "main_id": main_id, "cfg": js_value(cfg),
            "profile": "/downloads/enrollment.mobileconfig",
        }
        return html_response(page, headers=[("Content-Security-Policy", csp)],
                             delay_ms=self.delay_for("enroll"))

    def error_page(self, req):
        variant = req.q("variant") or self.state["error_page_variant"]
        return html_response(error_page(variant), req.q_int("status", 200))

    def transparency_landing(self, req):
        return html_response(simple_page("Transparency",
                                         "What Torvane collects from this computer, and why."))

    def index(self, req):
        links = [
            ("/device/%s/self-service" % self.state["token"], "Self-service (current token)"),
            ("/toast/", "Toast pages"),
            ("/enroll", "Enrollment page"),
            ("/error-page", "Error page"),
            ("/__control/state", "Control: state"),
        ]
        items = "\n".join('<li><a href="%s">%s</a></li>' % (esc(h, quote=True), esc(t)) for h, t in links)
        return html_response(simple_page("Torvane sample server", "<ul>%s</ul>" % items, raw=True))


def simple_page(title, text, raw=False):
    return """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>%s</title>
<style>%s</style></head>
<body><main><h1>%s</h1><div>%s</div></main></body></html>
""" % (esc(title), DEVICE_CSS, esc(title), text if raw else "<p>%s</p>" % esc(text))


def category_line(category):
    if category is None:
        return ""
    return '<p id="category" data-category-id="%s">Showing category <b>%s</b></p>' % (
        esc(category, quote=True), esc(category))


def software_table(category):
    rows = []
    for name, version, status in SOFTWARE:
        label = {"update": "Update", "installed": "Installed", "available": "Install"}[status]
        rows.append('<tr><td>%s</td><td class="muted">%s</td><td><button type="button" %s>%s</button></td></tr>'
                    % (esc(name), esc(version), "disabled" if status == "installed" else "", label))
    return "<table>%s</table>" % "\n".join(rows)


def actions_block(st):
    """The action bar; its buttons come from a template inserted by the page script."""
    n = int(st["install_all_count"])
    decoys = ""
    if st["decoy_buttons"]:
        decoys = ('<button type="button" data-action="decoy_update_all_devices">Update all devices</button>\n'
                  '<button type="button" data-action="decoy_reinstall_all">Reinstall all (2)</button>\n')
    return """
<div class="actions" id="actions"></div>
<template id="actions-template">
%s<button type="button" class="primary" id="update-all" data-action="update_all" disabled>
  Update all
</button>
<button type="button" class="primary" id="install-all" data-action="install_all" disabled>Install all (%d)</button>
</template>
<div id="install-all-dialog" role="dialog" aria-modal="true" hidden>
<div class="panel"><h2>Install %d items?</h2>
<p class="muted">The apps install in the background.</p>
<div class="actions">
<button type="button" id="install-all-cancel" data-action="install_all_cancel">Cancel</button>
<button type="button" class="primary" id="install-all-confirm" data-action="install_all_confirm">Install</button>
</div></div></div>
<div class="card"><b>Clicks seen by this page</b><ol id="click-log"></ol></div>
""" % (decoys, n, n)


PAGE_SCRIPT = BEACON_JS + r"""
var cfg = window.torvaneSampleConfig;
window.torvaneSampleClicks = {};
function torvaneRecordClick(name) {
  window.torvaneSampleClicks[name] = (window.torvaneSampleClicks[name] || 0) + 1;
  document.body.dataset.lastClick = name;
  document.body.setAttribute("data-clicks-" + name.replace(/_/g, "-"), String(window.torvaneSampleClicks[name]));
  var li = document.createElement("li");
  li.textContent = name;
  var log = document.getElementById("click-log");
  if (log) { log.appendChild(li); }
  torvaneBeacon({kind: "click", button: name, page: cfg.page, category_id: cfg.category_id});
}
function torvaneOnAction(ev) {
  var b = ev.currentTarget, name = b.getAttribute("data-action");
  torvaneRecordClick(name);
  if (name === "update_all") {
    b.disabled = true;
    b.textContent = "Updating\u2026";
  } else if (name === "install_all") {
    document.getElementById("install-all-dialog").hidden = false;
  } else if (name === "install_all_cancel" || name === "install_all_confirm") {
    document.getElementById("install-all-dialog").hidden = true;
  }
}
function torvaneEnableLater(id, ms) {
  if (ms < 0) { return; }
  setTimeout(function () {
    var b = document.getElementById(id);
    if (b) { b.disabled = false; }
  }, Math.max(0, ms - (Date.now() - window.torvaneLoadedAt)));
}
function torvaneInsertActions() {
  var box = document.getElementById("actions"), tpl = document.getElementById("actions-template");
  if (!box || !tpl) { return; }
  box.appendChild(tpl.content.cloneNode(true));
  box.querySelectorAll("button[data-action]").forEach(function (b) { b.addEventListener("click", torvaneOnAction); });
  torvaneEnableLater("update-all", cfg.update_all_enable_delay_ms);
  torvaneEnableLater("install-all", cfg.install_all_enable_delay_ms);
}
function torvaneStartSignIn() {
  location.href = cfg.other_origin + "/idp/login?return=" + encodeURIComponent(location.href);
}
// The key E opens the enrollment page in a new window, as a user's key press
// does (a gesture: the window is not refused as a pop-up).
document.addEventListener("keydown", function (ev) {
  if (ev.key !== "e" || ev.ctrlKey || ev.altKey || ev.metaKey) { return; }
  var t = ev.target;
  if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) { return; }
  torvaneBeacon({kind: "key", key: "e", page: cfg.page});
  window.open(cfg.enroll_path);
});
// The Software page's search field reports its value on every edit (typing,
// cut, paste, undo), so that tests can follow the editing commands.
var search = document.getElementById("software-search");
if (search) {
  search.addEventListener("input", function () {
    torvaneBeacon({kind: "search", value: search.value, page: cfg.page});
  });
}
window.torvaneLoadedAt = Date.now();
document.querySelectorAll("#install-all-dialog button[data-action]").forEach(function (b) {
  b.addEventListener("click", torvaneOnAction);
});
if (cfg.buttons_appear_delay_ms > 0) { setTimeout(torvaneInsertActions, cfg.buttons_appear_delay_ms); }
else { torvaneInsertActions(); }
"""


def device_layout(page, token, body, cfg):
    nav = " ".join('<a href="%s"%s>%s</a>' % (p, ' class="current"' if p == page else "",
                                              {"self-service": "Self-service", "policies": "Policies",
                                               "software": "Software"}[p]) for p in PAGES)
    return """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Torvane - %s</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>%s</style></head>
<body data-page="%s">
<header><span class="brand">Torvane</span><nav>%s</nav></header>
<main>
%s
</main>
<script>window.torvaneSampleConfig = %s;</script>
<script>%s</script>
</body></html>
""" % (esc(page), DEVICE_CSS, esc(page, quote=True), nav, body, js_value(cfg), PAGE_SCRIPT)


ENROLL_TEMPLATE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Enroll this computer</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style nonce="%(nonce)s">
* { box-sizing: border-box; }
body { font-family: system-ui, -apple-system, sans-serif; margin: 0; color: #192147; background: #fff; }
#main-content, #main-content-missing { padding: 48px 64px; }
.content-with-sidebar { display: flex; gap: 80px; }
.sidebar { flex: 0 0 180px; color: #8b8fa2; }
.device-instructions-content { display: flex; flex-direction: column; gap: 36px; }
.device-instructions-content h1 { font-size: 32px; line-height: 1.6; margin: 0; }
.device-instructions-content ol { display: flex; flex-direction: column; gap: 28px; margin: 0; padding-left: 22px; }
.device-instructions-content li { display: flex; flex-direction: column; gap: 18px; }
.button { display: inline-block; background: #6a67fe; color: #fff; padding: 8px 16px; border-radius: 6px; text-decoration: none; }
footer { padding: 24px 64px; color: #8b8fa2; border-top: 1px solid #eef0f4; }
.extra { background: #f4f5f7; border-radius: 8px; }
</style></head>
<body>
<div id="%(main_id)s">
<div class="content-with-sidebar">
<aside class="sidebar">Torvane<br>Device enrollment</aside>
<div class="device-instructions-content">
<h1>Enroll this computer in Torvane</h1>
<ol>
<li><span>Download the enrollment profile.</span>
<span><a class="button" id="download-profile" href="%(profile)s">Download profile</a></span></li>
<li><span>Open System Settings and choose Profiles.</span></li>
<li><span>Install the "Torvane enrollment" profile and follow the prompts.</span></li>
</ol>
<div id="grow-area"></div>
</div>
</div>
</div>
<footer>This page is served by the Torvane sample server.</footer>
<script nonce="%(nonce)s">
(function () {
  var cfg = %(cfg)s;
  if (cfg.grow_after_ms > 0) {
    setTimeout(function () {
      var d = document.createElement("div");
      d.className = "extra";
      d.style.height = cfg.grow_px + "px";
      d.id = "grown";
      document.getElementById("grow-area").appendChild(d);
    }, cfg.grow_after_ms);
  }
})();
</script>
</body></html>
"""
