#!/usr/bin/env python3
"""How long a later start takes, next to what it could take at best and to a curl script.

Reproduce (as root on Linux, after building the launcher):

    cmake --preset dev && cmake --build --preset dev --target fjelltavlaren-installer
    python3 bench/later_start/run.py --binary build/dev/launcher/fjelltavlaren-installer

    # the same for an optimised build:
    cmake -S . -B /tmp/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DFJT_BUILD_TESTS=OFF
    cmake --build /tmp/rel --target fjelltavlaren-installer
    python3 bench/later_start/run.py --binary /tmp/rel/launcher/fjelltavlaren-installer

Options: --rounds N (measured rounds, default 7, after one warm-up round that is
not counted), --page-url URL (default: FJT_PAGE_URL from the CMakeCache.txt of the
binary's build folder), --out DIR (records and figures; default a fresh temporary
folder), --strace (one extra launcher run under strace -f -tt, after the measured
rounds, written to DIR/strace.txt).

A later start is the usual start: the model server answers on 127.0.0.1:11434,
llama3.2 is installed, Firefox is in /Applications. The launcher then asks
GET / and GET /api/tags (once with "Origin: null", once without), asks the server
to load the model (POST /api/generate without a prompt), fetches the
page from the publisher over TLS, stores it, runs
`open -a /Applications/Firefox.app PAGE` once and exits 0.

Everything runs in one sandbox (testing/sandbox/sandbox.py's machine, imported:
private network, mount and pid namespaces, the same stand-ins and private root).
Each round measures, one after the other:

  launcher  the binary, started as the sandbox starts it (chroot, Finder's
            environment); wall time from fork to wait4, CPU = user+sys of the
            launcher and the children it waited for (wait4's rusage).
  limit     the same five requests issued by a minimal client inside this
            process, with everything else made before the clock starts (a
            ready TLS context, the request bytes): a fresh connection per
            model-server request, as the launcher makes them, one TLS
            connection to the publisher, the page written by rename; then one
            spawn of the same `open` stand-in with the same arguments and
            environment. CPU = this process's user+sys for the requests plus
            wait4's rusage of `open`.
  script    bench/later_start/later_start.sh: the same requests with curl and
            the same `open`, run by bash in the same root and environment.

The "server CPU" column is the stand-in servers' own CPU time during the
measurement (their process CPU clocks, all threads), so one sees what part of
each figure is the servers' handling rather than the client's.

Reading the figures: the stand-in servers (Python's http.server) write an
answer's headers and body in two sends with Nagle's algorithm on, so when the
client's ACK is delayed the body waits about 40 ms. libcurl meets this on the
publisher's TLS connection (after the TLS 1.3 session tickets), the minimal
client here does not; real servers (Go's, nginx) set TCP_NODELAY.

Figures are medians over the rounds (the order of the three kinds rotates from
round to round); the ratios are ratios of those medians. Targets, on wall time:
launcher <= 1.15 x limit and launcher <= 0.30 x script. Exit status: 0 PASS,
1 FAIL, 2 broken set-up or a launcher run that did not do its job, 77 the
sandbox cannot be made here. This is a benchmark, not a test: ctest does not run it.
"""
import argparse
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
import time
import types

HERE = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "testing", "sandbox"))
sys.dont_write_bytecode = True  # leave no __pycache__ in testing/
import sandbox  # noqa: E402  the sandbox's machine, reused as it is

SKIP, BROKEN = 77, 2
LIMIT_RATIO, SCRIPT_RATIO = 1.15, 0.30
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


# ---- outside: arguments and the namespace ----------------------------------------

def page_url_of(binary):
    """FJT_PAGE_URL from the CMakeCache.txt above the binary, if there is one."""
    d = os.path.dirname(os.path.abspath(binary))
    while d != os.path.dirname(d):
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = re.match(r"FJT_PAGE_URL:\w+=(.*)$", line.strip())
                    if m:
                        return m.group(1)
            break
        d = os.path.dirname(d)
    return DEFAULT_PAGE_URL


def outside(args):
    reason = sandbox.why_unavailable()
    if reason:
        print("skipped: " + reason, flush=True)
        return SKIP
    if not (os.path.isfile(args.binary) and os.access(args.binary, os.X_OK)):
        print("bench: no executable launcher at %s (build it first)" % args.binary, file=sys.stderr)
        return BROKEN
    page_url = args.page_url or page_url_of(args.binary)
    out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="fjt-bench-later-"))
    if os.path.isdir(out):
        shutil.rmtree(out)
    os.makedirs(out)
    root = tempfile.mkdtemp(prefix="fjt-root-")
    inner = [shutil.which("unshare"), "--net", "--mount", "--pid", "--fork", "--kill-child",
             sys.executable, os.path.realpath(__file__), "--inside", root,
             "--binary", os.path.abspath(args.binary), "--page-url", page_url,
             "--rounds", str(args.rounds), "--out", out] + (["--strace"] if args.strace else [])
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
    (exit status, wall seconds, CPU seconds of it and its waited-for children)."""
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
    return os.waitstatus_to_exitcode(status), wall, cpu_of(ru)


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


class MinimalClient:
    """The five requests at (nearly) no client cost: everything that is not the
    requests themselves is made before the clock starts."""

    def __init__(self, mac):
        self.mac = mac
        self.host, self.port = mac.host, mac.port
        self.page_path = "/" + mac.args.page_url.split("/", 3)[3]
        self.ctx = ssl.create_default_context(cafile=os.path.join(mac.out, "input", "tls", "ca.pem"))
        # One connection per request: on a kept-alive connection the Python stand-in's
        # answers (headers and body in two writes, Nagle on) wait for the client's
        # delayed ACK, about 40 ms each; a fresh connection is ACKed at once.
        self.ollama = [
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nConnection: close\r\n\r\n",
            b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nOrigin: null\r\nConnection: close\r\n\r\n",
            b"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nConnection: close\r\n\r\n",
            b"POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nContent-Type: application/json\r\n"
            b"Content-Length: 39\r\nConnection: close\r\n\r\n"
            b'{"keep_alive":"10m","model":"llama3.2"}',
        ]
        self.page_req = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                         % (self.page_path, self.host)).encode()
        self.html = mac.at(sandbox.HTML_PATH)

    def requests(self):
        for req in self.ollama:
            with socket.create_connection(("127.0.0.1", 11434)) as s:
                s.sendall(req)
                status, _, _ = read_response(s, b"")
            if status != 200:
                raise sandbox.Broken("model server answered %d" % status)
        with socket.create_connection(("127.0.0.1", self.port)) as raw:
            with self.ctx.wrap_socket(raw, server_hostname=self.host) as s:
                s.sendall(self.page_req)
                status, body, _ = read_response(s, b"")
        if status != 200:
            raise sandbox.Broken("publisher answered %d" % status)
        with open(self.html + ".tmp", "wb") as f:
            f.write(body)
        os.rename(self.html + ".tmp", self.html)


class Bench:
    def __init__(self, args):
        self.args = args
        self.mac = sandbox.Mac(types.SimpleNamespace(
            inside=args.inside, binary=args.binary, page_url=args.page_url, out=args.out,
            interactive_socket=None), SCENARIO)

    def prepare(self):
        self.mac.build()
        self.mac.prepare_world()
        self.env = self.mac.env()
        self.servers = Servers(self.mac)
        self.records = Records(self.mac)
        self.client = MinimalClient(self.mac)
        script, self.script_inside = self.mac.work("later_start.sh")
        shutil.copyfile(os.path.join(HERE, "later_start.sh"), script)
        os.chmod(script, 0o755)
        self.log = self.mac.work("runs.out")[0]

    def measure(self, what):
        before_counts = self.records.counts()
        server_before = self.servers.cpu()
        if what == "launcher":
            rc, wall, cpu = spawn_and_wait(self.mac, [sandbox.APP_BINARY], self.env, self.log)
        elif what == "script":
            rc, wall, cpu = spawn_and_wait(self.mac, ["/bin/bash", self.script_inside,
                                                      self.args.page_url], self.env, self.log)
        else:
            ru0 = resource.getrusage(resource.RUSAGE_SELF)
            started = time.perf_counter()
            self.client.requests()
            ru1 = resource.getrusage(resource.RUSAGE_SELF)
            requests_wall = time.perf_counter() - started
            rc, open_wall, open_cpu = spawn_and_wait(self.mac, [OPEN, "-a", FIREFOX, sandbox.HTML_PATH],
                                                     self.env, self.log)
            wall = time.perf_counter() - started
            cpu = cpu_of(ru1) - cpu_of(ru0) + open_cpu
            parts = {"requests_wall": requests_wall, "requests_cpu": cpu_of(ru1) - cpu_of(ru0),
                     "open_wall": open_wall, "open_cpu": open_cpu}
        server_cpu = self.servers.cpu() - server_before
        asked = [a - b for a, b in zip(self.records.counts(), before_counts)]
        if rc != 0 or asked != [4, 1, 1]:
            raise sandbox.Broken("%s: exit %s, asked %s (model server, publisher, tool calls)"
                                 " instead of [4, 1, 1]; see %s" % (what, rc, asked, self.args.out))
        with open(self.mac.at(sandbox.HTML_PATH), encoding="utf-8") as f:
            if f.read() != NEW_PAGE:
                raise sandbox.Broken("%s did not store the page" % what)
        figures = {"wall": wall, "cpu": cpu, "server_cpu": server_cpu}
        if what == "limit":
            figures.update(parts)
        return figures

    def strace(self):
        out = self.mac.work("strace.txt")
        if not os.path.exists(self.mac.at("/usr/bin/strace")):
            return
        rc, wall, _ = spawn_and_wait(self.mac, ["/usr/bin/strace", "-f", "-tt", "-o", out[1],
                                                "-e", "trace=process,network,file",
                                                sandbox.APP_BINARY], self.env, self.log)
        print("strace run: exit %d, %.1f ms, in %s" % (rc, wall * 1000, out[0]))

    def run(self):
        self.prepare()
        kinds = ["launcher", "limit", "script"]
        for kind in kinds:  # warm-up: page cache, Python's compiled modules
            self.measure(kind)
        rounds = {k: [] for k in kinds}
        for n in range(self.args.rounds):
            order = kinds[n % 3:] + kinds[:n % 3]  # no kind always runs first
            for kind in order:
                rounds[kind].append(self.measure(kind))
        if self.args.strace:
            self.strace()
        return self.report(rounds)

    def report(self, rounds):
        med = {k: {f: statistics.median(r[f] for r in v) for f in ("wall", "cpu", "server_cpu")}
               for k, v in rounds.items()}
        ms = lambda s: "%8.1f" % (s * 1000)  # noqa: E731
        print()
        print("later start, %s, medians of %d rounds (after 1 warm-up round)"
              % (self.args.binary, self.args.rounds))
        print("%-10s %11s %11s %15s   %s" % ("", "wall ms", "CPU ms", "server CPU ms", "wall ms per round"))
        for kind in ("launcher", "limit", "script"):
            m = med[kind]
            print("%-10s %11s %11s %15s   %s" % (kind, ms(m["wall"]), ms(m["cpu"]), ms(m["server_cpu"]),
                                                 " ".join("%.1f" % (r["wall"] * 1000) for r in rounds[kind])))
        parts = {f: statistics.median(r[f] for r in rounds["limit"])
                 for f in ("requests_wall", "requests_cpu", "open_wall", "open_cpu")}
        print("%-10s %11s %11s" % ("  requests", ms(parts["requests_wall"]), ms(parts["requests_cpu"])))
        print("%-10s %11s %11s" % ("  open", ms(parts["open_wall"]), ms(parts["open_cpu"])))
        med["limit_parts"] = parts
        r_limit = med["launcher"]["wall"] / med["limit"]["wall"]
        r_script = med["launcher"]["wall"] / med["script"]["wall"]
        ok_limit, ok_script = r_limit <= LIMIT_RATIO, r_script <= SCRIPT_RATIO
        print()
        print("launcher / limit   wall %.2f (target <= %.2f)  %s    CPU %.2f"
              % (r_limit, LIMIT_RATIO, "PASS" if ok_limit else "FAIL",
                 med["launcher"]["cpu"] / med["limit"]["cpu"]))
        print("launcher / script  wall %.2f (target <= %.2f)  %s    CPU %.2f"
              % (r_script, SCRIPT_RATIO, "PASS" if ok_script else "FAIL",
                 med["launcher"]["cpu"] / med["script"]["cpu"]))
        verdict = ok_limit and ok_script
        print("%s" % ("PASS" if verdict else "FAIL"), flush=True)
        sandbox.write_json(os.path.join(self.args.out, "figures.json"),
                           {"binary": self.args.binary, "rounds": rounds, "medians": med,
                            "launcher_over_limit": r_limit, "launcher_over_script": r_script,
                            "pass": verdict})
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
    p.add_argument("--out")
    p.add_argument("--strace", action="store_true")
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
