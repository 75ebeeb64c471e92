"""Request/response types, the router, shared state and the logs.

An endpoint group is a subclass of EndpointGroup: it declares the state keys
it owns (with their defaults) in `defaults` and its routes in `routes()`.
The application collects the groups listed in torvane_sample.groups.GROUPS.
"""

import copy
import json
import re
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

REASONS = {
    200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
    302: "Found", 303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    405: "Method Not Allowed", 408: "Request Timeout", 409: "Conflict", 410: "Gone",
    429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}

_TOKEN_IN_PATH = re.compile(r"(/device/)[^/?#]+")


def redact(path):
    """The path with every device token segment replaced by "<token>"."""
    return _TOKEN_IN_PATH.sub(r"\1<token>", path)


class Request:
    def __init__(self, method, raw_path, headers, body, client, local_port):
        self.method = method
        self.raw_path = raw_path
        parts = urlsplit(raw_path)
        self.path = parts.path
        self.query_string = parts.query
        self.query = parse_qs(parts.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.client = client
        self.local_port = local_port
        self.host = headers.get("Host") or "127.0.0.1:%d" % local_port

    def q(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def q_int(self, name, default=0):
        value = self.q(name)
        if value is None or value == "":
            return default
        try:
            return int(value)
        except ValueError:
            return default

    def json(self):
        """The body parsed as JSON; ValueError when it is not JSON."""
        if not self.body:
            return None
        return json.loads(self.body.decode("utf-8"))

    @property
    def origin(self):
        return "https://" + self.host

    @property
    def other_origin(self):
        """The same server under the other loopback name: a different web origin.

        127.0.0.1 <-> localhost (and [::1] -> localhost); the port stays.
        """
        host = self.host
        if host.startswith("["):
            name, _, port = host[1:].partition("]")
            port = port.lstrip(":")
        else:
            name, _, port = host.rpartition(":") if host.count(":") == 1 else (host, "", "")
        port = port or str(self.local_port)
        other = "localhost" if name.lower() != "localhost" else "127.0.0.1"
        return "https://%s:%s" % (other, port)


class Response:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, delay_ms=0, trickle_ms=0):
        self.status = status
        # Write the body a byte at a time, this long apart (a slow but steady peer).
        self.trickle_ms = trickle_ms
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.delay_ms = delay_ms


def html_response(body, status=200, headers=None, delay_ms=0):
    return Response(status, body, "text/html; charset=utf-8", headers, delay_ms)


def json_response(obj, status=200, delay_ms=0, headers=None):
    return Response(status, json.dumps(obj, indent=1) + "\n", "application/json", headers, delay_ms)


def text_response(text, status=200):
    return Response(status, text, "text/plain; charset=utf-8")


def redirect_response(location, status=302):
    return Response(status, "", "text/plain; charset=utf-8", [("Location", location)])


class HttpError(Exception):
    def __init__(self, status, message=""):
        super().__init__(message)
        self.status = status
        self.message = message or REASONS.get(status, "")


class State:
    """Settable server behaviour: one flat dictionary, guarded by a lock.

    Keys are declared by the endpoint groups; unknown keys are refused so a
    mistyped name in a test fails loudly instead of being ignored.
    """

    def __init__(self, defaults):
        self._defaults = copy.deepcopy(defaults)
        self._lock = threading.Lock()
        self._values = copy.deepcopy(defaults)

    def get(self, key):
        with self._lock:
            return copy.deepcopy(self._values[key])

    def __getitem__(self, key):
        return self.get(key)

    def set(self, key, value):
        self.update({key: value})

    def update(self, changes):
        if not isinstance(changes, dict):
            raise HttpError(400, "state changes must be a JSON object")
        unknown = sorted(k for k in changes if k not in self._defaults)
        if unknown:
            raise HttpError(400, "unknown state keys: " + ", ".join(unknown))
        with self._lock:
            self._values.update(copy.deepcopy(changes))

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self._values)

    def make_current_the_defaults(self):
        """Makes the current values the ones reset() returns to."""
        with self._lock:
            self._defaults = copy.deepcopy(self._values)

    def reset(self, overrides=None):
        with self._lock:
            self._values = copy.deepcopy(self._defaults)
            if overrides:
                self._values.update(copy.deepcopy(overrides))


class Journal:
    """An append-only list of dictionaries with sequence numbers and waiting."""

    def __init__(self, limit=5000):
        self._items = []
        self._seq = 0
        self._limit = limit
        self._cond = threading.Condition()

    def add(self, item):
        with self._cond:
            self._seq += 1
            item = dict(item, seq=self._seq, time=round(time.time(), 3))
            self._items.append(item)
            if len(self._items) > self._limit:
                del self._items[: len(self._items) - self._limit]
            self._cond.notify_all()
            return item

    def list(self, since=0, match=None):
        with self._cond:
            return [copy.deepcopy(i) for i in self._items
                    if i["seq"] > since and (match is None or match(i))]

    def clear(self):
        with self._cond:
            self._items.clear()
            self._cond.notify_all()

    @property
    def last_seq(self):
        with self._cond:
            return self._seq

    def wait(self, match, count, timeout_s, since=0):
        """Waits until at least `count` items match; returns how many do."""
        deadline = time.monotonic() + timeout_s
        with self._cond:
            while True:
                n = sum(1 for i in self._items if i["seq"] > since and match(i))
                remaining = deadline - time.monotonic()
                if n >= count or remaining <= 0:
                    return n
                self._cond.wait(remaining)


class EndpointGroup:
    """Base of the endpoint groups.

    defaults: state keys owned by this group and their initial values.
    routes(): list of (methods, path regex, handler); the regex is matched
    against the whole (still percent-encoded) path; named groups are
    percent-decoded and passed to the handler as keyword arguments. Handlers
    take the Request and return a Response, or raise HttpError.
    log_requests: whether requests to this group enter the request log
    (paths under /__control/ and /__beacon/ never do).
    reset(): clears whatever the group records besides the state.
    """

    defaults = {}
    log_requests = True

    def __init__(self, app):
        self.app = app
        self.state = app.state

    def routes(self):
        return []

    def reset(self):
        """Forgets what the group recorded (POST /__control/reset)."""


class Route:
    def __init__(self, group, methods, pattern, handler):
        self.group = group
        self.methods = {methods} if isinstance(methods, str) else set(methods)
        self.regex = re.compile(pattern + r"\Z")
        self.handler = handler


class Router:
    def __init__(self):
        self.routes = []

    def add_group(self, group):
        for methods, pattern, handler in group.routes():
            self.routes.append(Route(group, methods, pattern, handler))

    def resolve(self, method, path):
        """(route, kwargs) for the request; route None with status 404 or 405."""
        path_matched = False
        for route in self.routes:
            m = route.regex.match(path)
            if not m:
                continue
            path_matched = True
            if method in route.methods or (method == "HEAD" and "GET" in route.methods):
                kwargs = {k: unquote(v) for k, v in m.groupdict().items() if v is not None}
                return route, kwargs
        return None, 405 if path_matched else 404
