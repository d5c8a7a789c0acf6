#!/usr/bin/env python3
"""Runs the launcher binary, unchanged, on a make-believe Mac.

    sandbox.py --binary PATH --page-url URL --scenario SCENARIO.json --out DIR
               [--interactive-socket PATH]
    sandbox.py --check          exit 0 when a run is possible here, else 77

The launcher reads no options and no configuration: what it meets is decided
by the machine around it. So the sandbox builds that machine. It re-executes
itself under `unshare --net --mount --pid --fork`; in there only loopback
exists (nothing can leave the machine), mounts are private (nothing leaks to
the host), and when the sandbox ends the kernel ends every process it started,
detached servers included. A tmpfs becomes a private root with the host's
system directories bound in read-only, and inside it the things a teacher's
Mac has and this machine lacks: /Applications, the osascript and open
stand-ins at /usr/bin and launchctl at /bin/launchctl (laid over the host's
folder), decoys of theirs in the
folders PATH searches first, /opt/podman/bin with the podman stand-in, a
fresh home /Users/laerer, the publisher's host resolved to 127.0.0.1 and a
throwaway CA in the system trust bundle. The binary then runs in that root
with an environment like the one Finder gives an application.

The scenario keys are documented in README.md beside this file. Results land
in --out (see README.md). Exit status: 0 when the run took place (whatever
the launcher's own exit status; see result.json), 77 when namespaces cannot be
made here (a message beginning "skipped: " says why), 2 for a broken setup.
"""
import argparse
import ctypes
import errno
import fcntl
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77
BROKEN = 2

HERE = os.path.dirname(os.path.realpath(__file__))
TESTING = os.path.dirname(HERE)
FAKE_TOOLS = os.path.join(TESTING, "fake_tools")
TOOL_HELPERS = [os.path.join(FAKE_TOOLS, "_ui_socket.py"), os.path.join(FAKE_TOOLS, "_mac_apps.py"),
                os.path.join(TESTING, "stand_in_files.py")]
SERVERS = ["fake_ollama.py", "fake_publisher.py", "stand_in_http.py", "stand_in_files.py",
           "fake_proxy.py", "fake_registry.py"]
MACHINE_OS_HOST = "quay.io"  # where Podman's machine-os repository is; the stand-in's with machine_os
MACHINE_OS_ADDRESS = "127.0.0.2"  # its own loopback address: the publisher may hold :443
COREOS_BUILDS_HOST = "builds.coreos.fedoraproject.org"  # Fedora CoreOS's build metadata: the same stand-in
sys.path.insert(0, TESTING)
from stand_in_files import ScenarioError, load_scenario as read_scenario  # noqa: E402

HOME = "/Users/laerer"
SUPPORT_DIR = HOME + "/Library/Application Support/Fjelltavlaren"
LOG_PATH = HOME + "/Library/Logs/Fjelltavlaren.log"
HTML_PATH = SUPPORT_DIR + "/fjelltavlaren.html"
LOCK_PATH = SUPPORT_DIR + "/.lock"
APP_BINARY = "/Applications/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer"
OLLAMA_APP = "/Applications/Ollama.app"
# The launcher runs launchctl by its full path; /bin here is the host's, read-only,
# so the stand-in is laid over it from this folder of the root.
STAND_INS = "/opt/stand-ins"          # servers; a Mac would not have this, the launcher never looks
WORK = "/sandbox"                     # --out, as the processes inside see it
UI_DIR = "/var/run/fjelltavlaren-ui"  # where --interactive-socket's directory appears inside
REGISTRY_DIR = "/var/run/fjt-registry"  # where the scenario's registry socket's folder appears
# The directories the launcher puts in front of PATH, plus the Finder's own.
SEARCHED_DIRS = ["/opt/local/bin", "/opt/local/sbin", "/opt/podman/bin", "/opt/homebrew/bin",
                 "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]
FINDER_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
PYTHON = "/usr/bin/python3"           # the stand-ins' "#!/usr/bin/env python3" on that PATH
DEFAULT_TIMEOUT = 120
# The home's own volume: tmpfs's size is a limit, not an allocation, so a Mac
# with room to spare costs nothing. The launcher reads its free space.
DEFAULT_HOME_VOLUME = "100G"
TMPFS_SIZE = re.compile(r"[1-9][0-9]*[kKmMgG]?")

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_REMOUNT = 1, 2, 4, 32
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18
MNT_DETACH = 2
# The host's folders the root shows, read-only.
HOST_SYSTEM_DIRS = ("usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32")
# Copies of stand-ins that sit in the host's read-only system folders (/usr/bin/osascript),
# one staging folder for each such system folder, laid over it.
SYSTEM_STAGING = "/opt/stand-ins-system"
# Programs of the tools' names in folders PATH searches before /usr/bin, where another
# account may have put them (Homebrew's /opt/homebrew/bin, /usr/local/bin): each records
# that it ran, and the launcher must never run one.
DECOY_DIRS = ["/opt/local/bin", "/opt/homebrew/bin", "/usr/local/bin"]
DECOY = ("#!/bin/sh\n"
         "printf '{\"tool\": \"decoy\", \"argv\": [\"%s\"], \"time\": 0}\\n' \"$0\""
         " >> \"$FAKE_RECORD\"\n"
         "exit 1\n")


class Skip(Exception):
    pass


class Broken(Exception):
    pass


# ---- outside: checks and re-execution ------------------------------------------

def why_unavailable():
    """The reason a sandbox cannot be made here, or None."""
    if not sys.platform.startswith("linux"):
        return "the sandbox needs Linux namespaces; this is %s" % sys.platform
    if os.geteuid() != 0:
        return "the sandbox needs root for unshare --net --mount (running as uid %d)" % os.geteuid()
    if not shutil.which("unshare"):
        return "unshare(1) from util-linux is not installed"
    if not os.path.exists(PYTHON):
        return "%s is missing; the stand-ins run with it inside the private root" % PYTHON
    try:
        trial = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unshare could not run: %s" % e
    if trial.returncode != 0:
        return "namespaces cannot be made here: %s" % (trial.stderr.strip() or "unshare failed")
    return None


def load_scenario(path):
    try:
        scenario = read_scenario(path)
    except ScenarioError as e:
        raise Broken(str(e))
    volume = scenario.get("home_volume", DEFAULT_HOME_VOLUME)
    if volume is not None and not (isinstance(volume, str) and TMPFS_SIZE.fullmatch(volume)):
        raise Broken("home_volume must be a tmpfs size such as \"10G\" or a number of bytes: %r"
                     % (volume,))
    return scenario


def page_address(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname:
        raise Broken("--page-url must be an https address with a host name: %r" % url)
    return parts.hostname, parts.port or 443


def outside(args):
    reason = why_unavailable()
    if reason:
        print("skipped: " + reason, flush=True)
        return SKIP
    if args.check:
        return 0
    for name in ("binary", "page_url", "scenario", "out"):
        if not getattr(args, name):
            raise Broken("--%s is required" % name.replace("_", "-"))
    if not (os.path.isfile(args.binary) and os.access(args.binary, os.X_OK)):
        raise Broken("no executable launcher at %s (build it first)" % args.binary)
    scenario = load_scenario(args.scenario)
    page_address(args.page_url)
    out = os.path.abspath(args.out)
    if os.path.isdir(out):
        shutil.rmtree(out)  # a stale result must never pass for this run's
    os.makedirs(out)

    root = tempfile.mkdtemp(prefix="fjt-root-")
    inner = [shutil.which("unshare"), "--net", "--mount", "--pid", "--fork", "--kill-child",
             sys.executable, os.path.realpath(__file__), "--inside", root,
             "--binary", os.path.abspath(args.binary), "--page-url", args.page_url,
             "--scenario", os.path.abspath(args.scenario), "--out", out]
    if args.interactive_socket:
        inner += ["--interactive-socket", os.path.abspath(args.interactive_socket)]
    bound = float(scenario.get("timeout", DEFAULT_TIMEOUT)) + 60  # setup and collection
    # A terminating caller (ctest's time-out, Ctrl-C in the demo) must still end the
    # namespace and clean up the mount point, so SIGTERM unwinds like Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    child = None
    try:
        child = subprocess.Popen(inner, stdin=subprocess.DEVNULL)
        try:
            return child.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            print("sandbox: gave up after %.0f s" % bound, file=sys.stderr)
            return BROKEN
    finally:
        if child is not None and child.poll() is None:
            child.kill()  # --kill-child takes the namespace's processes with it
            child.wait()
        try:
            os.rmdir(root)  # only the empty mount point is left on the host
        except OSError:
            pass


# ---- inside: the private root --------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_void_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def mount(source, target, fstype=None, flags=0, data=None):
    enc = lambda s: None if s is None else os.fsencode(s)  # noqa: E731
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


def unmount(target):
    if _libc.umount2(os.fsencode(target), MNT_DETACH) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "umount %s: %s" % (target, os.strerror(e)))


def bind(source, target, read_only=False, recursive=False):
    mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))
    if read_only:
        mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID)


def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def write_json(path, value):
    write(path, json.dumps(value, ensure_ascii=False, indent=1) + "\n")


class Mac:
    """The private root and what runs in it."""

    def __init__(self, args, scenario):
        self.args = args
        self.scenario = scenario
        self.root = args.inside
        self.out = args.out
        self.host, self.port = page_address(args.page_url)
        self.timeout = float(scenario.get("timeout", DEFAULT_TIMEOUT))
        self.deadline = time.monotonic() + self.timeout
        self.notes = open(os.path.join(self.out, "sandbox.txt"), "a", encoding="utf-8")
        self.overlaid = set()  # system folders with stand-ins laid over them

    def note(self, text):
        self.notes.write("%.3f  %s\n" % (time.time(), text))
        self.notes.flush()

    def at(self, path):
        """The host-side path of a path inside the root."""
        return os.path.join(self.root, path.lstrip("/"))

    def work(self, name):
        """A file in --out, as (host path, inside path)."""
        return os.path.join(self.out, name), WORK + "/" + name

    # -- the machine --

    def build(self):
        try:
            mount(None, "/", None, MS_REC | MS_PRIVATE)
            mount("tmpfs", self.root, "tmpfs", MS_NOSUID, "mode=755,size=256m")
        except OSError as e:
            raise Skip("mounts cannot be made here: %s" % e)
        loopback_up()
        for name in HOST_SYSTEM_DIRS:
            host = "/" + name
            if os.path.islink(host):
                os.symlink(os.readlink(host), self.at(host))
            elif os.path.isdir(host):
                os.mkdir(self.at(host))
                bind(host, self.at(host), read_only=True, recursive=True)
        os.mkdir(self.at("/dev"))
        bind("/dev", self.at("/dev"), recursive=True)
        os.mkdir(self.at("/proc"))
        mount("proc", self.at("/proc"), "proc", MS_NOSUID | MS_NODEV)
        for d in ("/tmp", "/var/tmp"):
            os.makedirs(self.at(d))
            os.chmod(self.at(d), 0o1777)
        os.makedirs(self.at(WORK))
        bind(self.out, self.at(WORK))
        os.makedirs(self.at(HOME))
        self.home_volume()
        os.makedirs(self.at("/Applications"))

        self.trust_and_resolve()
        self.install_tools()
        self.hide_podman()
        os.makedirs(os.path.dirname(self.at(APP_BINARY)))
        shutil.copy2(self.args.binary, self.at(APP_BINARY))
        self.place_firefox()
        self.classroom_mounts()
        self.seed()
        if self.args.interactive_socket:
            os.makedirs(self.at(UI_DIR))
            bind(os.path.dirname(self.args.interactive_socket), self.at(UI_DIR))

    def home_volume(self):
        """The home on a volume of its own of the scenario's size (tmpfs's k, m, g
        are binary: "10G" is 10.7 GB), so the launcher's free-space check reads a
        chosen size from the system. null: the home stays on the small root."""
        size = self.scenario.get("home_volume", DEFAULT_HOME_VOLUME)
        if size is None:
            return
        mount("tmpfs", self.at(HOME), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=" + size)
        fs = os.statvfs(self.at(HOME))
        self.note("home on a tmpfs of %s: %d bytes free" % (size, fs.f_bavail * fs.f_frsize))

    def trust_and_resolve(self):
        tls = os.path.join(self.out, "input", "tls")
        registry = "machine_os" in self.scenario
        made = subprocess.run(["sh", os.path.join(TESTING, "make_test_ca.sh"), tls, self.host]
                              + ([MACHINE_OS_HOST, COREOS_BUILDS_HOST] if registry else []),
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise Broken("make_test_ca.sh failed: %s" % made.stderr.strip())
        # libcurl on Debian reads this bundle; with only the throwaway CA in it,
        # nothing but the stand-in publisher can be trusted in here.
        bundle = self.at("/etc/ssl/certs/ca-certificates.crt")
        if not os.path.exists(bundle):
            raise Broken("no system CA bundle at /etc/ssl/certs/ca-certificates.crt to replace")
        bind(os.path.join(tls, "ca.pem"), bundle)
        names, _ = self.work("input/hosts")
        write(names, "127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\t%s\n" % self.host
              + ("%s\t%s %s\n" % (MACHINE_OS_ADDRESS, MACHINE_OS_HOST, COREOS_BUILDS_HOST)
                 if registry else ""))
        bind(names, self.at("/etc/hosts"))
        # Nothing but loopback exists, so a name server could not be reached anyway;
        # an empty list makes a lookup of any other name fail at once.
        resolv, _ = self.work("input/resolv.conf")
        write(resolv, "")
        if os.path.exists(self.at("/etc/resolv.conf")):
            bind(resolv, self.at("/etc/resolv.conf"))

    def place_at_system_path(self, source, path, mode=0o755, beside=()):
        """Puts a copy of `source` at `path` inside the root, also where the folder is
        one of the host's system folders bound read-only (/usr/bin, or /bin, which
        may lead there): the folder becomes an overlay of a staging folder on the
        host's, so all it holds stays. `beside`: files that go next to it (a
        stand-in's helpers). Placing more in a folder lays it over afresh; call it
        before hide_podman, whose covers a new overlay would hide."""
        folder = os.path.dirname(path)
        real = os.path.realpath(self.at(folder))
        if real != self.root and not real.startswith(self.root + "/"):
            raise Broken("%s leads out of the root" % folder)
        inside = "/" + os.path.relpath(real, self.root)
        if self.is_system_folder(inside):
            target_dir = self.at(SYSTEM_STAGING + inside)
        else:
            target_dir = real
        os.makedirs(target_dir, exist_ok=True)
        for f in [source] + list(beside):
            shutil.copy2(f, os.path.join(target_dir, os.path.basename(f)))
        placed = os.path.join(target_dir, os.path.basename(path))
        if os.path.basename(source) != os.path.basename(path):
            os.replace(os.path.join(target_dir, os.path.basename(source)), placed)
        os.chmod(placed, mode)
        if target_dir != real:
            if inside in self.overlaid:
                unmount(real)
            # The host's folder of the same name is what the root shows there.
            mount("overlay", real, "overlay", MS_RDONLY,
                  "lowerdir=%s:%s" % (target_dir, inside))
            self.overlaid.add(inside)
        self.note("%s placed at %s" % (os.path.basename(source), path))

    @staticmethod
    def is_system_folder(inside):
        """A folder of the host's, bound in read-only by build()."""
        return inside.strip("/").split("/")[0] in HOST_SYSTEM_DIRS

    def install_tools(self):
        # The Mac's own tools where macOS keeps them: the launcher runs them by path.
        for tool in ("osascript", "open"):
            self.place_at_system_path(os.path.join(FAKE_TOOLS, tool), "/usr/bin/" + tool,
                                      beside=TOOL_HELPERS)
        decoy, _ = self.work("input/decoy")
        write(decoy, DECOY, 0o755)
        for d in DECOY_DIRS:
            for tool in ("osascript", "open"):
                self.place_at_system_path(decoy, d + "/" + tool)
        self.place_at_system_path(os.path.join(FAKE_TOOLS, "launchctl"), "/bin/launchctl",
                                  beside=TOOL_HELPERS)
        # The user's preference values: defaults, run by its full path, with its decoys.
        self.place_at_system_path(os.path.join(FAKE_TOOLS, "defaults"), "/usr/bin/defaults",
                                  beside=TOOL_HELPERS)
        for d in DECOY_DIRS:
            self.place_at_system_path(decoy, d + "/defaults")
        if self.scenario.get("podman") is not None:
            self.place_at_system_path(os.path.join(FAKE_TOOLS, "podman"), "/opt/podman/bin/podman",
                                      beside=TOOL_HELPERS)
        os.makedirs(self.at(STAND_INS))
        for f in SERVERS:
            shutil.copy2(os.path.join(TESTING, f), self.at(STAND_INS + "/" + f))

    def hide_podman(self):
        """Without Podman in the scenario, a podman elsewhere on this machine must not
        stand in for the missing one: a character device is not a regular executable."""
        if self.scenario.get("podman") is not None:
            return
        for d in SEARCHED_DIRS:
            p = self.at(d + "/podman")
            if os.path.lexists(p):
                bind("/dev/null", p)
                self.note("podman at %s hidden" % (d + "/podman"))

    def place_firefox(self):
        places = self.scenario.get("firefox", ["system"])
        for place in places:
            base = {"system": "/Applications", "user": HOME + "/Applications"}.get(place)
            if base is None:
                raise Broken("firefox: unknown place %r (system or user)" % place)
            os.makedirs(self.at(base + "/Firefox.app/Contents/MacOS"))
        if self.scenario.get("ollama_app"):
            os.makedirs(self.at(OLLAMA_APP + "/Contents/MacOS"))

    # -- a class of Macs: sticks, shares and the registry they share --

    def classroom_mounts(self):
        """`mounts`: host folders seen inside (a stick under /Volumes, a package beside the
        app or in /Library), or a small tmpfs of their own (`tmpfs` size: a full stick);
        `registry_socket`: the folder of the one registry stand-in of a whole class."""
        for m in self.scenario.get("mounts", []):
            at = self.at(m["at"])
            os.makedirs(at, exist_ok=True)
            if "tmpfs" in m:
                mount("tmpfs", at, "tmpfs", MS_NOSUID | MS_NODEV, "mode=777,size=" + m["tmpfs"])
            else:
                bind(m["host"], at, read_only=m.get("read_only", False))
            self.note("%s at %s" % (m.get("host", "tmpfs " + m.get("tmpfs", "")), m["at"]))
        socket_path = self.scenario.get("registry_socket")
        if socket_path:
            os.makedirs(self.at(REGISTRY_DIR))
            bind(os.path.dirname(socket_path), self.at(REGISTRY_DIR))

    def mounted_files(self, folders=False):
        """What each of the scenario's mounts holds at the end (its files, or its
        folders), relative to it."""
        listing = {}
        for m in self.scenario.get("mounts", []):
            top = self.at(m["at"])
            listing[m["at"]] = sorted(os.path.relpath(os.path.join(d, f), top)
                                      for d, subs, files in os.walk(top)
                                      for f in (subs if folders else files))
        return listing

    def seed(self):
        seed = self.scenario.get("seed", {})
        for key, path in (("page", HTML_PATH), ("page_tmp", HTML_PATH + ".tmp"), ("log", LOG_PATH)):
            if key in seed:
                write(self.at(path), seed[key])
        for name, text in seed.get("support_files", {}).items():
            write(self.at(SUPPORT_DIR + "/" + name), text)
        if seed.get("lock"):
            write(self.at(LOCK_PATH), "")
        for rel, text in seed.get("files", {}).items():
            write(self.at(HOME + "/" + rel), text)
        for domain, values in self.scenario.get("user_defaults", {}).items():
            plist = self.at(HOME + "/Library/Preferences/" + domain + ".plist")
            os.makedirs(os.path.dirname(plist), exist_ok=True)
            with open(plist, "wb") as f:
                plistlib.dump(values, f)

    # -- the world around it --

    def env(self):
        """What Finder gives an application, plus the stand-ins' settings."""
        _, record = self.work("calls.jsonl")
        env = {
            "HOME": HOME, "PATH": FINDER_PATH, "LANG": "nb_NO.UTF-8", "USER": "laerer",
            "LOGNAME": "laerer", "SHELL": "/bin/zsh", "TMPDIR": "/tmp/",
            "FAKE_RECORD": record,
            "FAKE_PODMAN_STATE": self.work("podman-state.json")[1],
            "FAKE_PODMAN_SCENARIO": self.work("input/podman.json")[1],
            "FAKE_OLLAMA_PROGRAM": STAND_INS + "/fake_ollama.py",
            "FAKE_DIALOG_ANSWERS": self.work("input/dialog-answers")[1],
            "FAKE_OPEN_FAIL": self.work("input/open-fail")[1],
        }
        env.update(self.mac_apps_env())
        if "open_apps" in self.scenario:
            env["FAKE_OPEN_APPS"] = self.scenario["open_apps"]
        env.update(self.system_proxy_env())
        env.update(self.managed_preferences_env())
        if "trusted_roots" in self.scenario:
            env["FJT_TEST_TRUSTED_ROOTS"] = self.work("input/trusted-roots.pem")[1]
        if self.args.interactive_socket:
            env["FAKE_UI_SOCKET"] = UI_DIR + "/" + os.path.basename(self.args.interactive_socket)
        if self.scenario.get("registry_socket"):
            env["FAKE_REGISTRY_SOCKET"] = REGISTRY_DIR + "/" + os.path.basename(self.scenario["registry_socket"])
        env.update(self.scenario.get("env", {}))
        return env

    def mac_apps_env(self):
        """Where open, osascript and launchctl keep the apps and launchd's variables."""
        return {"FAKE_MAC_APPS": self.work("mac-apps.json")[1],
                "FAKE_LAUNCHD_ENV": self.work("launchd-env.json")[1],
                "FAKE_LAUNCHCTL_SCENARIO": self.work("input/launchctl.json")[1]}

    def spawn(self, argv, env=None, stdout=subprocess.DEVNULL, **kw):
        def enter():
            os.chroot(self.root)
            os.chdir("/")
        return subprocess.Popen(argv, env=env or {"PATH": FINDER_PATH, "HOME": "/tmp"},
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                                preexec_fn=enter, **kw)

    def wait_for_file(self, host_path, process, what):
        until = time.monotonic() + 15
        while time.monotonic() < until:
            if os.path.exists(host_path):
                return
            if process.poll() is not None:
                raise Broken("%s ended at start with status %s" % (what, process.returncode))
            time.sleep(0.02)
        raise Broken("%s did not start" % what)

    def start_tls_stand_in(self, name, script, scenario, lifetime, what, *args):
        """A stand-in HTTPS server of the outside world, with the throwaway CA's
        certificate: its scenario written to input/NAME.json, its requests recorded in
        NAME-requests.jsonl, its output in NAME.out; back once it has bound its port."""
        conf, conf_inside = self.work("input/%s.json" % name)
        write_json(conf, scenario)
        port_file, port_inside = self.work("run/%s.port" % name)
        os.makedirs(os.path.dirname(port_file), exist_ok=True)
        tls = WORK + "/input/tls/"
        p = self.spawn([PYTHON, STAND_INS + "/" + script, *args,
                        "--port-file", port_inside, "--cert", tls + "server.pem",
                        "--key", tls + "server.key", "--scenario", conf_inside,
                        "--record", self.work("%s-requests.jsonl" % name)[1],
                        "--lifetime", lifetime], stdout=self.server_log(name + ".out"))
        self.wait_for_file(port_file, p, what)

    def server_log(self, name):
        return open(os.path.join(self.out, name), "ab")

    def prepare_world(self):
        lifetime = str(int(self.timeout + 30))
        ollama_scenario, ollama_scenario_inside = self.work("input/ollama.json")
        write_json(ollama_scenario, self.scenario.get("ollama", {}))
        models_state, models_state_inside = self.work("ollama-models.json")
        if "models_state" in self.scenario:
            write_json(models_state, {"models": self.scenario["models_state"]})
        _, ollama_record = self.work("ollama-requests.jsonl")

        podman = self.scenario.get("podman")
        if podman is not None:
            write_json(self.work("podman-state.json")[0], podman.get("state", {}))
            conf = {k: podman[k] for k in ("fail", "sleep", "machine_list_raw", "version",
                                           "keeps_machine_image", "change_after_check",
                                           "host_memory_mib", "swap", "cp_cut_after",
                                           "cp_spoil_blob") if k in podman}
            conf["machine_files"] = True  # HOME is the sandbox's own
            conf["ollama"] = {"port": 11434, "lifetime": int(lifetime),
                              "scenario": ollama_scenario_inside, "record": ollama_record,
                              "state": models_state_inside}
            conf["ollama"].update(podman.get("ollama", {}))  # delay, listen_after
            write_json(self.work("input/podman.json")[0], conf)

        answers = self.scenario.get("dialog_answers", [])
        write(self.work("input/dialog-answers")[0], "".join(a + "\n" for a in answers))
        write(self.work("input/open-fail")[0], "".join(l + "\n" for l in self.scenario.get("open_fail", [])))

        publisher = self.scenario.get("publisher", {})
        if publisher is not None:
            self.start_tls_stand_in("publisher", "fake_publisher.py", publisher, lifetime,
                                    "the stand-in publisher", "--port", str(self.port))
            self.note("publisher on 127.0.0.1:%d for %s" % (self.port, self.host))

        machine_os = self.scenario.get("machine_os")
        if machine_os is not None:
            self.start_tls_stand_in("machine-os", "fake_registry.py", machine_os, lifetime,
                                    "the stand-in machine-os registry", "--port", "443",
                                    "--address", MACHINE_OS_ADDRESS)
            self.note("machine-os registry on %s:443 for %s and %s"
                      % (MACHINE_OS_ADDRESS, MACHINE_OS_HOST, COREOS_BUILDS_HOST))

        write_json(self.work("input/launchctl.json")[0], self.scenario.get("launchctl", {}))
        if self.scenario.get("ollama_running"):
            port_file, port_inside = self.work("run/ollama.port")
            os.makedirs(os.path.dirname(port_file), exist_ok=True)
            env = {"PATH": FINDER_PATH, "HOME": "/tmp"}
            env.update(self.scenario.get("ollama_env", {}))
            argv = [PYTHON, STAND_INS + "/fake_ollama.py", "--port", "11434",
                    "--port-file", port_inside, "--scenario", ollama_scenario_inside,
                    "--record", ollama_record, "--state", models_state_inside,
                    "--lifetime", lifetime]
            if self.scenario.get("ollama_app"):
                self.open_ollama_app(argv, env, port_file)
            else:
                p = self.spawn(argv, env=env, stdout=self.server_log("ollama.out"))
                self.wait_for_file(port_file, p, "the stand-in Ollama")
            self.note("Ollama already running on 127.0.0.1:11434")

    def open_ollama_app(self, argv, env, port_file):
        """The server is the Ollama app's, started at login as open starts it, so the
        osascript stand-in can quit it and open start it again with launchd's
        variables (`env` is the app's own settings)."""
        write_json(self.work("mac-apps.json")[0],
                   {"apps": {OLLAMA_APP: {"name": "Ollama", "argv": argv, "env": env}}})
        opener = self.spawn([PYTHON, "/usr/bin/open", "-a", OLLAMA_APP],
                            env=dict({"PATH": FINDER_PATH, "HOME": HOME}, **self.mac_apps_env()),
                            stdout=self.server_log("ollama.out"))
        if opener.wait(timeout=30) != 0:
            raise Broken("open -a %s failed with status %s" % (OLLAMA_APP, opener.returncode))
        until = time.monotonic() + 15
        while not os.path.exists(port_file):
            if time.monotonic() > until:
                raise Broken("the stand-in Ollama app did not start")
            time.sleep(0.02)

    # -- the school's proxy --

    def system_proxy_env(self):
        """The Mac's proxy settings, through the launcher's test seam."""
        if "system_proxy" not in self.scenario:
            return {}
        return {"FJT_TEST_SYSTEM_PROXY": self.work("input/system-proxy.json")[1]}

    # -- IT's settings --

    def managed_preferences_env(self):
        """The keys of IT's configuration profile, through the launcher's test seam."""
        if "managed_preferences" not in self.scenario:
            return {}
        return {"FJT_TEST_MANAGED_PREFERENCES": self.work("input/managed-preferences.json")[1]}

    def write_input(self, key, name):
        """The scenario's `key` into input/NAME for a test seam: an object is written
        as JSON, a text as it is (for files that are no such object)."""
        if key not in self.scenario:
            return
        settings = self.scenario[key]
        path = self.work("input/" + name)[0]
        if isinstance(settings, str):
            write(path, settings)
        else:
            write_json(path, settings)

    def prepare_proxy(self, lifetime):
        """The settings file (an object is written as JSON, a text as it is) and the
        proxy stand-in on 127.0.0.1, recording each request it is asked."""
        self.write_input("system_proxy", "system-proxy.json")
        proxy = self.scenario.get("proxy")
        if proxy is None:
            return
        conf, conf_inside = self.work("input/proxy.json")
        write_json(conf, proxy)
        port_file, port_inside = self.work("run/proxy.port")
        os.makedirs(os.path.dirname(port_file), exist_ok=True)
        port = str(proxy.get("port", 3128))
        p = self.spawn([PYTHON, STAND_INS + "/fake_proxy.py", "--port", port,
                        "--port-file", port_inside, "--scenario", conf_inside,
                        "--record", self.work("proxy-requests.jsonl")[1],
                        "--lifetime", lifetime], stdout=self.server_log("proxy.out"))
        self.wait_for_file(port_file, p, "the stand-in proxy")
        self.note("proxy on 127.0.0.1:%s" % port)

    def hold_lock(self):
        """Another launcher that is still starting: it holds the lock and nothing else."""
        os.makedirs(self.at(SUPPORT_DIR), exist_ok=True)
        holder = self.spawn([PYTHON, "-c",
                             "import fcntl, os, sys, time\n"
                             "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)\n"
                             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(float(sys.argv[2]))\n", LOCK_PATH, str(self.timeout)],
                            stdout=subprocess.PIPE)
        if holder.stdout.readline().strip() != b"locked":
            raise Broken("the lock holder did not take the lock")
        self.note("lock held by pid %d" % holder.pid)

    # -- the launches --

    def tell_driver(self, message):
        """Lets the demo's driver show where one launch ends and the next begins."""
        if not self.args.interactive_socket:
            return
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.args.interactive_socket)
                s.sendall((json.dumps(message) + "\n").encode("utf-8"))
                s.makefile("rb").readline()  # the driver has shown it
            except OSError:
                pass

    def launch_arguments(self, number):
        """`launch_args`: the arguments of each launch, as IT types them in Terminal."""
        given = self.scenario.get("launch_args", [])
        return list(given[number - 1]) if number <= len(given) else []

    def launch(self, number, count):
        output = open(os.path.join(self.out, "launch-%d.out" % number), "wb")
        self.tell_driver({"kind": "launch", "number": number, "of": count})
        self.note("launch %d of %d" % (number, count))
        started = time.monotonic()
        process = self.spawn([APP_BINARY] + self.launch_arguments(number), env=self.env(),
                             stdout=output, start_new_session=True)
        result = {"number": number, "exit": None, "signal": None, "timed_out": False}
        ending = self.scenario.get("end_with_signal")
        try:
            if ending:
                result["signalled"] = self.signal_when_called(process, ending)
            rc = process.wait(timeout=max(1.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            rc = process.wait()
            result["timed_out"] = True
        if rc < 0:
            result["signal"] = -rc
        else:
            result["exit"] = rc
        result["seconds"] = round(time.monotonic() - started, 3)
        result["tools_left_running"] = self.tools_left_running()
        self.note("launch %d ended: %s" % (number, result))
        self.tell_driver({"kind": "ended", "number": number, "of": count,
                          "exit": result["exit"], "timed_out": result["timed_out"]})
        return result

    def signal_when_called(self, process, ending):
        """Sends the signal `ending["signal"]` ("SIGTERM") to the launcher once podman
        has been called with arguments beginning with `ending["podman"]` (["pull"]),
        as a logout would end it mid-command. Returns whether it was sent."""
        sig = getattr(signal, ending["signal"])
        prefix = list(ending["podman"])
        record, _ = self.work("calls.jsonl")
        while process.poll() is None and time.monotonic() < self.deadline:
            try:
                with open(record, encoding="utf-8") as f:
                    calls = [json.loads(line) for line in f if line.strip()]
            except (OSError, ValueError):
                calls = []
            if any(c["tool"] == "podman" and c["argv"][:len(prefix)] == prefix for c in calls):
                os.kill(process.pid, sig)
                self.note("sent %s to the launcher" % ending["signal"])
                return True
            time.sleep(0.02)
        return False

    def tools_left_running(self, patience=2.0):
        """The command lines of the stand-in tools (podman, osascript, open) still
        running in the namespace, after up to `patience` seconds for killed ones to
        go; a zombie is gone. The model server podman started is no tool."""
        tools = ("/opt/podman/bin/podman", "/usr/bin/osascript", "/usr/bin/open")
        until = time.monotonic() + patience
        while True:
            left = []
            for pid in filter(str.isdigit, os.listdir(self.at("/proc"))):
                try:
                    with open(self.at("/proc/%s/stat" % pid), encoding="utf-8") as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                            continue
                    with open(self.at("/proc/%s/cmdline" % pid), "rb") as f:
                        argv = f.read().decode("utf-8", "replace").split("\0")[:-1]
                except (OSError, IndexError):
                    continue
                if any(a in tools for a in argv[:2]):
                    left.append(argv)
            if not left or time.monotonic() >= until:
                return left
            time.sleep(0.05)

    def collect(self, launches):
        def copy(inside, name):
            src = self.at(inside)
            if os.path.isfile(src):
                shutil.copyfile(src, os.path.join(self.out, name))
                return True
            return False

        home_files, home_folders = [], []
        for top, dirs, files in os.walk(self.at(HOME)):
            rel = os.path.relpath(top, self.at(HOME))
            for f in sorted(files):
                home_files.append(os.path.normpath(os.path.join(rel, f)))
            home_folders += [os.path.normpath(os.path.join(rel, d)) for d in dirs]
        result = {
            "launches": launches,
            "exit": launches[-1]["exit"],
            "timed_out": any(l["timed_out"] for l in launches),
            "log_exists": copy(LOG_PATH, "log.txt"),
            "page_exists": copy(HTML_PATH, "page.html"),
            "page_tmp_exists": os.path.lexists(self.at(HTML_PATH + ".tmp")),
            "lock_exists": os.path.lexists(self.at(LOCK_PATH)),
            "home_files": sorted(home_files),
            "home_folders": sorted(home_folders),
            "mounted_files": self.mounted_files(),
            "mounted_folders": self.mounted_files(folders=True),
            "paths": {"home": HOME, "log": LOG_PATH, "page": HTML_PATH, "lock": LOCK_PATH},
        }
        write_json(os.path.join(self.out, "result.json"), result)

    def run(self):
        self.build()
        self.prepare_world()
        self.prepare_proxy(str(int(self.timeout + 30)))
        self.write_input("managed_preferences", "managed-preferences.json")
        self.write_input("trusted_roots", "trusted-roots.pem")
        if self.scenario.get("hold_lock"):
            self.hold_lock()
        count = int(self.scenario.get("launches", len(self.scenario.get("launch_args", [])) or 1))
        launches = []
        for n in range(1, count + 1):
            launches.append(self.launch(n, count))
            if launches[-1]["timed_out"]:
                break
        self.collect(launches)


def inside(args):
    mac = Mac(args, load_scenario(args.scenario))
    try:
        mac.run()
    finally:
        # As process 1 of the namespace, end everything in it now, so no server
        # outlives the run even for the moment the kernel would take. Only then:
        # anywhere else, kill(-1) would reach every process of the machine.
        if os.getpid() == 1:
            try:
                os.kill(-1, signal.SIGKILL)
            except OSError as e:
                if e.errno != errno.ESRCH:
                    raise
    return 0


def main():
    p = argparse.ArgumentParser(description="Runs the launcher on a make-believe Mac.")
    p.add_argument("--binary")
    p.add_argument("--page-url")
    p.add_argument("--scenario")
    p.add_argument("--out")
    p.add_argument("--interactive-socket")
    p.add_argument("--check", action="store_true", help="only say whether a run is possible here")
    p.add_argument("--inside", help=argparse.SUPPRESS)
    args = p.parse_args()
    try:
        return inside(args) if args.inside else outside(args)
    except Skip as e:
        print("skipped: %s" % e, flush=True)
        return SKIP
    except Broken as e:
        print("sandbox: %s" % e, file=sys.stderr, flush=True)
        return BROKEN


if __name__ == "__main__":
    sys.exit(main())
