"""Hands a dialog, notification or open request to a person via FAKE_UI_SOCKET.

In the demo a driver listens on that Unix socket and shows each request at the
terminal, so a person can play the Mac user. Each call sends one JSON line; a
dialog then waits for one line back, the label of the pressed button.
"""
import json
import os
import socket

UNREACHABLE = None


def send(message, want_answer):
    """Returns the answer line without its line feed ("" when none is awaited,
    or when the person dismissed the dialog), or UNREACHABLE when no driver
    listens, so the caller can fall back to its unattended behaviour."""
    path = os.environ.get("FAKE_UI_SOCKET")
    if not path:
        return UNREACHABLE
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    with sock:
        try:
            sock.connect(path)
            sock.sendall((json.dumps(message) + "\n").encode("utf-8"))
        except OSError:
            return UNREACHABLE
        if not want_answer:
            return ""
        try:
            line = sock.makefile("rb").readline()
        except OSError:
            line = b""
    # Only the line feed goes: a label's own blanks are part of the answer.
    return line.decode("utf-8", "replace").rstrip("\n")
