"""What every stand-in does with files: append a record line, change a shared file
under a lock, replace a file in one step, read a scenario.

The servers (fake_ollama.py, fake_publisher.py), the command-line tools in
fake_tools/ and the sandbox all import it. The tools find it one folder up in the
source tree, or beside themselves where the sandbox copied them.
"""
import contextlib
import fcntl
import json
import os
import tempfile
import time


def append_json_line(path, value):
    """Appends `value` as one JSON line in a single write() on an O_APPEND
    descriptor: the kernel appends it whole, so lines from concurrent writers
    (parallel tool calls, a server's request threads) never interleave and a
    reader never meets half a line."""
    data = (json.dumps(value, ensure_ascii=False) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def record_call(tool, argv, extra=None):
    """One line per tool call in FAKE_RECORD, when set: what tests read to see
    what the launcher asked of osascript, open and podman. `extra` adds keys of
    the tool's own to the line."""
    path = os.environ.get("FAKE_RECORD")
    if path:
        line = {"tool": tool, "argv": list(argv), "time": time.time()}
        line.update(extra or {})
        append_json_line(path, line)


@contextlib.contextmanager
def locked(path):
    """Serialises read-modify-write of `path` between processes (the podman state,
    the dialog answer queue) with an flock on a lock file beside it."""
    fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # closing releases the lock


def replace_atomically(path, data):
    """Writes `data` (bytes or text) to a fresh name beside `path` and renames it
    over `path`, so a reader sees the old content or the new, never half of it,
    even if the writer dies mid-way."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


class ScenarioError(Exception):
    pass


def load_scenario(path):
    """The scenario file's JSON object; {} without a file, so every key takes its
    default. A file that cannot be read or is no JSON object raises ScenarioError,
    which each caller reports in its own way."""
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    except (OSError, ValueError) as e:
        raise ScenarioError("cannot read scenario %s: %s" % (path, e)) from None
    if not isinstance(scenario, dict):
        raise ScenarioError("scenario %s is not a JSON object" % path)
    return scenario


def machine_os_manifest(disk, title="podman-machine.raw.zst"):
    """The manifest of a machine-os disk artifact as quay.io/podman/machine-os serves it:
    an OCI image manifest with one layer, the compressed disk `disk` (bytes). Podman
    names its download after this text's SHA-256; the registry stand-in serves it by
    that digest."""
    import hashlib
    return json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "artifactType": "application/vnd.podman.machine-os",
        "config": {"mediaType": "application/vnd.oci.empty.v1+json",
                   "digest": "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
                   "size": 2},
        "layers": [{"mediaType": "application/zstd",
                    "digest": "sha256:" + hashlib.sha256(disk).hexdigest(), "size": len(disk),
                    "annotations": {"org.opencontainers.image.title": title}}]},
        separators=(",", ":")).encode()


def coreos_build_metadata(disk, name):
    """The meta.json of the Fedora CoreOS build whose QEMU disk `disk` (bytes) is,
    published under the upstream file name `name`, trimmed to what matters: images.qemu
    with its path, sha256 and size, beside a little of what else a build records."""
    import hashlib
    release = name[len("fedora-coreos-"):name.index("-qemu.")]
    return json.dumps({
        "buildid": release, "name": "fedora-coreos", "coreos-assembler.basearch":
        name[name.index("-qemu.") + len("-qemu."):-len(".qcow2.xz")],
        "images": {
            "metal": {"path": name.replace("-qemu.", "-metal.").replace(".qcow2.xz", ".raw.xz"),
                      "sha256": "0" * 64, "size": 1},
            "qemu": {"path": name, "sha256": hashlib.sha256(disk).hexdigest(),
                     "size": len(disk), "uncompressed-sha256": "1" * 64}}},
        indent=2).encode()
