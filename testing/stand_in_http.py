"""What the stand-in servers (fake_ollama.py, fake_publisher.py) share: a threaded
HTTP/1.1 server on 127.0.0.1 that appends every request it reads to a record file
as one JSON line, answers with a Content-Length or chunked body, and runs until
its lifetime is over.

Not a program of its own; the two servers import it from their own directory.
"""

import argparse
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from stand_in_files import append_json_line, load_scenario, replace_atomically

__all__ = ["RecordingServer", "StandInHandler", "load_scenario", "replace_atomically",
           "serve_until_lifetime", "server_arguments"]


class RecordingServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128
    # A client that goes away mid-answer is normal here (time-outs, dropped probes).
    quiet_errors = (ConnectionError, TimeoutError)

    def __init__(self, port, handler_class, scenario, record_path, address="127.0.0.1"):
        """Binds at once (to a loopback `address`); a subclass sets up whatever may refuse
        to start first."""
        self.scenario = scenario
        self.record_path = record_path
        self.lock = threading.Lock()  # for a subclass's own shared state
        super().__init__((address, port), handler_class)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], self.quiet_errors):
            return
        super().handle_error(request, client_address)

    def record(self, entry):
        """Appends what was asked, with the time it was recorded (seconds since the
        epoch), so a test can order requests against the tools' own records."""
        if self.record_path:
            append_json_line(self.record_path, dict(entry, time=time.time()))


class StandInHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Real servers send with TCP_NODELAY (Go does by default); without it a reply
    # written in two pieces waits on the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # tests read stderr; keep it for real faults
        pass

    def handle(self):
        try:
            super().handle()
        except self.server.quiet_errors:
            self.close_connection = True

    def read_body(self):
        """The request body, sent with a Content-Length or chunked (Go's servers
        take either form)."""
        if "chunked" not in self.headers.get("Transfer-Encoding", "").lower():
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n > 0 else b""
        out = bytearray()
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(out)
            out += self.rfile.read(size)
            self.rfile.readline()

    def start_answer(self, status, headers=(), length=None, framing=None):
        """Status line, the headers in the order given, then how the body's end is
        marked (`framing`): "length", a Content-Length of `length` (the default
        when a length is given); "chunked" (the default without one), the body
        then goes out through write_chunk and end_chunks; "close", neither:
        Connection: close, and the end of the connection ends the body."""
        framing = framing or ("chunked" if length is None else "length")
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def write_chunk(self, data):
        if data:  # an empty chunk would end the body
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def end_chunks(self):
        self.wfile.write(b"0\r\n\r\n")

    def record_request(self, body):
        """Records the request just read: header names as the client spelled them,
        repeated headers joined the way HTTP allows."""
        self.server.record({
            "method": self.command, "path": self.path,
            "headers": {k: ", ".join(self.headers.get_all(k)) for k in dict.fromkeys(self.headers.keys())},
            "body": body.decode("utf-8", "replace")})

    def drop_connection(self):
        """Ends the connection mid-answer, as when the server or the network dies:
        a FIN with no last chunk and no TLS close_notify; what was sent before
        still arrives."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_until_lifetime(server, port_file, lifetime):
    """Announces the port, then serves until `lifetime` seconds are over, so a
    server whose test died does not linger."""
    if port_file:
        replace_atomically(port_file, f"{server.server_address[1]}\n")
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    server.server_close()


def server_arguments(description):
    """The options every stand-in server takes: where it listens and announces its port,
    what it plays, where it records, and how long it lives. A server adds its own."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--port-file")
    p.add_argument("--scenario")
    p.add_argument("--record")
    p.add_argument("--lifetime", type=float, default=600)
    return p
