#!/usr/bin/env python3
"""Stand-in for Docker Hub's pull limit, for the classroom tests.

    fake_registry.py --socket PATH [--pulls-per-hour 10] [--record R.jsonl]
                     [--lifetime SECONDS]

Anonymous pulls are limited to N an hour per address (Docker's documentation, see
the peers notes on a class of Macs): a GET of a manifest is a pull, a HEAD is not.
The 11th GET within the hour from one address gets 429 with Docker's
TOOMANYREQUESTS body, and the podman stand-in then prints podman's words for it.

It listens on a Unix socket, not on an address: every sandboxed Mac has its own
network of loopback only, so the one registry of a whole class is reached through a
socket bound into each Mac's root. The address a request comes from is what the
school's router shows the registry: the podman stand-in sends it in
X-Forwarded-For (FAKE_PUBLIC_ADDRESS; by default one address for the whole class).

--record: one JSON line per request, {"address", "method", "path", "allowed", "time"},
written before the answer. Stops by itself after --lifetime (default 600 s).
"""
import argparse
import json
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from stand_in_files import append_json_line  # noqa: E402

LIMIT_BODY = json.dumps({"errors": [{
    "code": "TOOMANYREQUESTS",
    "message": "You have reached your unauthenticated pull rate limit. "
               "https://www.docker.com/increase-rate-limit"}]}).encode()
HOUR = 3600


class Registry(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def __init__(self, path, per_hour, record):
        self.per_hour, self.record_path = per_hour, record
        self.pulls = {}  # address -> times of its pulls within the hour
        self.lock = threading.Lock()
        super().__init__(path, Handler)

    def allow(self, address):
        now = time.time()
        with self.lock:
            recent = [t for t in self.pulls.get(address, []) if now - t < HOUR]
            allowed = len(recent) < self.per_hour
            if allowed:
                recent.append(now)
            self.pulls[address] = recent
            return allowed


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, counts):
        address = self.headers.get("X-Forwarded-For", "unknown")
        allowed = self.server.allow(address) if counts else True
        if self.server.record_path:
            append_json_line(self.server.record_path, {
                "address": address, "method": self.command, "path": self.path,
                "allowed": allowed, "time": time.time()})
        body = b"{}" if allowed else LIMIT_BODY
        self.send_response(200 if allowed else 429)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except BrokenPipeError:
                pass  # the client had what it needed: the status

    def do_GET(self):  # noqa: N802
        self.answer(counts="/manifests/" in self.path)

    def do_HEAD(self):  # noqa: N802
        self.answer(counts=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--pulls-per-hour", type=int, default=10)
    p.add_argument("--record")
    p.add_argument("--lifetime", type=float, default=600)
    args = p.parse_args()
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Registry(args.socket, args.pulls_per_hour, args.record)
    os.chmod(args.socket, 0o666)
    threading.Timer(args.lifetime, server.shutdown).start()
    print("listening", flush=True)
    server.serve_forever()
    server.server_close()
    os.unlink(args.socket)


if __name__ == "__main__":
    main()
