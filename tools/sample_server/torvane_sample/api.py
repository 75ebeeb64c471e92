"""Device API: summary for the badge, refetch, transparency redirect."""

from .core import EndpointGroup, Response, json_response, redirect_response

TOKEN = r"(?P<token>[^/?#]+)"


class DeviceApi(EndpointGroup):
    defaults = {
        "failing_policies_count": 2,
        # An integer, null (sent as JSON null) or "absent" (member left out).
        "failing_unhidden_policies_count": 2,
        "desktop_status": 200,
        # A string sent verbatim instead of the JSON summary (bad bodies).
        "desktop_body": None,
        "desktop_content_type": "application/json",
        "desktop_delay_ms": 0,
        # Sent as the summary's Retry-After header when not null (with a 429 or 503, say).
        "desktop_retry_after": None,
        # When not null, the summary's ETag: a request whose If-None-Match names
        # it is answered 304 without a body (while desktop_status is 2xx).
        "desktop_etag": None,
        "refetch_status": 200,
        "refetch_delay_ms": 0,
        # When not null, a successful refetch sets both counts to this value
        # (the unhidden one only when it is an integer), as if the new data
        # had been collected.
        "refetch_sets_failing_count": None,
        # Status (401, 403, 404, ...) for API requests with a token other than
        # the current one.
        "wrong_token_api_status": 401,
        "transparency_status": 302,
        # Location header of the transparency answer; null means
        # https://<host of the request>/about/transparency. "" sends none.
        "transparency_location": None,
    }

    def routes(self):
        return [
            ("GET", r"/api/v1/torvane/device/" + TOKEN + r"/desktop", self.desktop),
            ("POST", r"/api/v1/torvane/device/" + TOKEN + r"/refetch", self.refetch),
            ("GET", r"/api/[^/]+/torvane/device/" + TOKEN + r"/transparency/?", self.transparency),
        ]

    def wrong_token(self, token):
        if self.app.token_ok(token):
            return None
        status = int(self.state["wrong_token_api_status"])
        return json_response({"message": "Authentication required"}, status)

    def desktop(self, req, token):
        st = self.state.snapshot()
        delay = int(st["desktop_delay_ms"] or 0)
        early = self.wrong_token(token)
        if early:
            early.delay_ms = delay
            return early
        status = int(st["desktop_status"])
        headers = []
        if st["desktop_retry_after"] is not None:
            headers.append(("Retry-After", str(st["desktop_retry_after"])))
        etag = st["desktop_etag"]
        if etag is not None and 200 <= status <= 299:
            headers.append(("ETag", etag))
            if etag in [t.strip() for t in (req.headers.get("If-None-Match") or "").split(",")]:
                return Response(304, b"", st["desktop_content_type"], headers, delay_ms=delay)
        if st["desktop_body"] is not None:
            return Response(status, st["desktop_body"], st["desktop_content_type"], headers, delay_ms=delay)
        doc = {"failing_policies_count": st["failing_policies_count"]}
        unhidden = st["failing_unhidden_policies_count"]
        if unhidden != "absent":
            doc["failing_unhidden_policies_count"] = unhidden
        return Response(status, _compact(doc), st["desktop_content_type"], headers, delay_ms=delay,
                        trickle_ms=req.q_int("trickle_ms", 0))

    def refetch(self, req, token):
        st = self.state.snapshot()
        delay = int(st["refetch_delay_ms"] or 0)
        early = self.wrong_token(token)
        if early:
            early.delay_ms = delay
            return early
        status = int(st["refetch_status"])
        if 200 <= status <= 299 and st["refetch_sets_failing_count"] is not None:
            n = st["refetch_sets_failing_count"]
            changes = {"failing_policies_count": n}
            if isinstance(st["failing_unhidden_policies_count"], int):
                changes["failing_unhidden_policies_count"] = n
            self.state.update(changes)
        return Response(status, "{}" if 200 <= status <= 299 else '{"message":"refetch failed"}',
                        "application/json", delay_ms=delay)

    def transparency(self, req, token):
        early = self.wrong_token(token)
        if early:
            return early
        st = self.state.snapshot()
        status = int(st["transparency_status"])
        location = st["transparency_location"]
        if location is None:
            location = req.origin + "/about/transparency"
        if not 300 <= status <= 399:
            return Response(status, "transparency: status %d\n" % status)
        resp = redirect_response(location, status) if location else Response(status, "")
        return resp


def _compact(doc):
    import json
    return json.dumps(doc, separators=(",", ":"))
