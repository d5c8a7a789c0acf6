"""Appends one JSON line per stand-in call to the file named by FAKE_RECORD.

Tests read that file to see what the launcher asked of osascript, open and
podman. Several tools may run at once (the launcher starts some in parallel),
so each line goes out in a single write() on an O_APPEND descriptor: the kernel
then appends it whole, and lines never interleave.
"""
import json
import os
import time


def record(tool, argv):
    path = os.environ.get("FAKE_RECORD")
    if not path:
        return
    line = json.dumps({"tool": tool, "argv": list(argv), "time": time.time()}) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)
