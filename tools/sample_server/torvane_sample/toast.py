"""Toast pages: one page per bridge action and per failure the toast handles.

Every page posts through window.webkit.messageHandlers.torvaneDesktop with
messages {"v": 1, "action": ..., "payload": {...}} and reports each post as a
"bridge_post" event (GET /__control/events). Common query items:
  server_delay_ms  delay before the server answers
  ready=0|1        whether the page posts "ready" (default 1 where it makes sense)
  ready_delay_ms   delay before "ready"
  delay_ms         delay before the page's own action
"""

from .core import EndpointGroup, HttpError, html_response
from .html import ERROR_PHRASES, error_page, esc, js_value, toast_page


class ToastPages(EndpointGroup):
    def routes(self):
        return [
            ("GET", r"/toast/?", self.index),
            ("GET", r"/toast/(?P<name>[a-z0-9-]+)", self.page),
        ]

    def index(self, req):
        items = "\n".join('<li><a href="/toast/%s">%s</a> %s</li>' % (n, n, esc(doc))
                          for n, (_, doc) in sorted(self.pages().items()))
        return html_response("<!doctype html><title>Toast pages</title><h1>Toast pages</h1><ul>%s</ul>" % items)

    def pages(self):
        return {
            "card": (self.card, "generic card; action=, id=, reason=, message=, height="),
            "ready": (self.ready, "posts ready (ready_delay_ms=)"),
            "primary": (self.primary, "ready, then primary with id= (id_type=number)"),
            "dismiss": (self.dismiss, "ready, then dismiss with reason="),
            "error": (self.error, "ready (ready=1), then error with message= (no message: empty payload)"),
            "resize": (self.resize, "ready, then resize with height= (as=string)"),
            "log": (self.log, "log with message=, then ready"),
            "buttons": (self.buttons, "ready; the user clicks Open (primary) or Not now (dismiss)"),
            "unknown-action": (self.unknown_action, "posts an unknown action, then ready"),
            "malformed": (self.malformed, "posts malformed bodies, then ready"),
            "no-ready": (self.no_ready, "content, never posts ready"),
            "empty": (self.empty, "a body without child elements"),
            "error-text": (self.error_text, "the server's error page text (variant=)"),
            "not-found": (self.not_found, "HTTP 404"),
            "status": (self.status, "HTTP code= (default 500)"),
            "grow": (self.grow, "ready, content grows by grow_px= after grow_ms="),
            "subframe-spoof": (self.subframe_spoof, "ready; same-origin and srcdoc subframes post dismiss"),
            "frame-post": (self.frame_post, "posts action= from wherever it is loaded (via=own|parent)"),
            "cross-origin": (self.cross_origin, "ready; another origin posts (mode=frame|popup|navigate)"),
            "foreign-post": (self.foreign_post, "meant for the other origin: posts dismiss/primary"),
            "sandboxed": (self.sandboxed, "served in a CSP sandbox (opaque origin \"null\"); posts ready, then dismiss"),
            "stale-function": (self.stale_function, "ready; keeps a subframe's postMessage across that frame's navigation and calls it"),
            "links": (self.links, "ready; external, mailto and target=_blank links"),
            "redirect-away": (self.redirect_away, "script navigation to another origin after ready"),
        }

    def page(self, req, name):
        entry = self.pages().get(name)
        if entry is None:
            raise HttpError(404, "no such toast page")
        delay = req.q_int("server_delay_ms", 0)
        if "toast" in (self.state["error_pages"] or []):
            resp = html_response(error_page(self.state["error_page_variant"]),
                                 int(self.state["error_page_status"]))
        else:
            resp = entry[0](req)
        resp.delay_ms = max(resp.delay_ms, delay)
        return resp

    # -- helpers -----------------------------------------------------------

    @staticmethod
    def ready_js(req, default=True, delay_param="ready_delay_ms"):
        ready = req.q("ready", "1" if default else "0") == "1"
        if not ready:
            return ""
        return "TorvaneToast.later(%d, function () { TorvaneToast.send(\"ready\"); });\n" % req.q_int(
            delay_param, req.q_int("ready_delay_ms", 0))

    @staticmethod
    def card_text(req, title, text):
        return "<p>%s</p>" % esc(req.q("text", text)), req.q("title", title)

    def make(self, req, title, text, script, buttons=False):
        body, heading = self.card_text(req, title, text)
        if buttons:
            body += ('<div class="buttons">'
                     '<button type="button" id="dismiss" onclick="TorvaneToast.send(\'dismiss\', {reason: \'user\'})">Not now</button>'
                     '<button type="button" class="primary" id="primary" onclick="TorvaneToast.send(\'primary\', {id: \'open\'})">Open</button>'
                     '</div>')
        return html_response(toast_page(heading, body, script, heading=heading))

    def action_js(self, req, action, payload):
        return ("TorvaneToast.later(%d, function () { TorvaneToast.send(%s, %s); });\n"
                % (req.q_int("delay_ms", 300), js_value(action),
                   "undefined" if payload is None else js_value(payload)))

    # -- pages -------------------------------------------------------------

    def card(self, req):
        action = req.q("action")
        script = self.ready_js(req)
        if action:
            payload = {}
            for key in ("id", "reason", "message"):
                if req.q(key) is not None:
                    payload[key] = req.q(key)
            if req.q("height") is not None:
                payload["height"] = req.q_int("height", 0)
            script += self.action_js(req, action, payload or None)
        return self.make(req, "Torvane", "A notification from your IT team.", script, buttons=True)

    def ready(self, req):
        return self.make(req, "Updates available", "Two apps on this computer have updates.",
                         self.ready_js(req, delay_param="delay_ms"), buttons=True)

    def buttons(self, req):
        return self.make(req, "Restart required", "Restart this computer to finish installing updates.",
                         self.ready_js(req), buttons=True)

    def primary(self, req):
        ident = req.q("id", "open")
        if req.q("id_type") == "number":
            ident = req.q_int("id", 7)
        return self.make(req, "Primary action", "This page asks for its primary action.",
                         self.ready_js(req) + self.action_js(req, "primary", {"id": ident}))

    def dismiss(self, req):
        return self.make(req, "Dismiss", "This page asks to be closed.",
                         self.ready_js(req) + self.action_js(req, "dismiss", {"reason": req.q("reason", "later")}))

    def error(self, req):
        payload = {"message": req.q("message")} if req.q("message") is not None else {}
        return self.make(req, "Error", "This page reports an error.",
                         self.ready_js(req) + self.action_js(req, "error", payload))

    def resize(self, req):
        height = req.q("height", "200")
        value = height if req.q("as") == "string" else req.q_int("height", 200)
        return self.make(req, "Resize", "This page asks for another card height.",
                         self.ready_js(req) + self.action_js(req, "resize", {"height": value}))

    def log(self, req):
        script = ("TorvaneToast.send(\"log\", {message: %s});\n"
                  % js_value(req.q("message", "hello from the toast page"))) + self.ready_js(req)
        return self.make(req, "Log", "This page sends a log line.", script)

    def unknown_action(self, req):
        script = "TorvaneToast.send(%s, {});\n" % js_value(req.q("action", "bogus")) + self.ready_js(req)
        return self.make(req, "Unknown action", "This page posts an action nobody knows.", script)

    def malformed(self, req):
        script = """
TorvaneToast.post([1, 2, 3]);
TorvaneToast.post("ready");
TorvaneToast.post({});
TorvaneToast.post({v: 1, action: 5});
TorvaneToast.post({v: 1, payload: {id: "x"}});
TorvaneToast.post({v: 1, action: "dismiss", payload: "not an object"});
""" + self.ready_js(req)
        return self.make(req, "Malformed", "This page posts malformed messages; the last one has a string payload.",
                         script)

    def no_ready(self, req):
        return self.make(req, "No ready message", "This page has content but never posts ready.", "")

    def empty(self, req):
        return html_response("<!doctype html><html><head><title>Empty</title></head><body></body></html>")

    def error_text(self, req):
        variant = req.q("variant", "default")
        if variant not in ERROR_PHRASES:
            raise HttpError(400, "unknown variant")
        return html_response(error_page(variant))

    def not_found(self, req):
        raise HttpError(404, "not found")

    def status(self, req):
        code = req.q_int("code", 500)
        return html_response("<!doctype html><title>%d</title><p>Status %d</p>" % (code, code), code)

    def grow(self, req):
        script = self.ready_js(req) + """
TorvaneToast.later(%d, function () {
  var d = document.createElement("div");
  d.style.height = "%dpx";
  d.id = "grown";
  document.getElementById("card").appendChild(d);
});
""" % (req.q_int("grow_ms", 500), req.q_int("grow_px", 120))
        return self.make(req, "Growing card", "This card grows after a moment.", script)

    def subframe_spoof(self, req):
        delay = req.q_int("delay_ms", 300)
        via = req.q("via", "own")
        srcdoc = ("<script>setTimeout(function(){try{window.webkit.messageHandlers.torvaneDesktop.postMessage("
                  "{v:1,action:'dismiss',payload:{reason:'spoof-srcdoc'}});}catch(e){}}, %d);</script>"
                  "<p>srcdoc frame</p>" % delay)
        body = ("<p>Two subframes try to end this toast.</p>"
                '<iframe id="same-origin-frame" src="/toast/frame-post?action=dismiss&reason=spoof&via=%s&delay_ms=%d"></iframe>'
                '<iframe id="srcdoc-frame" srcdoc="%s"></iframe>' % (esc(via, quote=True), delay, esc(srcdoc, quote=True)))
        return html_response(toast_page("Subframe spoof", body, self.ready_js(req), heading="Subframe spoof"))

    def frame_post(self, req):
        action = req.q("action", "dismiss")
        payload = {}
        for key in ("id", "reason", "message"):
            if req.q(key) is not None:
                payload[key] = req.q(key)
        via = req.q("via", "own")
        # via=parent calls the parent document's function (possible only from
        # the same origin; that is the main document's own trust).
        handler_js = ("(function(){try{return window.parent.webkit.messageHandlers.torvaneDesktop;}"
                      "catch(e){TorvaneToast.note('parent not reachable: '+e);return null;}})()"
                      if via == "parent" else "undefined")
        script = ("TorvaneToast.later(%d, function () { TorvaneToast.post({v: 1, action: %s, payload: %s}, %s); });\n"
                  % (req.q_int("delay_ms", 300), js_value(action), js_value(payload), handler_js))
        return html_response(toast_page("Frame", "<p>frame posting %s</p>" % esc(action), script, heading="Frame"))

    def cross_origin(self, req):
        mode = req.q("mode", "frame")
        other = req.other_origin
        target = other + "/toast/foreign-post?delay_ms=%d" % req.q_int("delay_ms", 300)
        if mode == "frame":
            body = ('<p>A frame from %s tries to post.</p><iframe id="foreign-frame" src="%s"></iframe>'
                    % (esc(other), esc(target, quote=True)))
            script = self.ready_js(req)
        elif mode == "popup":
            body = "<p>This page opens %s in a new window.</p>" % esc(other)
            script = self.ready_js(req) + "TorvaneToast.later(%d, function () { window.open(%s); });\n" % (
                req.q_int("open_delay_ms", 500), js_value(target))
        elif mode == "navigate":
            body = "<p>This page sends itself to %s.</p>" % esc(other)
            script = self.ready_js(req) + "TorvaneToast.later(%d, function () { location.href = %s; });\n" % (
                req.q_int("open_delay_ms", 500), js_value(target))
        else:
            raise HttpError(400, "mode must be frame, popup or navigate")
        return html_response(toast_page("Cross origin", body, script, heading="Cross origin"))

    def foreign_post(self, req):
        script = """
TorvaneToast.later(%d, function () {
  TorvaneToast.send("dismiss", {reason: "foreign-origin"});
  TorvaneToast.send("primary", {id: "foreign-origin"});
  try { window.top.webkit.messageHandlers.torvaneDesktop.postMessage({v: 1, action: "dismiss", payload: {reason: "foreign-top"}}); }
  catch (e) { TorvaneToast.note("top not reachable: " + e); }
});
""" % req.q_int("delay_ms", 300)
        return html_response(toast_page("Foreign", "<p>Posting from %s</p>" % esc(req.origin), script,
                                        heading="Another origin"))

    def sandboxed(self, req):
        # The main document's origin is opaque, so its posts carry the origin "null".
        script = self.ready_js(req) + self.action_js(req, "dismiss", {"reason": "sandboxed-origin"})
        body, heading = self.card_text(req, "Sandboxed", "This page runs with an opaque origin.")
        return html_response(toast_page(heading, body, script, heading=heading),
                             headers=[("Content-Security-Policy", "sandbox allow-scripts")])

    def stale_function(self, req):
        # The frame's first document hands its channel function to the main
        # document; after the frame has loaded a second document, the main
        # document calls the kept function, then the frame's current one.
        body = ('<p>A kept function from a replaced document.</p>'
                '<iframe id="kept-frame" src="/toast/no-ready?title=first&quiet=1"></iframe>')
        script = self.ready_js(req) + """
(function () {
  var frame = document.getElementById("kept-frame");
  var loads = 0, kept = null;
  frame.addEventListener("load", function () {
    loads += 1;
    var channel = frame.contentWindow.webkit.messageHandlers.torvaneDesktop;
    if (loads === 1) {
      kept = channel.postMessage;
      frame.src = "/toast/no-ready?title=second&quiet=1";
    } else if (loads === 2) {
      try { kept({v: 1, action: "dismiss", payload: {reason: "stale-function"}}); } catch (e) {}
      torvaneBeacon({kind: "stale_call", action: "dismiss"});
      channel.postMessage({v: 1, action: "dismiss", payload: {reason: "current-subframe"}});
      torvaneBeacon({kind: "current_call", action: "dismiss"});
      TorvaneToast.send("log", {message: "stale check done"});
    }
  });
})();
"""
        return html_response(toast_page("Stale function", body, script, heading="Stale function"))

    def links(self, req):
        body = ("<p>"
                '<a id="external" href="https://example.com/">example.com</a> &middot; '
                '<a id="mail" href="mailto:it@example.com">Mail IT</a> &middot; '
                '<a id="blank-own" href="/toast/ready" target="_blank">own origin, new window</a> &middot; '
                '<a id="own" href="/toast/ready">own origin</a> &middot; '
                '<a id="other-origin" href="%s/toast/ready">other origin</a>'
                "</p>" % esc(req.other_origin, quote=True))
        return html_response(toast_page("Links", body, self.ready_js(req), heading="Links"))

    def redirect_away(self, req):
        target = req.q("to", "https://example.com/")
        script = self.ready_js(req) + "TorvaneToast.later(%d, function () { location.href = %s; });\n" % (
            req.q_int("delay_ms", 500), js_value(target))
        return html_response(toast_page("Redirect", "<p>Leaving for %s</p>" % esc(target), script,
                                        heading="Redirect"))
