"""Read-modify-write of a small file shared by concurrent stand-in calls.

The podman state and the dialog answer queue are changed by separate processes
that may run at the same time. An flock on a lock file beside the data file
serialises the changes, and the new content replaces the old one by rename,
so a reader never sees half a file even if a writer dies mid-way.
"""
import contextlib
import fcntl
import os
import tempfile


@contextlib.contextmanager
def locked(path):
    fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # closing releases the lock


def replace_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
