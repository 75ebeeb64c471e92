"""Control API for tests (/__control/...) and the pages' event beacon."""

import time

from .core import EndpointGroup, HttpError, Response, json_response


def _request_matcher(req):
    method = req.q("method")
    contains = req.q("path_contains")
    prefix = req.q("path_prefix")

    def match(item):
        return ((method is None or item["method"] == method.upper())
                and (contains is None or contains in item["path"])
                and (prefix is None or item["path"].startswith(prefix)))
    return match


def _event_matcher(req):
    filters = {k: req.q(k) for k in ("kind", "button", "action", "page") if req.q(k) is not None}

    def match(item):
        return all(str(item.get(k)) == v for k, v in filters.items())
    return match


class Control(EndpointGroup):
    log_requests = False

    def routes(self):
        return [
            ("GET", r"/__control/health", self.health),
            (("GET", "POST"), r"/__control/state", self.state_call),
            ("POST", r"/__control/reset", self.reset_call),
            ("GET", r"/__control/requests", self.requests),
            ("POST", r"/__control/requests/clear", self.clear_requests),
            ("GET", r"/__control/events", self.events),
            ("POST", r"/__control/events/clear", self.clear_events),
            ("GET", r"/__control/clicks", self.clicks),
            ("GET", r"/__control/wait", self.wait),
            ("POST", r"/__beacon/event", self.beacon),
        ]

    def health(self, req):
        return json_response({"ok": True, "port": self.app.port})

    def state_call(self, req):
        if req.method == "POST":
            try:
                changes = req.json()
            except ValueError:
                raise HttpError(400, "body must be JSON")
            self.state.update(changes or {})
        return json_response(self.state.snapshot())

    def reset_call(self, req):
        self.app.reset()
        return json_response(self.state.snapshot())

    def requests(self, req):
        items = self.app.requests.list(req.q_int("since", 0), _request_matcher(req))
        return json_response({"requests": items, "last_seq": self.app.requests.last_seq})

    def clear_requests(self, req):
        self.app.requests.clear()
        return json_response({"ok": True})

    def events(self, req):
        items = self.app.events.list(req.q_int("since", 0), _event_matcher(req))
        return json_response({"events": items, "last_seq": self.app.events.last_seq})

    def clear_events(self, req):
        self.app.events.clear()
        return json_response({"ok": True})

    def clicks(self, req):
        counts = {}
        for ev in self.app.events.list(0, lambda e: e.get("kind") == "click"):
            name = str(ev.get("button"))
            counts[name] = counts.get(name, 0) + 1
        return json_response(counts)

    def wait(self, req):
        """Long poll: what=requests|events, count=N, timeout_ms=, since=, plus
        the filters of /requests or /events. 200 when reached, else 408."""
        what = req.q("what", "events")
        if what == "requests":
            journal, match = self.app.requests, _request_matcher(req)
        elif what == "events":
            journal, match = self.app.events, _event_matcher(req)
        else:
            raise HttpError(400, "what must be requests or events")
        count = req.q_int("count", 1)
        timeout_s = min(req.q_int("timeout_ms", 5000), 120000) / 1000.0
        n = journal.wait(match, count, timeout_s, req.q_int("since", 0))
        return json_response({"ok": n >= count, "count": n}, 200 if n >= count else 408)

    def beacon(self, req):
        try:
            ev = req.json()
        except ValueError:
            raise HttpError(400, "body must be JSON")
        if not isinstance(ev, dict):
            raise HttpError(400, "event must be a JSON object")
        ev["origin"] = req.headers.get("Origin")
        ev["received"] = round(time.time(), 3)
        self.app.events.add(ev)
        return Response(204, b"", "text/plain")
