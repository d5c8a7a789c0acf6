#!/usr/bin/env python3
"""Stand-in for a school's HTTP proxy, on 127.0.0.1.

    fake_proxy.py --port N [--port-file F] [--scenario S.json] [--record R.jsonl]
                  [--lifetime SECONDS]

Answers CONNECT host:port as a forward proxy does (Squid's wording): it connects
to the host (resolved as the machine resolves it), answers
`HTTP/1.1 200 Connection established` and then carries the bytes both ways
until either side closes, so TLS runs end to end through it. A host it cannot
reach gets `502 Bad Gateway`. Any other method gets `405 Method Not Allowed`
(the launcher's requests are all https).

Every request is recorded before it is answered, as the other servers record
theirs: `{"method", "path", "headers", "body"}`, `path` being the CONNECT
target.

Scenario keys (all optional): `auth` "user:password" — a request without that
Basic Proxy-Authorization gets `407 Proxy Authentication Required` with
`Proxy-Authenticate: Basic realm="skole"`.
"""
import base64
import select
import socket

from stand_in_http import (RecordingServer, StandInHandler, load_scenario, serve_until_lifetime,
                           server_arguments)


class ProxyHandler(StandInHandler):
    def refuse(self, status, reason, headers=()):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def authorised(self):
        auth = self.server.scenario.get("auth")
        if not auth:
            return True
        expected = "Basic " + base64.b64encode(auth.encode("utf-8")).decode("ascii")
        return self.headers.get("Proxy-Authorization") == expected

    def do_CONNECT(self):
        self.record_request(b"")
        if not self.authorised():
            self.refuse(407, "Proxy Authentication Required",
                        [("Proxy-Authenticate", 'Basic realm="skole"')])
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            self.refuse(502, "Bad Gateway")
            return
        with upstream:
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            self.tunnel(self.connection, upstream)
        self.close_connection = True

    @staticmethod
    def tunnel(a, b):
        a.settimeout(None)
        b.settimeout(None)
        ends = {a: b, b: a}
        while True:
            ready, _, _ = select.select(list(ends), [], [], 60)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                ends[s].sendall(data)

    def not_allowed(self):
        self.record_request(self.read_body() if self.command in ("POST", "PUT") else b"")
        self.refuse(405, "Method Not Allowed")
        self.close_connection = True

    do_GET = do_HEAD = do_POST = do_PUT = not_allowed


def main():
    p = server_arguments("Stand-in HTTP proxy on 127.0.0.1.")
    args = p.parse_args()
    server = RecordingServer(args.port, ProxyHandler, load_scenario(args.scenario), args.record)
    serve_until_lifetime(server, args.port_file, args.lifetime)


if __name__ == "__main__":
    main()
