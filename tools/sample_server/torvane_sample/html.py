"""HTML building blocks shared by the page groups."""

import html
import json

esc = html.escape


def js_value(value):
    """A JSON literal that is safe inside an inline <script> element."""
    return (json.dumps(value).replace("</", "<\\/").replace("<!--", "<\\!--")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


# Events reach the control API through this beacon; tests read them back
# with GET /__control/events.
BEACON_JS = """
function torvaneBeacon(ev) {
  try {
    ev.href = location.href;
    ev.frame = (window === window.top) ? "main" : "sub";
    fetch("/__beacon/event", {method: "POST", keepalive: true,
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(ev)});
  } catch (e) {}
}
"""

# The server's generic error page. Each variant holds a different subset of
# the phrases the desktop program looks for.
ERROR_PHRASES = {
    "default": ["Something went wrong", "Please contact your IT admin"],
    "software": ["Error loading software", "Please contact your IT admin"],
    "all": ["Something went wrong", "Error loading software", "Please contact your IT admin"],
    "one": ["Something went wrong"],
    "repeated": ["Something went wrong", "Something went wrong"],
    "lowercase": ["something went wrong", "error loading software", "please contact your it admin"],
    "none": [],
}


def error_page(variant="default"):
    phrases = ERROR_PHRASES.get(variant, ERROR_PHRASES["default"])
    heading = phrases[0] if phrases else "Unavailable"
    rest = phrases[1:]
    paras = "\n".join("<p>%s.</p>" % esc(p) for p in rest)
    return """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Error</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #192147; margin: 0; }
.box { max-width: 480px; margin: 80px auto; background: #fff; border-radius: 10px;
       padding: 28px 32px; box-shadow: 0 1px 4px rgba(0,0,0,.12); }
h1 { font-size: 20px; margin: 0 0 12px; }
p { margin: 8px 0; color: #515774; }
</style></head>
<body><div class="box" id="error">
<h1>%s</h1>
%s
</div></body></html>
""" % (esc(heading), paras)


DEVICE_CSS = """
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { font-family: system-ui, -apple-system, sans-serif; margin: 0; background: #f9fafc; color: #192147; }
header { display: flex; align-items: center; gap: 24px; padding: 14px 32px; background: #192147; color: #fff; }
header .brand { font-weight: 700; font-size: 17px; }
header nav a { color: #c5c7d1; text-decoration: none; margin-right: 18px; }
header nav a.current { color: #fff; border-bottom: 2px solid #6a67fe; padding-bottom: 4px; }
main { padding: 28px 32px; max-width: 960px; }
h1 { font-size: 22px; margin: 0 0 6px; }
.muted { color: #8b8fa2; }
.card { background: #fff; border: 1px solid #e2e4ea; border-radius: 8px; padding: 18px 20px; margin: 16px 0; }
.actions { display: flex; gap: 10px; flex-wrap: wrap; margin: 16px 0; }
button { font: inherit; border-radius: 6px; border: 1px solid #c5c7d1; background: #fff; padding: 7px 14px; cursor: pointer; }
button.primary { background: #6a67fe; color: #fff; border-color: #6a67fe; }
button:disabled { opacity: .45; cursor: default; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: 8px 6px; border-bottom: 1px solid #eef0f4; }
.fail { color: #d66c7b; font-weight: 600; }
.pass { color: #3db67b; font-weight: 600; }
ul.links li { margin: 6px 0; }
#install-all-dialog { position: fixed; inset: 0; background: rgba(25,33,71,.35); display: flex; align-items: center; justify-content: center; }
#install-all-dialog[hidden] { display: none; }
#install-all-dialog .panel { background: #fff; border-radius: 10px; padding: 22px 26px; min-width: 320px; }
#click-log { font-family: ui-monospace, monospace; font-size: 12px; }
"""


TOAST_CSS = """
:root { color-scheme: light dark; }
* { box-sizing: border-box; }
html, body { margin: 0; background: transparent; }
body { font-family: system-ui, -apple-system, sans-serif; font-size: 14px; color: #192147; }
.card { margin: 0; padding: 18px 20px 16px; background: #fff; border-radius: 12px;
        border: 1px solid #e2e4ea; }
.card .top { display: flex; gap: 12px; align-items: flex-start; }
.card .icon { width: 36px; height: 36px; border-radius: 8px; background: #6a67fe; color: #fff;
              display: flex; align-items: center; justify-content: center; font-weight: 700; flex: none; }
.card h1 { font-size: 15px; margin: 0 0 4px; }
.card p { margin: 0 0 6px; color: #515774; line-height: 1.4; }
.card .buttons { display: flex; justify-content: flex-end; gap: 8px; margin-top: 12px; }
.card button { font: inherit; border-radius: 6px; border: 1px solid #c5c7d1; background: #fff; padding: 6px 14px; cursor: pointer; }
.card button.primary { background: #6a67fe; color: #fff; border-color: #6a67fe; }
.card .status { font-family: ui-monospace, monospace; font-size: 11px; color: #8b8fa2; white-space: pre-wrap; }
iframe { width: 100%; height: 60px; border: 1px dashed #c5c7d1; }
@media (prefers-color-scheme: dark) {
  body { color: #f1f2f6; }
  .card { background: #262a3d; border-color: #3a3f57; }
  .card p { color: #c5c7d1; }
  .card button { background: #33384f; color: #f1f2f6; border-color: #4a5070; }
}
"""

# The toast bridge as pages use it. TorvaneToast.send("ready") posts
# {"v": 1, "action": "ready"}; a payload is added only when one is given.
TOAST_BRIDGE_JS = BEACON_JS + """
var TorvaneToast = {
  handler: function () {
    return window.webkit && window.webkit.messageHandlers &&
           window.webkit.messageHandlers.torvaneDesktop;
  },
  note: function (line) {
    if (/[?&]quiet=1(&|$)/.test(location.search)) { return; }
    var s = document.getElementById("status");
    if (s) { s.textContent += line + "\\n"; }
  },
  post: function (body, via) {
    var h = via || TorvaneToast.handler();
    var action = (body && typeof body === "object" && !Array.isArray(body)) ? body.action : undefined;
    torvaneBeacon({kind: "bridge_post", action: action === undefined ? null : action,
                   body: (function () { try { return JSON.stringify(body); } catch (e) { return "?"; } })()});
    if (!h) { TorvaneToast.note("no bridge: " + JSON.stringify(body)); return false; }
    h.postMessage(body);
    TorvaneToast.note("posted: " + JSON.stringify(body));
    return true;
  },
  send: function (action, payload) {
    var m = {v: 1, action: action};
    if (payload !== undefined) { m.payload = payload; }
    return TorvaneToast.post(m);
  },
  later: function (ms, fn) { if (ms > 0) { setTimeout(fn, ms); } else { fn(); } }
};
"""


def toast_page(title, body_html, script="", heading="Torvane", extra_head=""):
    return """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>%s</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>%s</style>%s
<script>%s</script>
</head>
<body>
<div class="card" id="card">
<div class="top"><div class="icon">T</div><div class="text">
<h1>%s</h1>
%s
</div></div>
<div class="status" id="status"></div>
</div>
<script>
%s
</script>
</body></html>
""" % (esc(title), TOAST_CSS, extra_head, TOAST_BRIDGE_JS, esc(heading), body_html, script)
