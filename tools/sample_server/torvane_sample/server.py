"""The HTTPS server: TLS per connection, dispatch, access log, start and stop."""

import argparse
import json
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .core import (HttpError, Journal, Request, Router, State, html_response,
                   json_response, redact, REASONS)
from .groups import GROUPS
from .html import esc

LOGGED_HEADERS = ("Host", "User-Agent", "Content-Type", "Content-Length", "Accept", "Origin", "Referer",
                  "If-None-Match")
BODY_LOG_LIMIT = 64 * 1024


class App:
    def __init__(self, token, quiet=False):
        self.quiet = quiet
        self.port = 0
        defaults = {"token": token, "extra_tokens": []}
        for cls in GROUPS:
            clash = set(defaults) & set(cls.defaults)
            if clash:
                raise RuntimeError("state keys declared twice: %s" % ", ".join(sorted(clash)))
            defaults.update(cls.defaults)
        self.state = State(defaults)
        self.requests = Journal()
        self.events = Journal()
        self.router = Router()
        self.groups = [cls(self) for cls in GROUPS]
        for group in self.groups:
            self.router.add_group(group)

    def token_ok(self, token):
        st = self.state.snapshot()
        return token == st["token"] or token in (st["extra_tokens"] or [])

    def reset(self):
        self.state.reset()
        self.requests.clear()
        self.events.clear()
        for group in self.groups:
            group.reset()

    def redact(self, text):
        """The text with device tokens replaced by "<token>", for printing."""
        text = redact(text)
        st = self.state.snapshot()
        for token in [st["token"]] + list(st["extra_tokens"] or []):
            if len(token) >= 6:  # shorter ones would mangle ordinary words
                text = text.replace(token, "<token>")
        return text

    def log(self, line):
        if not self.quiet:
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def handle(self, req):
        route, kwargs = self.router.resolve(req.method, req.path)
        try:
            if route is None:
                raise HttpError(kwargs)
            resp = route.handler(req, **kwargs)
        except HttpError as e:
            resp = self.error_response(req, e.status, e.message)
        except Exception:
            self.log(self.redact("error while handling %s %s:\n%s" % (req.method, req.raw_path,
                                                                       traceback.format_exc())))
            resp = self.error_response(req, 500, "internal error")
        if ((route is None or route.group.log_requests)
                and not req.path.startswith(("/__control/", "/__beacon/"))):
            self.requests.add({
                "method": req.method,
                "path": req.raw_path,
                "host": req.host,
                "status": resp.status,
                "headers": {k: req.headers[k] for k in LOGGED_HEADERS if req.headers.get(k) is not None},
                "body": req.body[:BODY_LOG_LIMIT].decode("utf-8", "replace"),
            })
        return resp

    @staticmethod
    def error_response(req, status, message):
        if req.path.startswith(("/api/", "/__control/", "/__beacon/")):
            return json_response({"message": message}, status)
        title = REASONS.get(status, "Error")
        return html_response("<!doctype html><html><head><title>%d %s</title></head>"
                             "<body><h1>%d %s</h1><p>%s</p></body></html>\n"
                             % (status, esc(title), status, esc(title), esc(message)), status)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: on a kept-alive connection
    # Nagle's algorithm would hold the body for the client's delayed ACK (~40 ms).
    disable_nagle_algorithm = True
    server_version = "TorvaneSample/1.0"

    def version_string(self):
        return self.server_version
    timeout = 30  # idle keep-alive connections are closed after this

    def _serve(self):
        app = self.server.app
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self._read_chunked()
        else:
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = 0
            body = self.rfile.read(length) if length > 0 else b""
        req = Request(self.command, self.path, self.headers, body, self.client_address,
                      self.server.server_address[1])
        resp = app.handle(req)
        if resp.delay_ms and resp.delay_ms > 0:
            time.sleep(resp.delay_ms / 1000.0)
        self.send_response(resp.status, REASONS.get(resp.status))
        self.send_header("Content-Type", resp.content_type)
        self.send_header("Content-Length", str(len(resp.body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in resp.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            if resp.trickle_ms > 0:
                for i in range(len(resp.body)):
                    self.wfile.write(resp.body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(resp.trickle_ms / 1000.0)
            else:
                self.wfile.write(resp.body)

    def _read_chunked(self):
        chunks = []
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(self.rfile.read(size))
            self.rfile.readline()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve

    def log_request(self, code="-", size="-"):
        if self.path.startswith(("/__control/", "/__beacon/")):
            return
        app = self.server.app
        app.log('%s "%s %s" %s' % (self.client_address[0], self.command, app.redact(self.path), code))

    def log_error(self, fmt, *args):
        self.server.app.log("request error: " + self.server.app.redact(fmt % args))


class TLSServer(ThreadingHTTPServer):
    """One listening socket; the TLS handshake runs in the connection's thread."""

    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, context, app, family=socket.AF_INET):
        self.address_family = family
        self.context = context
        self.app = app
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.app.log("TLS handshake with %s failed: %s" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, socket.timeout, ssl.SSLError)):
            return
        self.app.log("connection error from %s: %r" % (client_address[0], exc))


def make_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def parse_args(argv):
    p = argparse.ArgumentParser(description="Torvane sample management server (HTTPS, loopback only).")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--token", default="sample-device-token", help="the currently valid device token")
    p.add_argument("--state", help="JSON object of initial state settings (as POST /__control/state)")
    p.add_argument("--no-ipv6", action="store_true", help="do not also listen on [::1] with the same port")
    p.add_argument("--quiet", action="store_true", help="no access log on standard error")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    app = App(args.token, quiet=args.quiet)
    if args.state:
        try:
            app.state.update(json.loads(args.state))
        except (ValueError, HttpError) as e:
            sys.stderr.write("sample_server: bad --state: %s\n" % getattr(e, "message", e))
            return 2
        app.state.make_current_the_defaults()
    try:
        ctx = make_context(args.cert, args.key)
    except (OSError, ssl.SSLError) as e:
        sys.stderr.write("sample_server: cannot load certificate or key: %s\n" % e)
        return 2

    servers = [TLSServer(("127.0.0.1", args.port), ctx, app)]
    app.port = servers[0].server_address[1]
    if not args.no_ipv6 and socket.has_ipv6:
        try:
            servers.append(TLSServer(("::1", app.port), ctx, app, socket.AF_INET6))
        except OSError:
            pass  # no IPv6 loopback here; 127.0.0.1 is enough

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.25}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    sys.stdout.write("READY %d\n" % app.port)
    sys.stdout.flush()
    while not stop.wait(1.0):
        pass
    stoppers = [threading.Thread(target=s.shutdown) for s in servers]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join()
    for s in servers:
        s.server_close()
    app.log("sample_server: stopped")
    return 0
