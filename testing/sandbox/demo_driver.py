#!/usr/bin/env python3
"""Shows the launcher at work as a teacher meets it, in the sandbox.

    demo_driver.py --binary PATH --page-url URL --out DIR [--auto] [--failure NAME | --klasse]

Two starts on the same make-believe Mac: the first (Podman installed, no
machine yet: consent, machine, image, model download with progress), then a
later one (server up, model present, page refreshed). With --failure, the first
start meets one of the failures a school Mac meets, in Podman's own words
(for example "rate-limit": Docker Hub refuses the image download), and the
report shows its advice; the second start then goes through, as after the
teacher followed it. "small-machine" instead starts on a Mac whose Podman
machine was made with Podman's default 2 GiB, too small for the model.
With --klasse, two Macs of a class: the first starts, then IT makes
the classroom package on a stick (its Terminal output is shown); the second
starts from the stick, with no image pull and no model download.
The driver listens on
the stand-ins' FAKE_UI_SOCKET and prints every dialog, notice and open request
as the launcher makes it. A dialog is answered with its default button, or,
when stdin is a terminal and --auto is not given, with the button the person
at the keyboard picks. At the end it prints the run log and the page the
browser was asked to open.
"""
import argparse
import copy
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading

HERE = os.path.dirname(os.path.realpath(__file__))
SANDBOX = os.path.join(HERE, "sandbox.py")
sys.path.insert(0, os.path.dirname(HERE))
from stand_in_files import replace_atomically  # noqa: E402
UI_DIR = "/var/run/fjelltavlaren-ui"  # the socket's directory inside the sandbox

PAGE = """<!DOCTYPE html>
<html lang="nb">
<head><meta charset="utf-8"><title>Fjelltavlaren</title></head>
<body>
<h1>Fjelltavlaren</h1>
<p>{edition}</p>
<script>const OLLAMA = "http://127.0.0.1:11434";</script>
</body>
</html>
"""

# Paced so each step can be watched, and the whole demo stays well under a minute.
SCENARIO = {
    "podman": {"state": {},
               "sleep": {"machine init": 2, "machine start": 1.5, "pull": 3},
               "ollama": {"delay": 2}},
    "ollama": {"pull": {"fixture": "success", "interval": 0.08}},
    "publisher": {"body_file": UI_DIR + "/page.html"},
    "launches": 2,
    "timeout": 90,
}

TITLES = {1: "First start: Podman installed, no machine yet",
          2: "Next start on the same Mac"}

# Failures the demo can show, each the podman command that meets it on the first
# start (the stand-in knows their real wordings by name).
FAILURES = {
    "rate-limit": "pull", "certificate": "pull", "proxy-auth": "pull", "offline": "pull",
    "no-space": "pull", "proxy": "machine init", "vfkit": "machine start",
    "port-in-container": "run", "port-in-use": "run", "name-in-use": "run",
}
# A Mac whose Podman machine someone made earlier with Podman's default 2 GiB:
# the image and the container are there, the model is not yet.
SMALL_MACHINE = {
    "machines": [{"Name": "podman-machine-default", "Running": True, "Memory": str(2048 << 20)}],
    "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
    "containers": {"ollama": {"id": "e" * 64, "running": False, "image": "docker.io/ollama/ollama:latest",
                              "env": {"OLLAMA_ORIGINS": "*"}}},
}


def titles_for(failure):
    if failure == "small-machine":
        return {1: "A later start: Podman's machine was made earlier, with Podman's default 2 GiB"}
    if failure:
        return {1: "First start: Podman installed, no machine yet, and `podman %s` fails (%s)"
                   % (FAILURES[failure], failure),
                2: "Next start on the same Mac, once that has passed"}
    return TITLES


def scenario_for(failure):
    """The demo's scenario, with the first start meeting `failure` (None: none)."""
    scenario = copy.deepcopy(SCENARIO)
    if failure == "small-machine":
        scenario["podman"]["state"] = SMALL_MACHINE
        scenario["launches"] = 1
    elif failure:
        scenario["podman"]["fail"] = {FAILURES[failure]: {"as": failure, "times": 1}}
    return scenario

STICK = "/Volumes/MINNEPINNE"
KLASSE_TITLES = [{1: "Mac 1, the teacher's: a first start",
                  2: "Mac 1: IT makes the classroom package in Terminal "
                     "(fjelltavlaren-installer --lag-klassepakke %s)" % STICK},
                 {1: "Mac 2: a first start, with the stick in it"}]


def klasse_scenarios(stick):
    """The two Macs: the first makes the package on the stick, the second starts from it."""
    first = copy.deepcopy(SCENARIO)
    first["launches"] = 2
    first["launch_args"] = [[], ["--lag-klassepakke", STICK]]
    first["mounts"] = [{"host": stick, "at": STICK}]
    second = copy.deepcopy(SCENARIO)
    second["launches"] = 1
    second["mounts"] = [{"host": stick, "at": STICK, "read_only": True}]
    return [first, second]

print_lock = threading.Lock()


def say(text=""):
    with print_lock:
        print(text, flush=True)


def indent(text, prefix="    "):
    return "\n".join(prefix + line if line else prefix.rstrip() for line in text.split("\n"))


class Driver:
    def __init__(self, sock_dir, interactive, titles):
        self.sock_dir = sock_dir
        self.interactive = interactive
        self.titles = titles
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.path = os.path.join(sock_dir, "ui.sock")
        self.server.bind(self.path)
        os.chmod(self.path, 0o777)
        self.server.listen(8)
        self.write_page("Første utgave av siden.")

    def write_page(self, edition):
        # The publisher reads the file on every request: never half of it.
        replace_atomically(os.path.join(self.sock_dir, "page.html"), PAGE.format(edition=edition))

    def serve(self):
        # One request at a time: the launcher itself waits for each of them.
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                try:
                    line = conn.makefile("rb").readline()
                    message = json.loads(line.decode("utf-8"))
                    answer = self.show(message)
                    if answer is not None:
                        conn.sendall((answer + "\n").encode("utf-8"))
                except (OSError, ValueError):
                    pass

    def show(self, m):
        kind = m.get("kind")
        if kind == "launch":
            say("\n━━ %s (launch %d of %d)\n" % (self.titles.get(m["number"], "Start"), m["number"], m["of"]))
            return ""
        if kind == "ended":
            status = "did not end in time" if m.get("timed_out") else "exit status %s" % m.get("exit")
            say("   launcher ended: %s" % status)
            if m["number"] == 1:
                self.write_page("Andre utgave av siden, publisert etter første start.")
            return ""
        if kind == "notice":
            say("[notice] %s" % m["message"])
            return None
        if kind == "open":
            say("[open]   open %s" % " ".join(m["argv"]))
            return None
        if kind == "dialog":
            return self.dialog(m["message"], m.get("default", ""), m.get("buttons", []))
        return None

    def dialog(self, message, default, buttons):
        buttons = buttons or [default or "OK"]
        choices = "  ".join("[%d] %s%s" % (i + 1, b, " (default)" if b == default else "")
                            for i, b in enumerate(buttons))
        with print_lock:
            print("[dialog] ┌" + "─" * 60)
            for paragraph in message.split("\n"):
                wrapped = textwrap.wrap(paragraph, 68) or [""]
                for line in wrapped:
                    print("         │ " + line)
            print("         └ " + choices, flush=True)
            if not self.interactive:
                print("           → %s" % default, flush=True)
                return default
            while True:
                try:
                    typed = input("           choose 1-%d, Enter for %s: " % (len(buttons), default))
                except EOFError:
                    return default
                typed = typed.strip()
                if not typed:
                    return default
                if typed.isdigit() and 1 <= int(typed) <= len(buttons):
                    return buttons[int(typed) - 1]


def finish(out):
    log = os.path.join(out, "log.txt")
    say("\n━━ The run log, ~/Library/Logs/Fjelltavlaren.log\n")
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            say(indent(f.read().strip("\n")))
    else:
        say("    (no log was written)")
    opened = []
    calls = os.path.join(out, "calls.jsonl")
    if os.path.exists(calls):
        with open(calls, encoding="utf-8") as f:
            opened = [json.loads(l)["argv"] for l in f if '"tool": "open"' in l]
    say("\n━━ The page the browser was asked to open\n")
    if opened:
        say("    open " + " ".join(opened[-1]))
    page = os.path.join(out, "page.html")
    if os.path.exists(page):
        with open(page, encoding="utf-8") as f:
            say("\n" + indent(f.read().strip("\n")))
    else:
        say("    (no page was stored)")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", required=True)
    p.add_argument("--page-url", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--auto", action="store_true", help="always answer with the default button")
    p.add_argument("--failure", choices=sorted(FAILURES) + ["small-machine"],
                   help="let the first start meet this failure and show its advice")
    p.add_argument("--klasse", action="store_true",
                   help="a Mac makes the classroom package; a second Mac starts from it")
    args = p.parse_args()

    check = subprocess.run([sys.executable, SANDBOX, "--check"], capture_output=True, text=True)
    if check.returncode != 0:
        say(check.stdout.strip() or check.stderr.strip())
        return check.returncode

    interactive = sys.stdin.isatty() and not args.auto
    if args.klasse:
        return klasse(args, interactive)
    with tempfile.TemporaryDirectory(prefix="fjt-demo-") as tmp:
        driver = Driver(tmp, interactive, titles_for(args.failure))
        threading.Thread(target=driver.serve, daemon=True).start()
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(scenario_for(args.failure), f)
        say("The launcher on a make-believe Mac: dialogs and notices appear as the teacher"
            " would see them.")
        if interactive:
            say("Pick a button when a dialog asks; Enter takes the default.")
        rc = subprocess.run([sys.executable, SANDBOX, "--binary", args.binary,
                             "--page-url", args.page_url, "--scenario", scenario,
                             "--out", args.out, "--interactive-socket", driver.path],
                            stdin=subprocess.DEVNULL).returncode
        driver.server.close()
    if rc != 0:
        say("sandbox ended with status %d" % rc)
        return rc
    finish(args.out)
    return 0


def klasse(args, interactive):
    with tempfile.TemporaryDirectory(prefix="fjt-demo-") as tmp:
        stick = os.path.join(tmp, "stick")
        os.makedirs(stick)
        driver = Driver(tmp, interactive, KLASSE_TITLES[0])
        threading.Thread(target=driver.serve, daemon=True).start()
        say("Two Macs of a class on make-believe Macs: dialogs and notices appear as the"
            " teacher would see them.")
        for number, scenario in enumerate(klasse_scenarios(stick), 1):
            driver.titles = KLASSE_TITLES[number - 1]
            path = os.path.join(tmp, "scenario-%d.json" % number)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            out = os.path.join(args.out, "mac-%d" % number)
            rc = subprocess.run([sys.executable, SANDBOX, "--binary", args.binary,
                                 "--page-url", args.page_url, "--scenario", path,
                                 "--out", out, "--interactive-socket", driver.path],
                                stdin=subprocess.DEVNULL).returncode
            if rc != 0:
                say("sandbox ended with status %d" % rc)
                return rc
            if number == 1:
                with open(os.path.join(out, "launch-2.out"), encoding="utf-8") as f:
                    say("\n━━ What the Terminal showed\n")
                    say(indent(f.read().strip("\n")))
                say("\n━━ On the stick\n")
                for name in sorted(os.listdir(os.path.join(stick, "Fjelltavlaren-pakke"))):
                    size = os.path.getsize(os.path.join(stick, "Fjelltavlaren-pakke", name))
                    say("    %s/Fjelltavlaren-pakke/%s  (%d bytes)" % (STICK, name, size))
        driver.server.close()
    say("\n━━ Mac 2 asked podman for no image pull; its model came from the stick")
    finish(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
