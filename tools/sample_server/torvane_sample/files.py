"""Downloadable files and a minimal identity provider for sign-in flows."""

import io
import zipfile
from urllib.parse import quote, urlsplit

from .core import EndpointGroup, HttpError, Response, html_response, redirect_response
from .html import esc

PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>PayloadContent</key>
  <array/>
  <key>PayloadDisplayName</key>
  <string>Torvane enrollment</string>
  <key>PayloadIdentifier</key>
  <string>com.torvane.sample.enrollment</string>
  <key>PayloadType</key>
  <string>Configuration</string>
  <key>PayloadUUID</key>
  <string>6F1C3E0A-2B7D-4C55-9F0E-1D2A3B4C5D6E</string>
  <key>PayloadVersion</key>
  <integer>1</integer>
</dict>
</plist>
"""


def _pdf():
    objs = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        None,
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    stream = b"BT /F1 18 Tf 72 720 Td (Torvane device report) Tj ET"
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(out.tell())
        if body is None:
            out.write(b"%d 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n" % (i, len(stream), stream))
        else:
            out.write(b"%d 0 obj\n%s\nendobj\n" % (i, body.encode()))
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1))
    for off in offsets:
        out.write(b"%010d 00000 n \n" % off)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref))
    return out.getvalue()


def _zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("torvane.log", "sample log line\n")
    return buf.getvalue()


# name -> (content type, body)
FILES = {
    "enrollment.mobileconfig": ("application/x-apple-aspen-config", PROFILE.encode()),
    "TorvaneAgent.pkg": ("application/octet-stream", b"xar!\x00\x1c\x00\x01" + b"\x00" * 56 + b"sample package\n"),
    "report.pdf": ("application/pdf", _pdf()),
    "logs.zip": ("application/zip", _zip()),
    "notes.txt": ("text/plain; charset=utf-8", b"Plain text: shown in place, not downloaded.\n"),
}


class Downloads(EndpointGroup):
    def routes(self):
        return [("GET", r"/downloads/(?P<name>[^/]+)", self.download)]

    def download(self, req, name):
        """Query: name= (file name offered), ct= (Content-Type),
        disposition= attachment (default; inline for notes.txt) | inline | none."""
        if name not in FILES:
            raise HttpError(404, "no such file")
        ctype, body = FILES[name]
        ctype = req.q("ct", ctype)
        offered = req.q("name", name)
        default_disp = "inline" if name == "notes.txt" else "attachment"
        disp = req.q("disposition", default_disp)
        headers = []
        if disp != "none":
            ascii_name = offered.encode("ascii", "replace").decode().replace('"', "'")
            headers.append(("Content-Disposition", '%s; filename="%s"; filename*=UTF-8\'\'%s'
                            % (disp, ascii_name, quote(offered))))
        return Response(200, body, ctype, headers)


class IdentityProvider(EndpointGroup):
    """A stand-in identity provider for sign-in flows that leave the server.

    Reached under the other loopback name (https://localhost:PORT when the
    device pages are on 127.0.0.1), so it is a different host for the window.
    GET /idp/login?return=URL shows a form; POST /idp/login answers 303 to
    the return URL. With auto=1 the form submits itself (a form post).
    post_to=URL sends the form to another host's /idp/login (a second
    identity provider in the same flow). The page also links to an outside
    help page (#outside-help) and to its own host over http (#plain-http).
    """

    def routes(self):
        return [(("GET", "POST"), r"/idp/login", self.login)]

    def login(self, req, **_):
        if req.method == "POST":
            from urllib.parse import parse_qs
            form = parse_qs(req.body.decode("utf-8", "replace"))
            target = (form.get("return") or [""])[0]
            if not urlsplit(target).scheme == "https":
                raise HttpError(400, "return must be an https URL")
            return redirect_response(target, 303)
        target = req.q("return", "")
        auto = req.q("auto") == "1"
        action = req.q("post_to", "/idp/login")
        if action != "/idp/login" and urlsplit(action).scheme != "https":
            raise HttpError(400, "post_to must be an https URL")
        return html_response("""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title>
<style>body{font-family:system-ui,sans-serif;background:#eef0f4}
form{max-width:340px;margin:80px auto;background:#fff;padding:24px;border-radius:10px}
input{display:block;width:100%%;margin:8px 0 14px;padding:6px}</style></head>
<body><form id="login" method="post" action="%s">
<h1>Example identity provider</h1>
<label>User name<input name="user" value="jane"></label>
<label>Password<input name="password" type="password" value="secret"></label>
<input type="hidden" name="return" value="%s">
<button type="submit" id="submit">Sign in</button>
<p><a id="outside-help" href="https://outside.torvane.test/help">Help</a>
<a id="plain-http" href="http://%s/idp/login">Plain</a></p>
</form>%s</body></html>
""" % (esc(action, quote=True), esc(target, quote=True), esc(req.host or "", quote=True),
            '<script>document.getElementById("login").submit();</script>' if auto else ""))
