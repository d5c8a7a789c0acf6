#!/usr/bin/env python3
"""How long a later start takes, next to what it could take at best and to a curl script.

Reproduce (as root on Linux, after building the launcher and the limit program):

    cmake --preset dev && cmake --build --preset dev --target fjelltavlaren-installer later_start_limit
    python3 bench/later_start/run.py --binary build/dev/launcher/fjelltavlaren-installer

    # the same for an optimised build:
    cmake -S . -B /tmp/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJT_BUILD_TESTS=OFF
    cmake --build /tmp/rel --target fjelltavlaren-installer later_start_limit
    python3 bench/later_start/run.py --binary /tmp/rel/launcher/fjelltavlaren-installer

Options: --rounds N (measured rounds, default 7, after one warm-up round that is
not counted), --load-seconds S (the model server takes S seconds to load the
model when it is not in memory; default 0; see "cold" below), --page-url URL
(default: FJT_PAGE_URL from the CMakeCache.txt of the binary's build folder),
--limit-binary PATH (default: bench/later_start_limit in that build folder),
--out DIR (records and figures; default a fresh temporary folder), --strace (one
extra launcher run and one of the limit program under strace -f -tt, after the
measured rounds, written to DIR/strace.txt and DIR/strace-program.txt), --perf
(after those, the launcher and the limit program each run --rounds times under
perf's CPU-clock sampling; perf's reports by process, library and function in
DIR/perf-launcher.txt and DIR/perf-program.txt).

A later start is the usual start: the model server answers on 127.0.0.1:11434,
llama3.2 is installed, Firefox is in /Applications. The launcher then asks
GET /, GET /api/tags with "Origin: null", GET /api/version and GET /api/tags
without an origin, fetches the
page from the publisher over TLS, stores it, runs
`open -a /Applications/Firefox.app PAGE` once, then asks the server to load the
model (POST /api/generate without a prompt) and exits 0 when that is done.

Everything runs in one sandbox (testing/sandbox/sandbox.py's machine, imported:
private network, mount and pid namespaces, the same stand-ins and private root).
Each round measures, one after the other:

  launcher  the binary, started as the sandbox starts it (chroot, Finder's
            environment); wall time from fork to wait4, CPU = user+sys of the
            launcher and the children it waited for (wait4's rusage). The model
            is in memory, so its load answers at once (as with S = 0).
  cold      only with --load-seconds S > 0: the same, after the model was
            unloaded (POST /api/generate with keep_alive 0, before the clock
            starts), so the load takes S seconds, as after the Mac restarted.
  limit     the same six requests issued by a minimal client inside this
            process, with everything else made before the clock starts (a
            ready TLS context, the request bytes): a fresh connection per
            model-server request, as the launcher makes them, one TLS
            connection to the publisher, the page written by rename, one
            spawn of the same `open` stand-in with the same arguments and
            environment, then the load. CPU = this process's user+sys for the
            requests plus wait4's rusage of `open`.
  program   the limit program (bench/later_start/limit.cpp), started fresh like
            the launcher: the same libcurl, the same six requests in the same
            order, the same `open`, and nothing else. It pays for starting a
            process and loading libcurl with its libraries (on a Mac libcurl
            sits in the system's shared cache), as the launcher does and the
            in-process limit does not.
  script    bench/later_start/later_start.sh: the same requests with curl and
            the same `open`, run by bash in the same root and environment.

"to open" is the time from the start until `open` was started: the moment the
kernel opened the `open` stand-in for exec, seen through inotify on its file.

The "server CPU" column is the stand-in servers' own CPU time during the
measurement (their process CPU clocks, all threads), so one sees what part of
each figure is the servers' handling rather than the client's.

Reading the figures: the stand-in servers (Python's http.server) write an
answer's headers and body in two sends with Nagle's algorithm on, so when the
client's ACK is delayed the body waits about 40 ms. libcurl meets this on the
publisher's TLS connection (after the TLS 1.3 session tickets), the minimal
client here does not; real servers (Go's, nginx) set TCP_NODELAY.

Figures are medians over the rounds (the order of the kinds rotates from round
to round); the ratios are ratios of those medians. Targets, on wall time:
launcher <= 1.15 x limit, launcher <= 1.10 x program, launcher <= 0.30 x
script, and with --load-seconds S > 0 cold's time to open <= 1.05 x launcher's.
Exit status: 0 PASS, 1 FAIL, 2 broken set-up or a launcher run that did not do
its job, 77 the sandbox cannot be made here. This is a benchmark, not a test:
ctest does not run it.
"""
import argparse
import ctypes
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import types

HERE = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "testing", "sandbox"))
sys.dont_write_bytecode = True  # leave no __pycache__ in testing/
import sandbox  # noqa: E402  the sandbox's machine, reused as it is

SKIP, BROKEN = 77, 2
LIMIT_RATIO, PROGRAM_RATIO, SCRIPT_RATIO, COLD_OPEN_RATIO = 1.15, 1.10, 0.30, 1.05
DEFAULT_PAGE_URL = "https://www.fjelltavlaren.no/software/fjelltavlaren/fjelltavlaren.html"
FIREFOX = "/Applications/Firefox.app"
OPEN = "/usr/bin/open"
NEW_PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Ny utgave.</p>\n"
SCENARIO = {
    "podman": {"state": {"machines": [{"Name": "podman-machine-default", "Running": True}]}},
    "ollama_running": True,
    "ollama": {"models": ["llama3.2:latest"]},
    "publisher": {"body": NEW_PAGE},
    "seed": {"page": "<p>Gammel utgave.</p>\n"},
    "timeout": 900,
}
LIMIT_PROGRAM = "/opt/bench/later_start_limit"  # where the limit program sits in the root
LOAD = b'{"keep_alive":"10m","model":"llama3.2"}'
UNLOAD = b'{"keep_alive":0,"model":"llama3.2"}'


# ---- outside: arguments and the namespace ----------------------------------------

def build_dir_of(binary):
    """The build folder (the one with CMakeCache.txt) above the binary, or None."""
    d = os.path.dirname(os.path.abspath(binary))
    while d != os.path.dirname(d):
        if os.path.isfile(os.path.join(d, "CMakeCache.txt")):
            return d
        d = os.path.dirname(d)
    return None


def page_url_of(binary):
    """FJT_PAGE_URL from the CMakeCache.txt above the binary, if there is one."""
    d = build_dir_of(binary)
    if d:
        with open(os.path.join(d, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"FJT_PAGE_URL:\w+=(.*)$", line.strip())
                if m:
                    return m.group(1)
    return DEFAULT_PAGE_URL


def limit_program_of(binary):
    """The limit program built beside the launcher, in the same build folder."""
    d = build_dir_of(binary)
    return os.path.join(d, "bench", "later_start_limit") if d else ""


def outside(args):
    reason = sandbox.why_unavailable()
    if reason:
        print("skipped: " + reason, flush=True)
        return SKIP
    if not (os.path.isfile(args.binary) and os.access(args.binary, os.X_OK)):
        print("bench: no executable launcher at %s (build it first)" % args.binary, file=sys.stderr)
        return BROKEN
    page_url = args.page_url or page_url_of(args.binary)
    program = args.limit_binary or limit_program_of(args.binary)
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        print("bench: no limit program at %s (build the target later_start_limit, or name it"
              " with --limit-binary)" % (program or "the binary's build folder"), file=sys.stderr)
        return BROKEN
    if args.load_seconds < 0:
        print("bench: --load-seconds must not be negative", file=sys.stderr)
        return BROKEN
    out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="fjt-bench-later-"))
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    root = tempfile.mkdtemp(prefix="fjt-root-")
    inner = [shutil.which("unshare"), "--net", "--mount", "--pid", "--fork", "--kill-child",
             sys.executable, os.path.realpath(__file__), "--inside", root,
             "--binary", os.path.abspath(args.binary), "--page-url", page_url,
             "--rounds", str(args.rounds), "--out", out, "--limit-binary", os.path.abspath(program),
             "--load-seconds", repr(args.load_seconds)]
    inner += (["--strace"] if args.strace else []) + (["--perf"] if args.perf else [])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    child = None
    try:
        child = subprocess.Popen(inner, stdin=subprocess.DEVNULL)
        try:
            rc = child.wait(timeout=SCENARIO["timeout"])
        except subprocess.TimeoutExpired:
            print("bench: gave up after %d s" % SCENARIO["timeout"], file=sys.stderr)
            rc = BROKEN
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        try:
            os.rmdir(root)
        except OSError:
            pass
    print("records and figures: %s" % out)
    return rc


# ---- inside: the measurements -----------------------------------------------------

def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


def spawn_and_wait(mac, argv, env, output):
    """Runs argv in the private root as the sandbox runs the launcher; returns
    (exit status, wall seconds, CPU seconds of it and its waited-for children,
    the perf_counter() at the start)."""
    out_fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:  # the child: nothing but system calls before exec
        try:
            os.chroot(mac.root)
            os.chdir("/")
            os.setsid()
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(out_fd, 1)
            os.dup2(out_fd, 2)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    _, status, ru = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    os.close(out_fd)
    return os.waitstatus_to_exitcode(status), wall, cpu_of(ru), started


class OpenWatch:
    """When `open` was started: the kernel opens the stand-in's file for exec before
    anything of it runs, and inotify tells this at once. A thread of its own reads
    the events and notes the time of each (the main thread is in wait4 meanwhile)."""

    IN_OPEN, IN_CLOEXEC = 0x20, 0o2000000

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise sandbox.Broken("inotify on %s: %s" % (path, os.strerror(ctypes.get_errno())))
        self.times = []
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            data = os.read(self.fd, 4096)
            now = time.perf_counter()
            with self.changed:
                self.times.extend([now] * (len(data) // 16))  # the events name no file
                self.changed.notify_all()

    def settle(self):
        """Waits until every event so far has been read and timed, so that none of an
        earlier run is timed inside the next one."""
        pending = ctypes.c_int()
        for _ in range(1000):
            if fcntl.ioctl(self.fd, termios.FIONREAD, pending) == 0 and pending.value == 0:
                return
            time.sleep(0.001)

    def first_after(self, started):
        """Seconds from `started` until the first exec of `open` after it."""
        with self.changed:
            if not self.changed.wait_for(lambda: any(t >= started for t in self.times), 5):
                raise sandbox.Broken("no start of open seen after the run began")
            return min(t for t in self.times if t >= started) - started


class Servers:
    """The stand-in servers' CPU clocks (process-wide, every thread, dead ones too)."""

    def __init__(self, mac):
        self.pids = []
        proc = mac.at("/proc")  # the namespace's own /proc, so its pids are ours
        for name in os.listdir(proc):
            if not name.isdigit():
                continue
            try:
                with open(os.path.join(proc, name, "cmdline"), "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if b"fake_ollama.py" in cmd or b"fake_publisher.py" in cmd:
                self.pids.append(int(name))
        if len(self.pids) != 2:
            raise sandbox.Broken("expected the two stand-in servers, found pids %s" % self.pids)

    def cpu(self):
        # A process's CPU-time clock id, as the kernel makes it: ((~pid) << 3) | CPUCLOCK_SCHED.
        return sum(time.clock_gettime(((~pid) << 3) | 2) for pid in self.pids)


class Records:
    """What the launcher (or anyone) asked: counts of the stand-ins' record lines."""

    def __init__(self, mac):
        self.files = [mac.work(n)[0] for n in ("ollama-requests.jsonl", "publisher-requests.jsonl",
                                                "calls.jsonl")]

    def counts(self):
        counts = []
        for path in self.files:
            try:
                with open(path, encoding="utf-8") as f:
                    counts.append(sum(1 for line in f if line.strip()))
            except FileNotFoundError:
                counts.append(0)
        return counts


def read_response(sock, buf):
    """Reads one HTTP/1.1 answer with a Content-Length; returns (status, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed before the headers")
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
        elif k.strip().lower() == b"transfer-encoding":
            raise OSError("chunked answer; the minimal client expects Content-Length")
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("connection closed in the body")
        buf += chunk
    return status, buf[:length], buf[length:]


def generate_request(body):
    return (b"POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))


def ask_model_server(req):
    with socket.create_connection(("127.0.0.1", 11434)) as s:
        s.sendall(req)
        status, _, _ = read_response(s, b"")
    if status != 200:
        raise sandbox.Broken("model server answered %d" % status)


class MinimalClient:
    """The six requests at (nearly) no client cost: everything that is not the
    requests themselves is made before the clock starts."""

    def __init__(self, mac):
        self.mac = mac
        self.host, self.port = mac.host, mac.port
        self.page_path = "/" + mac.args.page_url.split("/", 3)[3]
        self.ctx = ssl.create_default_context(cafile=os.path.join(mac.out, "input", "tls", "ca.pem"))
        # One connection per request: on a kept-alive connection the Python stand-in's
        # answers (headers and body in two writes, Nagle on) wait for the client's
        # delayed ACK, about 40 ms each; a fresh connection is ACKed at once.
        self.probes = [
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nConnection: close\r\n\r\n",
            b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nOrigin: null\r\nConnection: close\r\n\r\n",
            b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nConnection: close\r\n\r\n",
            b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nConnection: close\r\n\r\n",
        ]
        self.load_req = generate_request(LOAD)
        self.page_req = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                         % (self.page_path, self.host)).encode()
        self.html = mac.at(sandbox.HTML_PATH)

    def before_open(self):
        """The model server's four questions, then the page, in the launcher's order."""
        for req in self.probes:
            ask_model_server(req)
        with socket.create_connection(("127.0.0.1", self.port)) as raw:
            with self.ctx.wrap_socket(raw, server_hostname=self.host) as s:
                s.sendall(self.page_req)
                status, body, _ = read_response(s, b"")
        if status != 200:
            raise sandbox.Broken("publisher answered %d" % status)
        with open(self.html + ".tmp", "wb") as f:
            f.write(body)
        os.rename(self.html + ".tmp", self.html)

    def after_open(self):
        ask_model_server(self.load_req)


class Bench:
    def __init__(self, args):
        self.args = args
        scenario = json.loads(json.dumps(SCENARIO))
        if args.load_seconds > 0:
            scenario["ollama"]["load"] = {"seconds": args.load_seconds}
        self.mac = sandbox.Mac(types.SimpleNamespace(
            inside=args.inside, binary=args.binary, page_url=args.page_url, out=args.out,
            interactive_socket=None), scenario)

    def prepare(self):
        self.mac.build()
        os.makedirs(os.path.dirname(self.mac.at(LIMIT_PROGRAM)))
        shutil.copy2(self.args.limit_binary, self.mac.at(LIMIT_PROGRAM))
        self.mac.prepare_world()
        self.env = self.mac.env()
        self.servers = Servers(self.mac)
        self.records = Records(self.mac)
        self.client = MinimalClient(self.mac)
        self.opens = OpenWatch(self.mac.at(OPEN))
        script, self.script_inside = self.mac.work("later_start.sh")
        shutil.copyfile(os.path.join(HERE, "later_start.sh"), script)
        os.chmod(script, 0o755)
        self.log = self.mac.work("runs.out")[0]

    def spawn(self, argv):
        return spawn_and_wait(self.mac, argv, self.env, self.log)

    def measure(self, what):
        if what == "cold":  # as after a restart: the model is not in memory
            ask_model_server(generate_request(UNLOAD))
        self.opens.settle()
        before_counts = self.records.counts()
        server_before = self.servers.cpu()
        parts = {}
        if what in ("launcher", "cold"):
            rc, wall, cpu, started = self.spawn([sandbox.APP_BINARY])
        elif what == "program":
            rc, wall, cpu, started = self.spawn(self.program_argv())
        elif what == "script":
            rc, wall, cpu, started = self.spawn(["/bin/bash", self.script_inside, self.args.page_url])
        else:
            ru0 = resource.getrusage(resource.RUSAGE_SELF)
            started = time.perf_counter()
            self.client.before_open()
            ru1 = resource.getrusage(resource.RUSAGE_SELF)
            before_wall = time.perf_counter() - started
            rc, open_wall, open_cpu, _ = self.spawn([OPEN, "-a", FIREFOX, sandbox.HTML_PATH])
            ru2 = resource.getrusage(resource.RUSAGE_SELF)
            after_started = time.perf_counter()
            self.client.after_open()
            ru3 = resource.getrusage(resource.RUSAGE_SELF)
            wall = time.perf_counter() - started
            requests_cpu = cpu_of(ru1) - cpu_of(ru0) + cpu_of(ru3) - cpu_of(ru2)
            cpu = requests_cpu + open_cpu
            parts = {"requests_wall": before_wall + wall - (after_started - started),
                     "requests_cpu": requests_cpu, "open_wall": open_wall, "open_cpu": open_cpu}
        to_open = self.opens.first_after(started)
        server_cpu = self.servers.cpu() - server_before
        asked = [a - b for a, b in zip(self.records.counts(), before_counts)]
        if rc != 0 or asked != [4, 1, 1]:
            raise sandbox.Broken("%s: exit %s, asked %s (model server, publisher, tool calls)"
                                 " instead of [4, 1, 1]; see %s" % (what, rc, asked, self.args.out))
        with open(self.mac.at(sandbox.HTML_PATH), encoding="utf-8") as f:
            if f.read() != NEW_PAGE:
                raise sandbox.Broken("%s did not store the page" % what)
        figures = {"wall": wall, "cpu": cpu, "server_cpu": server_cpu, "to_open": to_open}
        figures.update(parts)
        return figures

    def strace(self):
        if not os.path.exists(self.mac.at("/usr/bin/strace")):
            return
        for name, argv in (("strace.txt", [sandbox.APP_BINARY]),
                           ("strace-program.txt", self.program_argv())):
            out = self.mac.work(name)
            rc, wall, _, _ = self.spawn(["/usr/bin/strace", "-f", "-tt", "-o", out[1],
                                         "-e", "trace=process,network,file"] + argv)
            print("strace run of %s: exit %d, %.1f ms, in %s" % (argv[0], rc, wall * 1000, out[0]))

    def perf(self):
        """Where the CPU goes: the launcher and the limit program, each run --rounds
        times under perf's CPU-clock sampling, then perf's report by process and
        library, and by function, made inside the root where the binaries are."""
        perf = "/usr/bin/perf"
        if not os.path.exists(self.mac.at(perf)):
            print("perf: not installed (Debian's linux-perf)")
            return
        loop = ('i=0; while [ $i -lt %d ]; do "$@" >/dev/null 2>&1 || exit 1; i=$((i+1)); done'
                % self.args.rounds)
        for name, argv in (("launcher", [sandbox.APP_BINARY]), ("program", self.program_argv())):
            data = self.mac.work("perf-%s.data" % name)
            rc, wall, _, _ = self.spawn([perf, "record", "-q", "-N", "-e", "cpu-clock", "-F", "20000",
                                         "-o", data[1], "--", "/bin/sh", "-c", loop, "sh"] + argv)
            report = self.mac.work("perf-%s.txt" % name)
            for sort in ("comm,dso", "comm,dso,sym"):
                spawn_and_wait(self.mac, [perf, "report", "--stdio", "-n", "-i", data[1],
                                          "--sort", sort, "--percent-limit", "0.3"], self.env, report[0])
            print("perf of %d %s runs: exit %d, %.1f s, report in %s"
                  % (self.args.rounds, name, rc, wall, report[0]))

    def program_argv(self):
        return [LIMIT_PROGRAM, self.args.page_url, sandbox.HTML_PATH, OPEN, "-a", FIREFOX, sandbox.HTML_PATH]

    def run(self):
        self.prepare()
        kinds = ["launcher", "limit", "program", "script"]
        if self.args.load_seconds > 0:
            kinds.insert(1, "cold")
        for kind in kinds:  # warm-up: page cache, Python's compiled modules
            self.measure(kind)
        rounds = {k: [] for k in kinds}
        for n in range(self.args.rounds):
            order = kinds[n % len(kinds):] + kinds[:n % len(kinds)]  # no kind always runs first
            for kind in order:
                rounds[kind].append(self.measure(kind))
        if self.args.strace:
            self.strace()
        if self.args.perf:
            self.perf()
        return self.report(rounds)

    def report(self, rounds):
        fields = ("wall", "cpu", "server_cpu", "to_open")
        med = {k: {f: statistics.median(r[f] for r in v) for f in fields} for k, v in rounds.items()}
        ms = lambda s: "%8.1f" % (s * 1000)  # noqa: E731
        print()
        print("later start, %s, medians of %d rounds (after 1 warm-up round)%s"
              % (self.args.binary, self.args.rounds,
                 ", load %g s when cold" % self.args.load_seconds if "cold" in rounds else ""))
        print("%-10s %11s %11s %15s %11s   %s" % ("", "wall ms", "CPU ms", "server CPU ms", "to open ms",
                                               "wall ms per round"))
        for kind in rounds:
            m = med[kind]
            print("%-10s %11s %11s %15s %11s   %s" % (
                kind, ms(m["wall"]), ms(m["cpu"]), ms(m["server_cpu"]), ms(m["to_open"]),
                " ".join("%.1f" % (r["wall"] * 1000) for r in rounds[kind])))
        parts = {f: statistics.median(r[f] for r in rounds["limit"])
                 for f in ("requests_wall", "requests_cpu", "open_wall", "open_cpu")}
        print("%-10s %11s %11s" % ("  requests", ms(parts["requests_wall"]), ms(parts["requests_cpu"])))
        print("%-10s %11s %11s" % ("  open", ms(parts["open_wall"]), ms(parts["open_cpu"])))
        med["limit_parts"] = parts
        launcher = med["launcher"]
        ratios = {}
        print()
        for other, target in (("limit", LIMIT_RATIO), ("program", PROGRAM_RATIO),
                              ("script", SCRIPT_RATIO)):
            r = launcher["wall"] / med[other]["wall"]
            ratios[other] = {"wall": r, "cpu": launcher["cpu"] / med[other]["cpu"],
                             "to_open": launcher["to_open"] / med[other]["to_open"],
                             "target": target, "pass": r <= target}
            print("launcher / %-8s wall %.2f (target <= %.2f)  %s    CPU %.2f    to open %.2f"
                  % (other, r, target, "PASS" if r <= target else "FAIL", ratios[other]["cpu"],
                     ratios[other]["to_open"]))
        if "cold" in med:
            r = med["cold"]["to_open"] / launcher["to_open"]
            ratios["cold_to_open"] = {"to_open": r, "target": COLD_OPEN_RATIO, "pass": r <= COLD_OPEN_RATIO}
            print("cold / launcher     to open %.2f (target <= %.2f)  %s    (load %g s; whole run %.2f)"
                  % (r, COLD_OPEN_RATIO, "PASS" if r <= COLD_OPEN_RATIO else "FAIL",
                     self.args.load_seconds, med["cold"]["wall"] / launcher["wall"]))
        verdict = all(r["pass"] for r in ratios.values())
        print("%s" % ("PASS" if verdict else "FAIL"), flush=True)
        sandbox.write_json(os.path.join(self.args.out, "figures.json"),
                           {"binary": self.args.binary, "limit_binary": self.args.limit_binary,
                            "load_seconds": self.args.load_seconds, "rounds": rounds, "medians": med,
                            "ratios": ratios, "pass": verdict})
        return 0 if verdict else 1


def inside(args):
    try:
        return Bench(args).run()
    finally:
        if os.getpid() == 1:  # process 1 of the namespace: end everything started in it
            try:
                os.kill(-1, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    p = argparse.ArgumentParser(description="Benchmarks a later start of the launcher in the sandbox.")
    p.add_argument("--binary", required=True)
    p.add_argument("--page-url")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--load-seconds", type=float, default=0.0)
    p.add_argument("--limit-binary")
    p.add_argument("--out")
    p.add_argument("--strace", action="store_true")
    p.add_argument("--perf", action="store_true")
    p.add_argument("--inside", help=argparse.SUPPRESS)
    args = p.parse_args()
    try:
        return inside(args) if args.inside else outside(args)
    except sandbox.Skip as e:
        print("skipped: %s" % e, flush=True)
        return SKIP
    except sandbox.Broken as e:
        print("bench: %s" % e, file=sys.stderr, flush=True)
        return BROKEN


if __name__ == "__main__":
    sys.exit(main())
