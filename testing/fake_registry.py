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

    fake_registry.py --port N [--port-file F] --cert C --key K --scenario S.json
                     [--address 127.0.0.X] [--record R.jsonl] [--lifetime SECONDS]

The other mode: quay.io's machine-os repository over HTTPS on 127.0.0.1, as the
launcher asks it whether the disk image in a classroom package is Podman's own. It
hands out the anonymous pull token (GET /v2/auth?service=quay.io&scope=repository:
podman/machine-os:pull answers {"token": …}) and serves manifests by digest (GET
/v2/podman/machine-os/manifests/sha256:<hex>, with "Authorization: Bearer <token>";
without it 401 and a WWW-Authenticate challenge, as quay.io answers; an unknown digest
404 MANIFEST_UNKNOWN). The scenario:

    {"disks": ["PATH", …]}           the manifest of each disk file (one layer: its
                                     digest and size; stand_in_files.machine_os_manifest)
    {"manifests": {"sha256:<hex>": "TEXT"}}   these texts under these digests, as they
                                     are (a digest that is not the text's own, say)
    {"token_status": 503}            the token request answers this, with no token
    {"manifest_status": 500}         every manifest request answers this
    {"manifest_pad": N}              N spaces after each manifest (a huge answer)

It also plays builds.coreos.fedoraproject.org, where Fedora CoreOS publishes each
build's metadata (GET /prod/streams/<stream>/builds/<build id>/<arch>/meta.json; an
unknown build 404), as the launcher asks it whether 4.9's disk is Fedora's own:

    {"coreos_disks": ["PATH", …]}    the meta.json of the build each disk file's name
                                     gives (stand_in_files.coreos_build_metadata)
    {"builds": {"/prod/streams/…/meta.json": "TEXT"}}   these texts at these paths

Every request is recorded as fake_publisher records its own.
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
from stand_in_files import (  # noqa: E402
    append_json_line, coreos_build_metadata, machine_os_manifest)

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


REPOSITORY = "podman/machine-os"
TOKEN = "anonymous-pull-token"


def machine_os_handler():
    """The machine-os repository's answers (fake_publisher's TLS server runs them)."""
    import hashlib
    import urllib.parse
    from stand_in_http import StandInHandler

    class MachineOs(StandInHandler):
        def answer(self, status, body, content_type="application/json", headers=()):
            self.start_answer(status, [("Content-Type", content_type)] + list(headers),
                              length=len(body))
            if self.command != "HEAD":
                self.wfile.write(body)

        def manifests(self):
            scenario = self.server.scenario
            served = {}
            for path in scenario.get("disks", []):
                with open(path, "rb") as f:
                    text = machine_os_manifest(f.read())
                served["sha256:" + hashlib.sha256(text).hexdigest()] = text
            for digest, text in scenario.get("manifests", {}).items():
                served[digest] = text.encode()
            return served

        def builds(self):
            scenario = self.server.scenario
            served = {}
            for path in scenario.get("coreos_disks", []):
                name = os.path.basename(path)
                release = name[len("fedora-coreos-"):name.index("-qemu.")]
                arch = name[name.index("-qemu.") + len("-qemu."):-len(".qcow2.xz")]
                stream = {"1": "next", "2": "testing", "3": "stable"}[release.split(".")[2]]
                with open(path, "rb") as f:
                    served["/prod/streams/%s/builds/%s/%s/meta.json" % (stream, release, arch)] = (
                        coreos_build_metadata(f.read(), name))
            for at, text in scenario.get("builds", {}).items():
                served[at] = text.encode()
            return served

        def do_GET(self):  # noqa: N802
            self.record_request(b"")
            scenario = self.server.scenario
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/prod/streams/"):
                text = self.builds().get(url.path)
                if text is None:
                    return self.answer(404, b"<html>Not Found</html>", "text/html")
                return self.answer(200, text)
            if url.path == "/v2/auth":
                query = urllib.parse.parse_qs(url.query)
                if "token_status" in scenario:
                    return self.answer(scenario["token_status"], b'{"error":"unavailable"}')
                if query.get("scope") != ["repository:%s:pull" % REPOSITORY]:
                    return self.answer(400, b'{"error":"invalid scope"}')
                return self.answer(200, json.dumps({"token": TOKEN}).encode())
            prefix = "/v2/%s/manifests/" % REPOSITORY
            if not url.path.startswith(prefix):
                return self.answer(404, b'{"errors":[{"code":"NAME_UNKNOWN"}]}')
            if self.headers.get("Authorization") != "Bearer " + TOKEN:
                challenge = ('Bearer realm="https://quay.io/v2/auth",service="quay.io",'
                             'scope="repository:%s:pull"' % REPOSITORY)
                return self.answer(401, b'{"errors":[{"code":"UNAUTHORIZED"}]}',
                                   headers=[("WWW-Authenticate", challenge)])
            if "manifest_status" in scenario:
                return self.answer(scenario["manifest_status"], b'{"errors":[]}')
            text = self.manifests().get(url.path[len(prefix):])
            if text is None:
                return self.answer(404, b'{"errors":[{"code":"MANIFEST_UNKNOWN"}]}')
            text += b" " * int(scenario.get("manifest_pad", 0))
            self.answer(200, text, "application/vnd.oci.image.manifest.v1+json")

    return MachineOs


def serve_machine_os(argv):
    import ssl
    from fake_publisher import Server
    from stand_in_http import load_scenario, serve_until_lifetime, server_arguments
    p = server_arguments("Stand-in for quay.io's machine-os repository, on 127.0.0.1.")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--address", default="127.0.0.1", help="a loopback address to listen on")
    args = p.parse_args(argv)
    if not args.address.startswith("127."):
        p.error("--address must be a loopback address")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    server = Server(args, load_scenario(args.scenario), context)
    server.RequestHandlerClass = machine_os_handler()
    serve_until_lifetime(server, args.port_file, args.lifetime)


def main():
    if "--port" in sys.argv[1:]:
        return serve_machine_os(sys.argv[1:])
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
