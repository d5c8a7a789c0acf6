"""What the stand-in servers (fake_ollama.py, fake_publisher.py) share: a threaded
HTTP/1.1 server on 127.0.0.1 that appends every request it reads to a record file
as one JSON line, and runs until its lifetime is over.

Not a program of its own; the two servers import it from their own directory.
"""

import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RecordingServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128
    # A client that goes away mid-answer is normal here (time-outs, dropped probes).
    quiet_errors = (ConnectionError, TimeoutError)

    def __init__(self, port, handler_class, scenario, record_path):
        """Binds at once; a subclass sets up whatever may refuse to start first."""
        self.scenario = scenario
        self.record_path = record_path
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), handler_class)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], self.quiet_errors):
            return
        super().handle_error(request, client_address)

    def record(self, entry):
        if not self.record_path:
            return
        data = (json.dumps(entry, ensure_ascii=False) + "\n").encode()
        # One O_APPEND write per line, so concurrent requests' lines never interleave
        # and a reader never meets half a line.
        with self.lock:
            fd = os.open(self.record_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                os.write(fd, data)
            finally:
                os.close(fd)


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
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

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


def write_atomically(path, text):
    """Writes to a temporary name and renames, so a reader never sees half a file."""
    tmp = f"{path}.tmp.{os.getpid()}.{threading.get_ident()}"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def load_scenario(path):
    """The scenario file's object; {} without one, so every key takes its default."""
    if not path:
        return {}
    with open(path) as f:
        return json.load(f)


def serve_until_lifetime(server, port_file, lifetime):
    """Announces the port, then serves until `lifetime` seconds are over, so a
    server whose test died does not linger."""
    if port_file:
        write_atomically(port_file, f"{server.server_address[1]}\n")
    timer = threading.Timer(lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    server.server_close()
