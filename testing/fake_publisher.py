#!/usr/bin/env python3
"""Stand-in for the publisher's web server that holds fjelltavlaren.html.

    fake_publisher.py --port N [--port-file F] --cert C --key K [--scenario S.json]
                      [--record R.jsonl] [--lifetime SECONDS]

HTTPS only, with a certificate from make_test_ca.sh. HTTP/1.1 with keep-alive.
The page is served at /software/fjelltavlaren/fjelltavlaren.html (any query
string accepted); every other path gets 404.

Options
  --port N           TCP port on 127.0.0.1; 0 takes a free one (443 inside the
                     end-to-end tests' network namespace).
  --port-file F      once listening, the port number is written to F (atomically).
  --cert C --key K   PEM certificate chain and private key.
  --scenario S.json  how to behave; keys below.
  --record R.jsonl   every request appended as one JSON line
                     {"method": "GET", "path": "/software/...", "headers": {...},
                      "body": ""}, the same shape as fake_ollama.py's.
  --lifetime S       stop by itself after S seconds (default 600).

Scenario keys (all optional)
  "body": "text"        the page (UTF-8). Default: a small HTML page containing
                        the word "Fjelltavlaren" (DEFAULT_PAGE below).
  "body_file": "path"   the page is this file's bytes, read on every request, so
                        a test may change it between requests.
  "status": 404         status for the page; anything but 200 sends a short HTML
                        error page instead of the page, so a stored error page
                        would be told apart from the real one.
  "gzip": true          compress the answer (Content-Encoding: gzip,
                        Vary: Accept-Encoding) when the request's Accept-Encoding
                        allows gzip (gzip, x-gzip or *, q not 0); otherwise plain.
  "delay": seconds      wait this long after reading a request before answering
                        (every request, redirects included).
  "content_type": "application/json"
                        the page's Content-Type, sent as given; null sends none.
                        Default "text/html; charset=utf-8". Error pages and
                        redirects keep text/html.
  "framing": "length"   how the page's end is marked: Content-Length (default);
             "chunked"  Transfer-Encoding: chunked, one chunk per piece, then the
                        zero-length chunk;
             "close"    neither: "Connection: close", and the end of the body is
                        the end of the connection, after a TLS close_notify as a
                        well-behaved server sends it.
  "cut": "length"       send Content-Length of the whole body, then half of the
                        body's bytes (after compression, if any), then close the
                        connection (no TLS close_notify).
         "chunked"      Transfer-Encoding: chunked, half the body as one chunk,
                        then close without the final zero-length chunk.
         "close"        neither length nor chunks: half the body, then a TCP close
                        with no TLS close_notify, which a client cannot tell from
                        the end of the page by the connection alone.
  "redirects": N        N redirects before the page: the page path answers 302 to
                        /r/1, /r/k to /r/k+1, and /r/N-1 to the page path with
                        "?hops=N", which is served. Exactly N 302 answers in all,
                        each with an absolute https Location on the request's Host.
  "redirect_to": URL     the page path answers 302 with this Location, as it is
                        (for a redirect to another scheme or host).
  "pieces": ["a", "b"]  the page is these texts joined, each written on its own
                        after a pause of "piece_pause" seconds (default 0.05), so
                        that the client reads them apart; never compressed.
  "big_bytes": N        the page is an HTML document of exactly N bytes, generated
                        while sending in 64 KiB chunks, never held whole; always
                        sent without compression. "cut" applies to it too.
"""

import gzip
import os
import socket
import ssl
import sys
import time

# The shared server parts sit beside this file wherever it was copied or linked;
# no bytecode cache is left behind in that folder.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from stand_in_http import (RecordingServer, StandInHandler, load_scenario,  # noqa: E402
                           serve_until_lifetime, server_arguments)

PAGE_PATH = "/software/fjelltavlaren/fjelltavlaren.html"
CHUNK = 64 * 1024
HTML_TYPE = "text/html; charset=utf-8"

DEFAULT_PAGE = """<!DOCTYPE html>
<html lang="nb">
<head><meta charset="utf-8"><title>Fjelltavlaren</title></head>
<body>
<h1>Fjelltavlaren</h1>
<p>Spør språkmodellen om fjellene i Norge.</p>
<script>const OLLAMA = "http://127.0.0.1:11434";</script>
</body>
</html>
"""

BIG_HEAD = (b'<!DOCTYPE html>\n<html lang="nb">\n<head><meta charset="utf-8">'
            b"<title>Fjelltavlaren</title></head>\n<body>\n")
BIG_FOOT = b"</body>\n</html>\n"
BIG_LINE = b"<p>Fjelltavlaren: fyllinnhold for en stor nedlasting.</p>\n"


def error_page(status, reason):
    return (f"<html>\r\n<head><title>{status} {reason}</title></head>\r\n<body>\r\n"
            f"<center><h1>{status} {reason}</h1></center>\r\n</body>\r\n</html>\r\n").encode()


def big_page(size):
    """The N-byte page as a sequence of pieces of at most 64 KiB."""
    if size <= len(BIG_HEAD) + len(BIG_FOOT):
        yield (BIG_HEAD + BIG_FOOT)[:size]
        return
    yield BIG_HEAD
    block = BIG_LINE * (CHUNK // len(BIG_LINE))
    left = size - len(BIG_HEAD) - len(BIG_FOOT)
    while left > 0:
        piece = block[:left]
        left -= len(piece)
        yield piece
    yield BIG_FOOT


def gzip_allowed(accept_encoding):
    allowed = {}
    for item in accept_encoding.split(","):
        name, _, params = item.strip().partition(";")
        q = 1.0
        for param in params.split(";"):
            k, _, v = param.strip().partition("=")
            if k.strip().lower() == "q":
                try:
                    q = float(v)
                except ValueError:
                    q = 0.0
        if name:
            allowed[name.strip().lower()] = q > 0
    for name in ("gzip", "x-gzip"):
        if name in allowed:
            return allowed[name]
    return allowed.get("*", False)


class Server(RecordingServer):
    request_queue_size = 64
    # A failed handshake is as normal here as a client giving up mid-answer.
    quiet_errors = RecordingServer.quiet_errors + (ssl.SSLError,)

    def __init__(self, args, scenario, context):
        self.context = context
        super().__init__(args.port, Handler, scenario, args.record,
                         getattr(args, "address", "127.0.0.1"))

    def finish_request(self, request, client_address):
        # The handshake happens here, in the connection's own thread, so a client
        # that connects and stalls cannot hold up the accept loop.
        try:
            request.settimeout(30)
            conn = self.context.wrap_socket(request, server_side=True)
            conn.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


class Handler(StandInHandler):
    def version_string(self):
        return "nginx"

    def dispatch(self):
        self.record_request(self.read_body())
        sc = self.server.scenario
        if sc.get("delay"):
            time.sleep(float(sc["delay"]))
        path, _, query = self.path.partition("?")
        hops = int(sc.get("redirects", 0))
        if path == PAGE_PATH and sc.get("redirect_to"):
            return self.simple(302, error_page(302, "Found"), [("Location", sc["redirect_to"])])
        if path == PAGE_PATH and hops > 0 and not query:
            return self.redirect(1 if hops > 1 else None, hops)
        if path.startswith("/r/") and hops > 1:
            try:
                k = int(path[3:])
            except ValueError:
                k = 0
            if 1 <= k < hops:
                return self.redirect(k + 1 if k + 1 < hops else None, hops)
        if path != PAGE_PATH:
            return self.simple(404, error_page(404, "Not Found"))
        status = int(sc.get("status", 200))
        if status != 200:
            return self.simple(status, error_page(status, self.responses.get(status, ("Error",))[0]))
        self.page()

    do_GET = do_HEAD = do_POST = dispatch

    def redirect(self, step, hops):
        host = self.headers.get("Host") or "localhost:%d" % self.server.server_address[1]
        target = f"/r/{step}" if step else f"{PAGE_PATH}?hops={hops}"
        self.simple(302, error_page(302, "Found"), [("Location", f"https://{host}{target}")])

    def start(self, status, headers, length, framing="length", content_type=HTML_TYPE):
        """The status line and headers, the page's type first; `framing` says how
        the body's end is marked (see start_answer)."""
        typed = [("Content-Type", content_type)] if content_type is not None else []
        self.start_answer(status, typed + list(headers), length, framing)

    def simple(self, status, body, headers=()):
        self.start(status, headers, len(body))
        if self.command != "HEAD":
            self.wfile.write(body)

    def close_cleanly(self):
        """Ends a close-delimited answer as a well-behaved server does: TLS
        close_notify, then the TCP close."""
        self.close_connection = True
        try:
            self.connection.settimeout(5)
            self.connection.unwrap()
        except (OSError, ValueError):
            pass  # the client went first; it has the whole body either way

    def page(self):
        sc = self.server.scenario
        headers = [("Last-Modified", "Mon, 14 Dec 2026 08:00:00 GMT")]
        pause = 0.0
        if "big_bytes" in sc:
            size = int(sc["big_bytes"])
            pieces = big_page(size)
        elif "pieces" in sc:
            parts = [str(p).encode() for p in sc["pieces"]]
            size, pieces = sum(map(len, parts)), iter(parts)
            pause = float(sc.get("piece_pause", 0.05))
        else:
            if "body_file" in sc:
                with open(sc["body_file"], "rb") as f:
                    data = f.read()
            else:
                data = str(sc.get("body", DEFAULT_PAGE)).encode()
            if sc.get("gzip") and gzip_allowed(self.headers.get("Accept-Encoding", "")):
                data = gzip.compress(data, mtime=0)
                headers += [("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")]
            size, pieces = len(data), iter([data])
        cut = sc.get("cut")
        framing = cut or sc.get("framing", "length")
        self.start(200, headers, size, framing, sc.get("content_type", HTML_TYPE))
        if self.command == "HEAD":
            return
        left = size // 2 if cut else size
        for piece in pieces:
            piece = piece[:left]
            if pause:
                time.sleep(pause)
            if piece:
                if framing == "chunked":
                    self.write_chunk(piece)
                else:
                    self.wfile.write(piece)
            left -= len(piece)
            if left <= 0:
                break
        if cut:
            self.drop_connection()
        elif framing == "chunked":
            self.end_chunks()
        elif framing == "close":
            self.close_cleanly()


def main():
    p = server_arguments("Stand-in HTTPS server for the page, on 127.0.0.1.")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    scenario = load_scenario(args.scenario)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    serve_until_lifetime(Server(args, scenario, context), args.port_file, args.lifetime)


if __name__ == "__main__":
    main()
