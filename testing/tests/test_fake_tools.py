"""The osascript, open, launchctl and podman stand-ins, run as the launcher runs them: as
programs."""
import hashlib
import io
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.request

TESTING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(TESTING, "fake_tools")
FAKE_OLLAMA = os.path.join(TESTING, "fake_ollama.py")

DIALOG = ("on run argv\nreturn button returned of (display dialog (item 1 of argv) "
          "default button (item 2 of argv) buttons (items 3 thru -1 of argv))\nend run")
NOTICE = "on run argv\ndisplay notification (item 1 of argv)\nend run"
CANCELED = b"execution error: User canceled. (-128)\n"

CANNOT_CONNECT = (
    b"Cannot connect to Podman. Please verify your connection to the Linux system using "
    b"`podman system connection list`, or try `podman machine init` and `podman machine start` "
    b"to manage a new Linux VM\n"
    b"Error: unable to connect to Podman socket: failed to connect: "
    b"dial tcp 127.0.0.1:61253: connect: connection refused\n")
RUN_OLLAMA = ["run", "-d", "-e", "OLLAMA_ORIGINS=*", "-v", "ollama_storage:/root/.ollama",
              "-p", "127.0.0.1:11434:11434", "--name", "ollama", "docker.io/ollama/ollama"]
HEX64 = re.compile(rb"[0-9a-f]{64}\n")
GIB = 1 << 30
MACHINE_KEYS = ["Name", "Default", "Created", "Running", "Starting", "LastUp", "Stream", "VMType",
                "CPUs", "Memory", "Swap", "DiskSize", "Port", "RemoteUsername", "IdentityPath",
                "UserModeNetworking"]

# Takes the Ollama server's place: tells the test how it was started, then
# lingers with whatever descriptors it got, so a leaked pipe would hang podman's caller.
# It lingers as long as the test process that started it (STUB_OWNER) runs, and at most
# a test class's ten minutes; a fixed minute of the wall clock, which a loaded machine
# outlasts, ended the app by itself, and a test took that for the app quitting.
OLLAMA_STUB = r'''#!/usr/bin/env python3
import json, os, sys, time
report = {"args": dict(zip(sys.argv[1::2], sys.argv[2::2])), "pid": os.getpid(),
          "session_leader": os.getsid(0) == os.getpid(),
          "origins": os.environ.get("OLLAMA_ORIGINS"),
          "std": [os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)],
          "fds": sorted(int(fd) for fd in os.listdir("/proc/self/fd"))}
out = os.path.join(os.environ["STUB_DIR"], "started-%d.json" % os.getpid())
with open(out + ".tmp", "w") as f:
    json.dump(report, f)
os.rename(out + ".tmp", out)
owner = int(os.environ.get("STUB_OWNER", "0"))
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        if owner:
            os.kill(owner, 0)
    except ProcessLookupError:
        break
    time.sleep(0.5)
'''


def wait_for(probe, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class ToolCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.record = self.path("record.jsonl")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("FAKE_", "OLLAMA_"))}
        self.env["FAKE_RECORD"] = self.record
        self.env["STUB_OWNER"] = str(os.getpid())

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def tool(self, name, *args, **env):
        return subprocess.run([os.path.join(TOOLS, name), *args], env={**self.env, **env},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def assertOutcome(self, done, rc, stdout, stderr):
        """stdout/stderr: exact bytes, or a pattern the whole stream must match."""
        self.assertEqual(done.returncode, rc, done)
        for expected, actual in ((stdout, done.stdout), (stderr, done.stderr)):
            if isinstance(expected, re.Pattern):
                self.assertTrue(expected.fullmatch(actual), actual)
            else:
                self.assertEqual(actual, expected)


class RecordTest(ToolCase):
    def test_every_call_appends_tool_and_argv(self):
        calls = [("osascript", ["-e", NOTICE, "Ready"]),
                 ("open", ["https://fjelltavla.invalid/"]),
                 ("podman", ["volume", "exists", "ollama_storage"])]
        for tool, argv in calls:
            self.tool(tool, *argv, FAKE_PODMAN_STATE=self.path("state.json"))
        lines = [json.loads(line) for line in self.read("record.jsonl").splitlines()]
        self.assertEqual([(line["tool"], line["argv"]) for line in lines], calls)
        times = [line["time"] for line in lines]
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[0], 1.6e9)

    def test_podman_records_the_proxy_variables_of_each_call(self):
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "FTP_PROXY", "ALL_PROXY",
                     "http_proxy", "https_proxy", "no_proxy", "ftp_proxy", "all_proxy"):
            self.env.pop(name, None)
        state = self.path("state.json")
        self.tool("podman", "machine", "start", FAKE_PODMAN_STATE=state,
                  HTTPS_PROXY="http://p:3128", no_proxy="localhost", ALL_PROXY="socks5://x:1")
        self.tool("podman", "volume", "exists", "ollama_storage", FAKE_PODMAN_STATE=state)
        lines = [json.loads(line) for line in self.read("record.jsonl").splitlines()]
        self.assertEqual([line["proxy_env"] for line in lines],
                         [{"HTTPS_PROXY": "http://p:3128", "no_proxy": "localhost"}, {}])


class DialogTest(ToolCase):
    def dialog(self, *buttons, default="Open", **env):
        return self.tool("osascript", "-e", DIALOG, "Update ready", default, *buttons, **env)

    def test_queue_answers_in_order_then_default(self):
        queue = self.write("answers", "Later\n!fail\nOpen  \n\n")
        expected = [(0, b"Later\n", b""), (1, b"", CANCELED), (0, b"Open  \n", b""),
                    (0, b"Open\n", b""), (0, b"Open\n", b"")]
        for rc, stdout, stderr in expected:
            self.assertOutcome(self.dialog("Later", "Open", FAKE_DIALOG_ANSWERS=queue), rc, stdout, stderr)
        self.assertEqual(self.read("answers"), b"")

    def test_without_queue_the_default_button_is_pressed(self):
        cases = [("Open", ["Later", "Open"], b"Open\n"),
                 ("", ["Later", "Quit"], b"Quit\n"),
                 ("", [], b"OK\n")]
        for default, buttons, stdout in cases:
            with self.subTest(default=default, buttons=buttons):
                done = self.dialog(*buttons, default=default, FAKE_DIALOG_ANSWERS=self.path("none"))
                self.assertOutcome(done, 0, stdout, b"")

    def test_notification_is_silent_and_other_scripts_fail(self):
        self.assertOutcome(self.tool("osascript", "-e", NOTICE, "Ready"), 0, b"", b"")
        done = self.tool("osascript", "-e", 'tell application "Finder" to quit')
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"execution error", done.stderr)


class FakeDriver:
    """The demo's terminal driver: records each request, answers dialogs with `reply`."""

    def __init__(self, path, reply):
        self.requests, self.reply = [], reply
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen()
        self.server.settimeout(20)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            while True:
                conn, _ = self.server.accept()
                with conn:
                    request = json.loads(conn.makefile("rb").readline())
                    self.requests.append(request)
                    if request["kind"] == "dialog":
                        conn.sendall(self.reply.encode() + b"\n")
        except OSError:
            pass

    def close(self):
        self.server.close()


class UISocketTest(ToolCase):
    def driver(self, reply=""):
        self.env["FAKE_UI_SOCKET"] = self.path("ui.sock")
        driver = FakeDriver(self.env["FAKE_UI_SOCKET"], reply)
        self.addCleanup(driver.close)
        return driver

    def test_dialog_goes_to_the_person_before_the_queue(self):
        driver = self.driver("Later")
        queue = self.write("answers", "Open\n")
        done = self.tool("osascript", "-e", DIALOG, "Update ready", "Open", "Later", "Open",
                         FAKE_DIALOG_ANSWERS=queue)
        self.assertOutcome(done, 0, b"Later\n", b"")
        self.assertEqual(driver.requests, [{"kind": "dialog", "message": "Update ready",
                                            "default": "Open", "buttons": ["Later", "Open"]}])
        self.assertEqual(self.read("answers"), b"Open\n")

    def test_empty_answer_means_dismissed(self):
        self.driver("")
        done = self.tool("osascript", "-e", DIALOG, "Update ready", "Open", "Later", "Open")
        self.assertOutcome(done, 1, b"", CANCELED)

    def test_notice_and_open_are_told_without_waiting(self):
        driver = self.driver()
        page = self.write("page.html", "<p>hei</p>")
        self.assertOutcome(self.tool("osascript", "-e", NOTICE, "Model ready"), 0, b"", b"")
        self.assertOutcome(self.tool("open", "-a", "Safari", page), 0, b"", b"")
        wait_for(lambda: len(driver.requests) == 2, "two requests")
        self.assertEqual(driver.requests, [{"kind": "notice", "message": "Model ready"},
                                           {"kind": "open", "argv": ["-a", "Safari", page]}])

    def test_unreachable_socket_falls_back_to_the_queue(self):
        queue = self.write("answers", "Later\n")
        done = self.tool("osascript", "-e", DIALOG, "Update ready", "Open", "Later", "Open",
                         FAKE_UI_SOCKET=self.path("nobody.sock"), FAKE_DIALOG_ANSWERS=queue)
        self.assertOutcome(done, 0, b"Later\n", b"")


class OpenTest(ToolCase):
    def test_failure_rules(self):
        page = self.write("page.html", "<p>hei</p>")
        firefox = self.path("Firefox.app")
        os.mkdir(firefox)
        missing = self.path("gone.html")
        url = "https://fjelltavla.invalid/"
        fail_list = self.write("open-fail", "\nFirefox -\n")
        cases = [
            (["-a", "Firefox", page], {"FAKE_OPEN_APPS": "Safari:Firefox"}, 0, b""),
            (["-a", "Firefox.app", url], {"FAKE_OPEN_APPS": "Firefox"}, 0, b""),
            (["-a", firefox, "--args", missing], {}, 0, b""),
            (["-a", "Firefox", url], {}, 1, b"Unable to find application named 'Firefox'\n"),
            (["-a", missing, url], {}, 1, b"Unable to find application named '%s'\n" % missing.encode()),
            ([missing], {}, 1, b"The file %s does not exist.\n" % missing.encode()),
            (["file://" + missing], {}, 1, b"The file %s does not exist.\n" % missing.encode()),
            (["-a", "TextEdit", "gone.html"], {}, 1, b"The file %s does not exist.\n" % missing.encode()),
            (["-a", firefox, url], {"FAKE_OPEN_FAIL": fail_list}, 0, b""),
            (["-a", "Firefox", "-n", url], {"FAKE_OPEN_APPS": "Firefox", "FAKE_OPEN_FAIL": fail_list},
             1, b"LSOpenURLsWithRole() failed with error -10810 for the file %s.\n" % url.encode()),
        ]
        for argv, env, rc, stderr in cases:
            with self.subTest(argv=argv, env=env):
                done = subprocess.run([os.path.join(TOOLS, "open"), *argv], env={**self.env, **env},
                                      cwd=self.dir, capture_output=True, timeout=30)
                self.assertOutcome(done, rc, b"", stderr)


class PodmanCase(ToolCase):
    def setUp(self):
        super().setUp()
        self.env["FAKE_PODMAN_STATE"] = self.path("state.json")
        self.env["FAKE_OLLAMA_PROGRAM"] = self.write("ollama_stub.py", OLLAMA_STUB)
        self.env["STUB_DIR"] = self.dir
        self.addCleanup(self.end_stubs)

    def end_stubs(self):
        for report in self.stubs():
            try:
                os.kill(report["pid"], signal.SIGTERM)
            except ProcessLookupError:
                pass

    def stubs(self):
        reports = []
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("started-") and name.endswith(".json"):
                with open(self.path(name), encoding="utf-8") as f:
                    reports.append(json.load(f))
        return reports

    def podman(self, *args):
        return self.tool("podman", *args)

    def set_state(self, running=True, containers=None, images=()):
        machines = [] if running is None else [{"Name": "podman-machine-default", "Running": running}]
        self.write("state.json", json.dumps({"machines": machines, "volumes": ["ollama_storage"],
                                             "images": list(images), "containers": containers or {}}))

    def state(self):
        return json.loads(self.read("state.json"))

    def scenario(self, **keys):
        self.env["FAKE_PODMAN_SCENARIO"] = self.write("scenario.json", json.dumps(keys))


class PodmanFirstStartTest(PodmanCase):
    def test_from_nothing_to_a_running_ollama_container(self):
        starting = b'Starting machine "podman-machine-default"\n'
        steps = [
            (["machine", "list", "--format", "json"], 0, b"[]", b""),
            (["volume", "exists", "ollama_storage"], 125, b"", CANNOT_CONNECT),
            (["machine", "start"], 125, b"", b"Error: podman-machine-default: VM does not exist\n"),
            (["machine", "init"], 0,
             re.compile(rb"Looking up Podman Machine image at quay\.io/podman/machine-os:5\.\d+ to create VM\n"
                        rb".*Machine init complete\n.*", re.S), re.compile(rb".*", re.S)),
            (["machine", "init"], 125, b"", b"Error: podman-machine-default: VM already exists\n"),
            (["container", "exists", "ollama"], 125, b"", CANNOT_CONNECT),
            (["machine", "start"], 0, starting + b'Machine "podman-machine-default" started successfully\n', b""),
            (["machine", "start"], 125, starting,
             b'Error: unable to start "podman-machine-default": already running\n'),
            (["volume", "exists", "ollama_storage"], 1, b"", b""),
            (["volume", "create", "ollama_storage"], 0, b"ollama_storage\n", b""),
            (["volume", "create", "ollama_storage"], 125, b"",
             b"Error: volume with name ollama_storage already exists: volume already exists\n"),
            (["volume", "exists", "ollama_storage"], 0, b"", b""),
            (["image", "exists", "docker.io/ollama/ollama"], 1, b"", b""),
            (["pull", "docker.io/ollama/ollama:latest"], 0, HEX64,
             re.compile(rb"Trying to pull docker\.io/ollama/ollama:latest\.\.\.\nGetting image source signatures\n"
                        rb"(Copying blob sha256:[0-9a-f]{64}\n)+Copying config sha256:[0-9a-f]{64}\n"
                        rb"Writing manifest to image destination\n")),
            (["image", "exists", "docker.io/ollama/ollama"], 0, b"", b""),
            (["image", "exists", "docker.io/ollama/ollama:latest"], 0, b"", b""),
            (["image", "exists", "ollama/ollama"], 0, b"", b""),
            (["image", "exists", "ollama/ollama:0.5.7"], 1, b"", b""),
            (["container", "exists", "ollama"], 1, b"", b""),
            (RUN_OLLAMA, 0, HEX64, b""),
            (["container", "exists", "ollama"], 0, b"", b""),
            (["start", "ollama"], 0, b"", b""),
            (RUN_OLLAMA, 125, b"", re.compile(
                rb'Error: creating container storage: the container name "ollama" is already in use by '
                rb"[0-9a-f]{64}\. You have to remove that container to be able to reuse that name: "
                rb"that name is already in use\n")),
        ]
        for args, rc, stdout, stderr in steps:
            with self.subTest(args=args):
                self.assertOutcome(self.podman(*args), rc, stdout, stderr)

        listed = self.podman("machine", "list", "--format", "json").stdout
        self.assertTrue(listed.startswith(b'[\n    {\n        "Name": "podman-machine-default",\n'), listed)
        self.assertTrue(listed.endswith(b"}\n]"), listed)
        [machine] = json.loads(listed)
        self.assertEqual(list(machine), MACHINE_KEYS)
        self.assertIs(machine["Running"], True)
        container = self.state()["containers"]["ollama"]
        self.assertEqual((container["running"], container["env"]), (True, {"OLLAMA_ORIGINS": "*"}))
        wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual(len(self.stubs()), 1)


class PodmanMachineTest(PodmanCase):
    def list_json(self):
        done = self.podman("machine", "list", "--format", "json")
        self.assertEqual(done.returncode, 0, done)
        return json.loads(done.stdout)

    def test_init_keeps_the_memory_it_was_given(self):
        # init arguments, Memory in the list (bytes as text)
        cases = [
            ([], str(2 * GIB)),
            (["--memory", "4096"], str(4 * GIB)),
            (["--memory=3072"], str(3 * GIB)),
            (["-m", "2560", "--cpus", "2", "--disk-size", "50"], str(2560 << 20)),
        ]
        for args, memory in cases:
            with self.subTest(args=args):
                self.write("state.json", "{}")
                self.assertEqual(self.podman("machine", "init", *args).returncode, 0)
                [machine] = self.list_json()
                self.assertEqual(machine["Memory"], memory)
        self.assertEqual((machine["CPUs"], machine["DiskSize"]), (2, str(50 * GIB)))

    def test_init_refuses_sizes_that_are_no_numbers(self):
        self.write("state.json", "{}")
        for args, shown in ((["--memory", "4G"], "-m, --memory"), (["--cpus=-1"], "--cpus")):
            with self.subTest(args=args):
                value = args[-1].split("=")[-1]
                self.assertOutcome(self.podman("machine", "init", *args), 125, b"", (
                    'Error: invalid argument "%s" for "%s" flag: strconv.ParseUint: parsing "%s": '
                    "invalid syntax\n" % (value, shown, value)).encode())
        self.assertEqual(self.list_json(), [])

    def test_table_shows_the_memory_as_podman_5_does(self):
        three_hours_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3 * 3600))
        self.write("state.json", json.dumps({"machines": [
            {"Name": "podman-machine-default", "Running": True, "Created": three_hours_ago},
            {"Name": "stor", "Running": False, "Memory": str(4 * GIB), "CPUs": 6,
             "Created": three_hours_ago}]}))
        table = ("NAME                     VM TYPE     CREATED      LAST UP            CPUS        MEMORY      DISK SIZE\n"
                 "podman-machine-default*  applehv     3 hours ago  Currently running  4           2GiB        100GiB\n"
                 "stor                     applehv     3 hours ago  Never              6           4GiB        100GiB\n")
        for words in (["machine", "ls"], ["machine", "list"]):
            with self.subTest(words=words):
                self.assertOutcome(self.podman(*words), 0, table.encode(), b"")
        self.assertOutcome(self.podman("machine", "ls", "--noheading"), 0,
                           table.split("\n", 1)[1].encode(), b"")
        self.assertOutcome(self.podman("machine", "ls", "-q"), 0, b"podman-machine-default\nstor\n", b"")

    def test_set_only_while_stopped_and_stop_ends_the_containers(self):
        self.set_state(images=["docker.io/ollama/ollama:latest"])
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual(stub["args"]["--machine-memory"], str(2 * GIB))
        self.assertOutcome(self.podman("machine", "set", "--memory", "4096"), 125, b"",
                           b"Error: unable to change settings unless vm is stopped\n")
        self.assertOutcome(self.podman("machine", "stop"), 0,
                           b'Machine "podman-machine-default" stopped successfully\n', b"")
        wait_for(lambda: process_gone(stub["pid"]), "the stand-in to end with the machine")
        self.assertIs(self.state()["containers"]["ollama"]["running"], False)
        self.assertOutcome(self.podman("machine", "set", "--memory", "4096"), 0, b"", b"")
        self.assertEqual(self.list_json()[0]["Memory"], str(4 * GIB))
        self.assertEqual(self.podman("machine", "start").returncode, 0)
        self.assertOutcome(self.podman("start", "ollama"), 0, b"ollama\n", b"")
        started = wait_for(lambda: [s for s in self.stubs() if s["pid"] != stub["pid"]], "a new stand-in")
        self.assertEqual(started[0]["args"]["--machine-memory"], str(4 * GIB))


    def test_stop_is_refused_while_starting_and_said_when_stopped(self):
        self.write("state.json", json.dumps({"machines": [
            {"Name": "podman-machine-default", "Running": False, "Starting": True}]}))
        self.assertOutcome(self.podman("machine", "stop"), 125, b"",
                           b"Error: VM in wrong state to perform action\n")
        self.set_state(running=False)
        self.assertOutcome(self.podman("machine", "stop"), 0,
                           b'Machine "podman-machine-default" stopped successfully\n', b"")
        self.set_state(running=None)
        self.assertOutcome(self.podman("machine", "stop"), 125, b"",
                           b"Error: podman-machine-default: VM does not exist\n")


class PodmanOllamaTest(PodmanCase):
    def test_run_pulls_a_missing_image_and_starts_ollama_detached(self):
        self.set_state(running=True)
        self.scenario(ollama={"port": 23456, "delay": 7, "lifetime": 30,
                              "scenario": "/tmp/o.json", "record": "/tmp/o.jsonl"})
        done = self.podman(*RUN_OLLAMA)  # a stand-in holding our pipes would time this out
        self.assertOutcome(done, 0, HEX64, re.compile(
            rb"Trying to pull docker\.io/ollama/ollama:latest\.\.\.\n.*Writing manifest to image destination\n",
            re.S))
        self.assertEqual(self.state()["images"], ["docker.io/ollama/ollama:latest"])
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual(stub["args"], {"--port": "23456", "--answer-after": "7", "--lifetime": "30",
                                        "--scenario": "/tmp/o.json", "--record": "/tmp/o.jsonl",
                                        "--machine-memory": str(2 * GIB),
                                        "--models-dir": self.path("podman-volumes/ollama_storage/models")})
        self.assertEqual(stub["origins"], "*")
        self.assertTrue(stub["session_leader"])
        self.assertEqual(stub["std"], ["/dev/null"] * 3)
        self.assertEqual(stub["fds"][:3], [0, 1, 2])
        self.assertLessEqual(len(stub["fds"]), 4)  # 0-2 and the one listdir itself opened
        self.assertEqual(self.state()["containers"]["ollama"]["pid"], stub["pid"])

    def test_start_ollama_by_container_state(self):
        stopped = {"ollama": {"id": "a" * 64, "running": False, "env": {"OLLAMA_ORIGINS": "*"}}}
        running = {"ollama": {"id": "b" * 64, "running": True, "env": {"OLLAMA_ORIGINS": "*"}}}
        cases = [
            ({}, 125, b"", b'Error: no container with name or ID "ollama" found: no such container\n', {}),
            (running, 0, b"", b"", running),
            (stopped, 0, b"ollama\n", b"", None),
        ]
        for containers, rc, stdout, stderr, after in cases:
            with self.subTest(containers=containers):
                self.set_state(containers=containers)
                self.assertOutcome(self.podman("start", "ollama"), rc, stdout, stderr)
                if after is not None:
                    self.assertEqual(self.state()["containers"], after)
        self.assertIs(self.state()["containers"]["ollama"]["running"], True)
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual((stub["args"]["--port"], stub["origins"]), ("11434", "*"))
        self.assertNotIn("--answer-after", stub["args"])

    def test_a_pull_of_a_newer_release_gives_a_new_image_and_leaves_the_old_one_by_its_id(self):
        full = "docker.io/ollama/ollama:latest"
        old_id = "c" * 64
        self.write("state.json", json.dumps({
            "machines": [{"Name": "podman-machine-default", "Running": True}],
            "volumes": ["ollama_storage"], "images": [full],
            "image_ids": {full: old_id}, "image_versions": {full: "0.5.7"},
            "registry_versions": {full: "0.17.1"}, "containers": {}}))
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual(stub["args"]["--version"], "0.5.7")
        inspect = ["container", "inspect", "--format", "{{.Image}} {{.State.Running}}", "ollama"]
        self.assertOutcome(self.podman(*inspect), 0, (old_id + " true\n").encode(), b"")
        pulled = self.podman("pull", "docker.io/ollama/ollama")
        new_id = pulled.stdout.decode().strip()
        self.assertRegex(new_id, "^[0-9a-f]{64}$")
        self.assertNotEqual(new_id, old_id)
        self.assertEqual(self.state()["dangling"], [old_id])
        # Its container still uses it: Podman refuses to remove it.
        self.assertOutcome(self.podman("rmi", old_id), 2, b"", re.compile(
            rb"Error: image used by [0-9a-f]{64}: image is in use by a container: .*\n"))
        self.assertEqual(self.podman("rm", "-f", "ollama").returncode, 0)
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        self.assertOutcome(self.podman(*inspect), 0, (new_id + " true\n").encode(), b"")
        versions = sorted(s["args"].get("--version") for s in self.stubs())
        self.assertEqual(versions, ["0.17.1", "0.5.7"])
        self.assertOutcome(self.podman("rmi", old_id), 0, ("Deleted: %s\n" % old_id).encode(), b"")
        self.assertEqual(self.state()["dangling"], [])
        self.assertEqual(self.state()["images"], [full])
        self.assertOutcome(self.podman("rmi", old_id), 1, b"", ("Error: %s: image not known\n" % old_id).encode())
        # The same release again changes nothing.
        self.assertEqual(self.podman("pull", "docker.io/ollama/ollama").stdout.decode().strip(), new_id)
        self.assertOutcome(self.podman("container", "inspect", "--format", "{{.Image}}", "nothere"), 125,
                           b"", b"Error: no such container nothere\n")

    def test_stop_and_rm_end_the_stand_in(self):
        self.set_state(images=["docker.io/ollama/ollama:latest"])
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertOutcome(self.podman("stop", "ollama"), 0, b"ollama\n", b"")
        self.assertIs(self.state()["containers"]["ollama"]["running"], False)
        wait_for(lambda: process_gone(stub["pid"]), "the stand-in to end")
        self.assertOutcome(self.podman("rm", "ollama"), 0, b"ollama\n", b"")
        self.assertEqual(self.state()["containers"], {})
        self.assertOutcome(self.podman("rm", "ollama"), 125, b"",
                           b'Error: no container with ID or name "ollama" found: no such container\n')
        # -f implies --ignore: nothing there, nothing said; a running one is stopped first.
        self.assertOutcome(self.podman("rm", "-f", "ollama"), 0, b"", b"")
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        [_, again] = wait_for(lambda: self.stubs()[1:] and self.stubs(), "a second stand-in")
        self.assertOutcome(self.podman("rm", "-f", "ollama"), 0, b"ollama\n", b"")
        self.assertEqual(self.state()["containers"], {})
        wait_for(lambda: process_gone(again["pid"]), "the running stand-in to end")

    def test_run_accepts_only_the_launchers_container(self):
        cases = [
            [a for a in RUN_OLLAMA if a not in ("-e", "OLLAMA_ORIGINS=*")],
            [a.replace("127.0.0.1:", "") for a in RUN_OLLAMA],
            RUN_OLLAMA[:-1] + ["docker.io/library/ubuntu"],
            RUN_OLLAMA + ["serve"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.set_state(images=["docker.io/ollama/ollama:latest"])
                done = self.podman(*args)
                self.assertEqual((done.returncode, done.stdout), (125, b""))
                self.assertTrue(done.stderr.startswith(b"Error: "), done.stderr)
                self.assertEqual(self.state()["containers"], {})
        self.assertEqual(self.podman(*RUN_OLLAMA, "--rm").returncode, 125)

    @unittest.skipUnless(os.path.exists(FAKE_OLLAMA), "fake_ollama.py is not there yet")
    def test_run_starts_the_real_ollama_stand_in(self):
        del self.env["FAKE_OLLAMA_PROGRAM"]
        self.set_state(images=["docker.io/ollama/ollama:latest"])
        self.scenario(ollama={"port": 0, "port_file": self.path("port"), "lifetime": 60})
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        self.addCleanup(self.podman, "rm", "-f", "ollama")
        port = int(wait_for(lambda: os.path.exists(self.path("port")) and self.read("port").strip(),
                            "the port file"))
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=20) as answer:
            self.assertEqual((answer.status, answer.read()), (200, b"Ollama is running"))


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class PodmanConnectionTest(PodmanCase):
    def test_remote_commands_fail_while_no_machine_runs(self):
        commands = [["volume", "exists", "ollama_storage"], ["volume", "create", "ollama_storage"],
                    ["container", "exists", "ollama"], ["image", "exists", "ollama/ollama"],
                    ["pull", "docker.io/ollama/ollama"], RUN_OLLAMA, ["start", "ollama"]]
        for machine in (False, None):
            self.set_state(running=machine)
            before = self.read("state.json")
            for args in commands:
                with self.subTest(machine=machine, args=args):
                    self.assertOutcome(self.podman(*args), 125, b"", CANNOT_CONNECT)
            self.assertEqual(self.read("state.json"), before)

    def test_unknown_commands_fail(self):
        for args in (["frobnicate"], ["machine", "frobnicate"], ["volume", "exists", "--bogus", "x"]):
            with self.subTest(args=args):
                done = self.podman(*args)
                self.assertEqual((done.returncode, done.stdout), (125, b""))
                self.assertTrue(done.stderr.startswith(b"Error: "), done.stderr)


class PodmanScenarioTest(PodmanCase):
    def test_fail_replaces_the_command(self):
        vfkit = {"rc": 125, "stdout": 'Starting machine "podman-machine-default"\n',
                 "stderr": "Error: vfkit exited unexpectedly with exit code 1\n"}
        self.set_state(running=False)
        self.scenario(fail={"machine start": vfkit})
        for _ in range(2):
            self.assertOutcome(self.podman("machine", "start"), 125, vfkit["stdout"].encode(),
                               vfkit["stderr"].encode())
        self.assertIs(self.state()["machines"][0]["Running"], False)

    def test_fail_times_limits_the_failures(self):
        self.set_state(running=False)
        self.scenario(fail={"machine start": {"rc": 125, "stderr": "Error: boom\n", "times": 1}})
        self.assertOutcome(self.podman("machine", "start"), 125, b"", b"Error: boom\n")
        self.assertEqual(self.podman("machine", "start").returncode, 0)
        self.assertIs(self.state()["machines"][0]["Running"], True)

    def test_pull_failure_also_fails_the_pull_inside_run(self):
        offline = "Trying to pull docker.io/ollama/ollama:latest...\nError: initializing source: no such host\n"
        self.set_state(running=True)
        self.scenario(fail={"pull": {"rc": 125, "stderr": offline}})
        self.assertOutcome(self.podman(*RUN_OLLAMA), 125, b"", offline.encode())
        self.assertEqual((self.state()["containers"], self.state()["images"]), ({}, []))

    def test_known_failures_in_podmans_words(self):
        pull = ["pull", "docker.io/ollama/ollama"]
        trying = b"Trying to pull docker.io/ollama/ollama:latest...\n"
        # name, command, rc, stdout, the end of stderr
        cases = [
            ("rate-limit", pull, 125, b"", b"reading manifest latest in docker.io/ollama/ollama: toomanyrequests: "
             b"You have reached your unauthenticated pull rate limit. https://www.docker.com/increase-rate-limit\n"),
            ("certificate", pull, 125, b"", b'Get "https://registry-1.docker.io/v2/": tls: failed to verify '
             b"certificate: x509: certificate signed by unknown authority\n"),
            ("proxy-auth", pull, 125, b"", b'Get "https://registry-1.docker.io/v2/": Proxy Authentication Required\n'),
            ("offline", pull, 125, b"", b"lookup registry-1.docker.io on 192.168.127.1:53: no such host\n"),
            ("no-space", pull, 125, b"", b"no space left on device): exit status 1\n"),
            ("proxy", ["machine", "init"], 125,
             b"Looking up Podman Machine image at quay.io/podman/machine-os:5.8 to create VM\n",
             b"proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: connection refused\n"),
            ("port-in-container", RUN_OLLAMA, 126, b"",
             b'Error: something went wrong with the request: "proxy already running\\n"\n'),
            ("port-in-use", RUN_OLLAMA, 126, b"", b'"listen tcp 127.0.0.1:11434: bind: address already in use\\n"\n'),
            ("name-in-use", RUN_OLLAMA, 125, b"", b"that name is already in use\n"),
            ("machine-down", ["volume", "create", "ollama_storage"], 125, b"", CANNOT_CONNECT),
            ("vfkit", ["machine", "start"], 125, b'Starting machine "podman-machine-default"\n',
             b"Error: vfkit exited unexpectedly with exit code 1\n"),
        ]
        words = {"pull": "pull", "machine": None, "run": "run", "volume": "volume create"}
        for name, args, rc, stdout, tail in cases:
            with self.subTest(name=name):
                self.set_state(running=True)
                command = words[args[0]] or " ".join(args[:2])
                self.scenario(fail={command: name})
                done = self.podman(*args)
                self.assertEqual((done.returncode, done.stdout), (rc, stdout), done)
                self.assertTrue(done.stderr.endswith(tail), done.stderr)
                if args is pull:
                    self.assertTrue(done.stderr.startswith(trying), done.stderr)
                self.assertEqual(self.state()["containers"], {})
        self.scenario(fail={"pull": {"as": "rate-limit", "times": 1}})
        self.assertEqual(self.podman(*pull).returncode, 125)
        self.assertEqual(self.podman(*pull).returncode, 0)
        self.scenario(fail={"pull": "no-such-failure"})
        done = self.podman(*pull)
        self.assertEqual(done.returncode, 125)
        self.assertTrue(done.stderr.startswith(b"Error: fake podman: no known failure 'no-such-failure'"))

    def test_machine_list_raw_is_printed_as_is(self):
        self.set_state(running=True)
        for raw in ("null", "", "[{\"Name\": \"x\"}]\n"):
            with self.subTest(raw=raw):
                self.scenario(machine_list_raw=raw)
                self.assertOutcome(self.podman("machine", "list", "--format", "json"), 0, raw.encode(), b"")

    def test_sleep_holds_the_command_before_its_effect(self):
        self.write("state.json", json.dumps({"machines": [{"Name": "podman-machine-default", "Running": True}]}))
        self.scenario(sleep={"volume create": 600})
        busy = subprocess.Popen([os.path.join(TOOLS, "podman"), "volume", "create", "ollama_storage"],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        wait_for(lambda: os.path.exists(self.record), "the call to be recorded")
        with self.assertRaises(subprocess.TimeoutExpired):
            busy.wait(timeout=2)
        self.assertNotIn("volumes", self.state())


class MacAppsTest(ToolCase):
    """launchctl keeps launchd's variables; open starts an app with them, osascript
    quits it, as the Ollama app is restarted by the launcher's repair."""

    def setUp(self):
        super().setUp()
        self.env["FAKE_LAUNCHD_ENV"] = self.path("launchd.json")
        self.env["FAKE_MAC_APPS"] = self.path("apps.json")
        self.app = self.path("Ollama.app")
        os.mkdir(self.app)
        stub = self.write("app_stub.py", OLLAMA_STUB)
        self.write("apps.json", json.dumps({"apps": {self.app: {
            "name": "Ollama", "argv": [sys.executable, stub],
            "env": {"OLLAMA_ORIGINS": "http://x", "STUB_DIR": self.dir,
                    "STUB_OWNER": str(os.getpid())}}}}))
        self.addCleanup(self.tool, "osascript", "-e", 'tell application "Ollama" to quit')

    def started(self):
        return sorted(PodmanCase.stubs(self), key=lambda r: r["pid"])

    def test_launchctl_sets_gets_and_unsets(self):
        self.assertOutcome(self.tool("launchctl", "getenv", "OLLAMA_ORIGINS"), 0, b"", b"")
        self.assertOutcome(self.tool("launchctl", "setenv", "OLLAMA_ORIGINS", "*"), 0, b"", b"")
        self.assertOutcome(self.tool("launchctl", "getenv", "OLLAMA_ORIGINS"), 0, b"*\n", b"")
        self.assertOutcome(self.tool("launchctl", "setenv", "OLLAMA_ORIGINS"), 1, b"",
                           b"Usage: launchctl setenv <<key> <value>>...\n")
        self.assertOutcome(self.tool("launchctl", "unsetenv", "OLLAMA_ORIGINS"), 0, b"", b"")
        self.assertEqual(json.loads(self.read("launchd.json")), {})
        self.assertOutcome(self.tool("launchctl", "bootout"), 1, b"", b"Unrecognized subcommand: bootout\n")

    def test_launchctl_scenario_holds_then_fails(self):
        scenario = self.write("launchctl.json", json.dumps(
            {"sleep": {"setenv": 0.3}, "fail": {"setenv": {"rc": 5, "stderr": "nope\n"}}}))
        began = time.monotonic()
        done = self.tool("launchctl", "setenv", "A", "b", FAKE_LAUNCHCTL_SCENARIO=scenario)
        self.assertGreaterEqual(time.monotonic() - began, 0.3)
        self.assertOutcome(done, 5, b"", b"nope\n")
        self.assertFalse(os.path.exists(self.path("launchd.json")))

    def test_open_starts_the_app_once_with_launchds_variables_and_quit_ends_it(self):
        self.assertOutcome(self.tool("open", "-a", self.app), 0, b"", b"")
        [first] = wait_for(self.started, "the app")
        self.assertEqual(first["origins"], "http://x")  # its own settings
        self.assertTrue(first["session_leader"])
        self.assertOutcome(self.tool("open", "-a", self.app), 0, b"", b"")  # it runs: brought forward
        self.assertOutcome(self.tool("launchctl", "setenv", "OLLAMA_ORIGINS", "*"), 0, b"", b"")
        quit = self.tool("osascript", "-e", 'tell application "Ollama" to quit')
        self.assertOutcome(quit, 0, b"", b"")
        wait_for(lambda: process_gone(first["pid"]), "the app to quit")
        self.assertOutcome(self.tool("osascript", "-e", 'tell application "Ollama" to quit'), 0, b"", b"")
        self.assertOutcome(self.tool("open", "-a", self.app), 0, b"", b"")
        second = wait_for(lambda: self.started()[1:], "the app again")
        self.assertEqual([r["origins"] for r in second], ["*"])  # launchd's, over its own
        self.assertEqual(len(self.started()), 2)

    def test_quit_of_an_app_not_there(self):
        done = self.tool("osascript", "-e", 'tell application "Nowhere" to quit')
        self.assertEqual(done.returncode, 1)
        self.assertIn('Can’t get application "Nowhere". (-1728)'.encode(), done.stderr)


class PodmanReleaseTest(PodmanCase):
    """The stand-in as each Podman a school's Macs may have, by the scenario's "version"."""

    def test_each_release_answers_in_its_own_forms(self):
        cases = [
            # setting, --version, list flag accepted, init's image flag, the other one, VMType
            ("4.9", b"podman version 4.9.5\n", None, "--image-path", "--image", "qemu"),
            ("5.8", b"podman version 5.8.2\n", "--all-providers", "--image", None, "applehv"),
            ("6.1", b"podman version 6.1.0\n", None, "--image", "--image-path", "libkrun"),
        ]
        for version, printed, list_flag, image_flag, refused_flag, vmtype in cases:
            with self.subTest(version=version):
                self.write("state.json", "{}")
                self.scenario(version=version)
                self.assertOutcome(self.podman("--version"), 0, printed, b"")
                if list_flag is None:
                    self.assertOutcome(self.podman("machine", "list", "--all-providers"), 125, b"",
                                       b"Error: unknown flag: --all-providers\n"
                                       b"See 'podman machine list --help'\n")
                if refused_flag:
                    self.assertOutcome(self.podman("machine", "init", refused_flag, "/x"), 125, b"",
                                       b"Error: unknown flag: %s\nSee 'podman machine init --help'\n"
                                       % refused_flag.encode())
                disk = self.write("disk.raw.zst", "a disk")
                done = self.podman("machine", "init", image_flag, disk)
                self.assertEqual(done.returncode, 0, done)
                state = self.state()
                self.assertEqual(state["machine_images"][0]["sha256"],
                                 hashlib.sha256(b"a disk").hexdigest())
                self.assertNotIn("downloads", state)
                [machine] = json.loads(self.podman("machine", "list", "--format", "json").stdout)
                self.assertEqual(machine["VMType"], vmtype)
                self.assertEqual("Swap" in machine, version != "4.9")

    def test_an_init_without_a_local_image_counts_as_a_download(self):
        self.write("state.json", "{}")
        self.scenario(version="6.1")
        self.assertEqual(self.podman("machine", "init").returncode, 0)
        self.assertEqual(self.state()["downloads"], {"machine_image": 1, "bytes": 900_000_000})

    def test_6x_refuses_more_memory_than_the_host_has(self):
        self.write("state.json", "{}")
        self.scenario(version="6.1", host_memory_mib=8192)
        self.assertOutcome(self.podman("machine", "init", "--memory", "16384"), 125, b"",
                           b"Error: requested amount of memory (16384 MB) greater than total "
                           b"system memory (8192 MB)\n")
        self.scenario(version="5.8", host_memory_mib=8192)
        self.assertEqual(self.podman("machine", "init", "--memory", "16384").returncode, 0)

    def test_58_lists_only_the_current_providers_machines_unless_asked(self):
        self.write("state.json", json.dumps({"machines": [
            {"Name": "a", "VMType": "applehv"}, {"Name": "k", "VMType": "libkrun"}]}))
        self.scenario(version="5.8")
        names = lambda *extra: [m["Name"] for m in json.loads(
            self.podman("machine", "list", "--format", "json", *extra).stdout)]
        self.assertEqual(names(), ["a"])
        self.assertEqual(names("--all-providers"), ["a", "k"])
        self.scenario(version="6.1")
        self.assertEqual(names(), ["k", "a"])  # every provider, libkrun's first

    def test_machine_files_keep_the_download_where_podman_keeps_it(self):
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        cases = [("4.9", "qemu", ".qcow2.xz", True), ("5.8", "applehv", ".raw.zst", True),
                 ("6.1", "libkrun", ".raw.zst", True), ("6.1", "libkrun", ".raw.zst", False)]
        for version, provider, suffix, keeps in cases:
            with self.subTest(version=version, keeps=keeps):
                shutil.rmtree(os.path.join(home, ".local"), ignore_errors=True)
                self.write("state.json", "{}")
                self.scenario(version=version, machine_files=True, keeps_machine_image=keeps)
                self.assertEqual(self.tool("podman", "machine", "init", HOME=home).returncode, 0)
                folder = os.path.join(home, ".local/share/containers/podman/machine", provider)
                cache = os.path.join(folder, "cache")
                kept = os.listdir(cache) if os.path.isdir(cache) else []
                self.assertEqual([n.endswith(suffix) for n in kept], [True] if keeps else [])
                if keeps and suffix == ".raw.zst":
                    # Named after the digest of the disk artifact's manifest, as Podman does.
                    sys.path.insert(0, TESTING)
                    from stand_in_files import machine_os_manifest
                    with open(os.path.join(cache, kept[0]), "rb") as f:
                        manifest = machine_os_manifest(f.read())
                    self.assertEqual(kept, [hashlib.sha256(manifest).hexdigest() + suffix])
                working = [n for n in os.listdir(folder) if n != "cache"]
                self.assertEqual(len(working), 1, working)  # the sparse working disk


class PodmanTrustTest(PodmanCase):
    """What each release does with the Mac's roots: 4.9 and 5.8 copy the file
    SSL_CERT_FILE names at init, 6.1 ignores the variable and has --import-native-ca
    (init and set); `machine ssh` keeps the sum of its stdin; `run` takes one more,
    read-only volume at the roots' place and no other."""
    ROOTS = "/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem"

    def trust(self):
        return self.state().get("machine_trust", {}).get("podman-machine-default")

    def test_init_copies_ssl_cert_file_or_takes_import_native_ca_by_release(self):
        bundle = self.write("rotsertifikater.pem", "the roots\n")
        digest = hashlib.sha256(b"the roots\n").hexdigest()
        for version, native in (("4.9", False), ("5.8", False), ("6.1", True)):
            with self.subTest(version=version):
                self.write("state.json", "{}")
                self.scenario(version=version)
                self.assertEqual(self.tool("podman", "machine", "init", SSL_CERT_FILE=bundle).returncode, 0)
                self.assertEqual(self.trust(), {} if native else {"copied_cert": digest})
                last = json.loads(self.read("record.jsonl").splitlines()[-1])
                self.assertEqual(last["ssl_cert_file"], bundle)
                self.write("state.json", "{}")
                done = self.podman("machine", "init", "--import-native-ca")
                if native:
                    self.assertEqual(done.returncode, 0, done)
                    self.assertEqual(self.trust(), {"import_native_ca": True})
                else:
                    self.assertOutcome(done, 125, b"", b"Error: unknown flag: --import-native-ca\n"
                                                       b"See 'podman machine init --help'\n")

    def test_set_import_native_ca_on_a_stopped_6x_machine_only(self):
        self.scenario(version="6.1")
        self.set_state(running=True)
        self.assertOutcome(self.podman("machine", "set", "--import-native-ca"), 125, b"",
                           b"Error: unable to change settings unless vm is stopped\n")
        self.set_state(running=False)
        self.assertEqual(self.podman("machine", "set", "--import-native-ca").returncode, 0)
        self.assertEqual(self.trust(), {"import_native_ca": True})
        self.scenario(version="5.8")
        self.assertEqual(self.podman("machine", "set", "--import-native-ca").returncode, 125)

    def test_machine_ssh_keeps_the_command_and_the_sum_of_its_stdin(self):
        self.set_state(running=False)
        run = lambda: subprocess.run([os.path.join(TOOLS, "podman"), "machine", "ssh", "sudo tee x"],
                                     env=self.env, input=b"a bundle", capture_output=True, timeout=30)
        self.assertOutcome(run(), 125, b"", b'Error: vm "podman-machine-default" is not running\n')
        self.set_state(running=True)
        self.assertEqual(run().returncode, 0)
        self.assertEqual(self.trust(), {"ssh": [{"command": ["sudo tee x"],
                                                 "stdin_sha256": hashlib.sha256(b"a bundle").hexdigest()}]})

    def test_run_takes_the_roots_mount_read_only_and_its_server_trusts_a_copy(self):
        self.set_state(running=True, images=["docker.io/ollama/ollama:latest"])
        bundle = self.write("rotsertifikater.pem", "the roots\n")
        image = RUN_OLLAMA[-1]
        for extra in (["-v", bundle + ":" + self.ROOTS], ["-v", bundle + ":/etc/other.pem:ro"]):
            with self.subTest(refused=extra):
                done = self.podman(*(RUN_OLLAMA[:-1] + extra + [image]))
                self.assertEqual(done.returncode, 125, done)
                self.assertIn(b"fake podman: expected", done.stderr)
        done = self.podman(*(RUN_OLLAMA[:-1] + ["-v", bundle + ":" + self.ROOTS + ":ro", image]))
        self.assertEqual(done.returncode, 0, done)
        roots = self.state()["containers"]["ollama"]["roots"]
        self.assertEqual(roots["sha256"], hashlib.sha256(b"the roots\n").hexdigest())
        self.write("rotsertifikater.pem", "other roots\n")  # a rename over it later is not seen
        with open(roots["copy"], "rb") as f:
            self.assertEqual(f.read(), b"the roots\n")
        [stub] = wait_for(self.stubs, "the Ollama stand-in")
        self.assertEqual(stub["args"]["--trusted-roots"], roots["copy"])


class PodmanPackageTest(PodmanCase):
    """What making a classroom package and starting from one ask of podman."""

    def setUp(self):
        super().setUp()
        self.set_state(running=True, images=["docker.io/ollama/ollama:latest"])
        self.scenario()
        self.volume = self.path("podman-volumes/ollama_storage")
        os.makedirs(self.volume + "/models/blobs")

    def run_ollama(self):
        self.assertEqual(self.podman(*RUN_OLLAMA).returncode, 0)
        wait_for(self.stubs, "the Ollama stand-in")

    def podman_with_input(self, data, *args, **scenario):
        if scenario:
            self.scenario(**scenario)
        return subprocess.run([os.path.join(TOOLS, "podman"), *args], env=self.env, input=data,
                              capture_output=True, timeout=30)

    def test_save_then_load_gives_the_image_back_by_its_name(self):
        archive = self.path("ollama.tar")
        self.assertOutcome(self.podman("save", "--format", "oci-archive", "-o", archive,
                                       "docker.io/ollama/ollama"), 0, b"", b"")
        with tarfile.open(archive) as t:
            index = json.load(t.extractfile("index.json"))
        self.assertEqual(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"],
                         "docker.io/ollama/ollama:latest")
        first = self.read("ollama.tar")
        self.podman("save", "--format", "oci-archive", "-o", archive, "docker.io/ollama/ollama")
        self.assertEqual(self.read("ollama.tar"), first)  # the same bytes every time
        self.set_state(running=True, images=[])
        self.assertOutcome(self.podman("load", "-i", archive), 0,
                           b"Loaded image: docker.io/ollama/ollama:latest\n", b"")
        self.assertEqual(self.podman("image", "exists", "docker.io/ollama/ollama").returncode, 0)

    def test_load_refuses_a_cut_or_missing_archive_in_podmans_words(self):
        self.podman("save", "--format", "oci-archive", "-o", self.path("ollama.tar"), "docker.io/ollama/ollama")
        self.write("cut.tar", "")
        with open(self.path("cut.tar"), "wb") as f:
            f.write(self.read("ollama.tar")[:5000])
        self.set_state(running=True, images=[])
        done = self.podman("load", "-i", self.path("cut.tar"))
        self.assertEqual(done.returncode, 125)
        self.assertTrue(done.stderr.startswith(b"Error: unable to load image: payload does not match any "
                                               b"of the supported image formats:\n"), done.stderr)
        self.assertOutcome(self.podman("load", "-i", self.path("none.tar")), 125, b"",
                           ("Error: stat %s: no such file or directory\n" % self.path("none.tar")).encode())
        self.assertEqual(self.state()["images"], [])

    def test_load_reads_the_archive_on_standard_input_and_rmi_removes_it(self):
        archive = self.path("ollama.tar")
        self.podman("save", "--format", "oci-archive", "-o", archive, "docker.io/ollama/ollama")
        self.set_state(running=True, images=[])
        data = self.read("ollama.tar")
        self.assertOutcome(self.podman_with_input(data, "load"), 0,
                           b"Loaded image: docker.io/ollama/ollama:latest\n", b"")
        self.assertEqual(self.state()["images"], ["docker.io/ollama/ollama:latest"])
        done = self.podman("rmi", "--ignore", "docker.io/ollama/ollama")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(b"Untagged: docker.io/ollama/ollama:latest\nDeleted: "))
        self.assertEqual(self.state()["images"], [])
        self.assertOutcome(self.podman("rmi", "--ignore", "docker.io/ollama/ollama"), 0, b"", b"")
        self.assertOutcome(self.podman("rmi", "docker.io/ollama/ollama"), 1, b"",
                           b"Error: docker.io/ollama/ollama: image not known\n")
        done = self.podman_with_input(data[:5000], "load")
        self.assertEqual(done.returncode, 125)
        self.assertIn(b"payload does not match any of the supported image formats", done.stderr)
        self.assertEqual(self.state()["images"], [])

    def test_swap_changes_a_file_in_place_or_by_rename_on_the_first_call_only(self):
        for how in ("rewrite", "rename"):
            with self.subTest(how=how):
                self.write("pkg.tar", "the file as it was checked")
                self.write("other.tar", "another")
                before = os.stat(self.path("pkg.tar")).st_ino
                self.set_state(running=True, images=[])
                self.scenario(swap={"image exists": {"path": self.path("pkg.tar"),
                                                     "with": self.path("other.tar"), "how": how}})
                self.podman("image", "exists", "x")
                self.assertEqual(self.read("pkg.tar"), b"another")
                self.assertEqual(os.stat(self.path("pkg.tar")).st_ino == before, how == "rewrite")
                self.write("other.tar", "a third")
                self.podman("image", "exists", "x")
                self.assertEqual(self.read("pkg.tar"), b"another")

    def test_cp_can_spoil_a_blob_and_records_every_entry(self):
        self.run_ollama()
        os.makedirs(self.volume + "/inn")
        archive = self.tar({"models/blobs/sha256-ab": b"blob", "other": b"x"})
        self.assertOutcome(self.podman_with_input(archive, "cp", "-", "ollama:/root/.ollama/inn",
                                                  cp_spoil_blob=True), 0, b"", b"")
        with open(self.volume + "/inn/models/blobs/sha256-ab", "rb") as f:
            self.assertEqual(f.read(), b"clob")
        self.assertEqual(self.read("cp-entries.txt"), b"models/blobs/sha256-ab\nother\n")

    def test_cp_unpacks_a_tar_from_standard_input_into_an_existing_folder(self):
        self.run_ollama()
        os.makedirs(self.volume + "/inn")
        archive = self.tar({"models/blobs/sha256-ab": b"blob", "../../x": b"escaped"})
        done = self.podman_with_input(archive, "cp", "-", "ollama:/root/.ollama/inn")
        self.assertOutcome(done, 0, b"", b"")
        with open(self.volume + "/inn/models/blobs/sha256-ab", "rb") as f:
            self.assertEqual(f.read(), b"blob")
        with open(self.volume + "/inn/x", "rb") as f:
            self.assertEqual(f.read(), b"escaped")  # kept inside, as podman keeps paths
        self.assertOutcome(self.podman_with_input(archive, "cp", "-", "ollama:/root/.ollama/none"), 125, b"",
                           b"Error: destination must be a directory when copying from stdin\n")
        self.assertOutcome(self.podman_with_input(b"", "cp", "-", "ollama:/root/.ollama/inn"), 125, b"",
                           b"Error: source must be a (compressed) tar archive when copying from stdin\n")

    def test_cp_cut_midway_leaves_a_partial_file_and_fails(self):
        self.run_ollama()
        os.makedirs(self.volume + "/inn")
        archive = self.tar({"big": b"x" * 100000})
        done = self.podman_with_input(archive, "cp", "-", "ollama:/root/.ollama/inn", cp_cut_after=30000)
        self.assertEqual(done.returncode, 125)
        self.assertIn(b"copying to container: 500 Internal Server Error", done.stderr)
        self.assertLess(os.path.getsize(self.volume + "/inn/big"), 100000)

    def test_exec_runs_the_images_tools_on_the_volume(self):
        self.assertOutcome(self.podman("exec", "ollama", "cat", "/root/.ollama/x"), 125, b"",
                           b'Error: no container with name or ID "ollama" found: no such container\n')
        self.run_ollama()
        with open(self.volume + "/models/blobs/sha256-ab", "wb") as f:
            f.write(b"blob")
        self.assertOutcome(self.podman("exec", "ollama", "cat", "/root/.ollama/models/blobs/sha256-ab"),
                           0, b"blob", b"")
        self.assertOutcome(self.podman("exec", "-w", "/root/.ollama/models", "ollama", "sha256sum",
                                       "blobs/sha256-ab"), 0,
                           hashlib.sha256(b"blob").hexdigest().encode() + b"  blobs/sha256-ab\n", b"")
        done = self.podman("exec", "ollama", "tar", "-C", "/root/.ollama", "-cf", "-", "models/blobs/sha256-ab")
        self.assertEqual(done.returncode, 0)
        with tarfile.open(fileobj=io.BytesIO(done.stdout)) as t:
            self.assertEqual(t.getnames(), ["models/blobs/sha256-ab"])
        self.assertEqual(self.podman("exec", "ollama", "mkdir", "-p", "/root/.ollama/a/b").returncode, 0)
        self.assertEqual(self.podman("exec", "ollama", "mv", "-f", "/root/.ollama/models/blobs/sha256-ab",
                                     "/root/.ollama/a/b/").returncode, 0)
        self.assertTrue(os.path.exists(self.volume + "/a/b/sha256-ab"))
        self.assertEqual(self.podman("exec", "ollama", "rm", "-rf", "/root/.ollama/a").returncode, 0)
        self.assertFalse(os.path.exists(self.volume + "/a"))
        self.assertEqual(self.podman("exec", "ollama", "cat", "/root/.ollama/none").returncode, 1)
        self.assertEqual(self.podman("exec", "ollama", "ls").returncode, 127)
        self.podman("stop", "ollama")
        self.assertOutcome(self.podman("exec", "ollama", "cat", "/root/.ollama/x"), 125, b"",
                           b"Error: can only create exec sessions on running containers: "
                           b"container state improper\n")

    def test_exec_i_gives_the_program_standard_input_and_can_spoil_a_blob_on_its_way(self):
        self.run_ollama()
        os.makedirs(self.volume + "/inn")
        long_name = "models/blobs/sha256-" + "c" * 100  # a GNU long name entry before it
        unpack = ("exec", "-i", "-w", "/root/.ollama/inn", "ollama", "tar", "-x", "-f", "-")
        for spoil, blob, form in ((False, b"blob", tarfile.GNU_FORMAT), (True, b"clob", tarfile.PAX_FORMAT)):
            archive = self.tar({"models/blobs/sha256-ab": b"blob", long_name: b"long", "other": b"x"}, form)
            with self.subTest(spoil=spoil):
                if os.path.exists(self.path("cp-entries.txt")):
                    os.unlink(self.path("cp-entries.txt"))
                self.assertOutcome(self.podman_with_input(archive, *unpack, cp_spoil_blob=spoil), 0, b"", b"")
                with open(self.volume + "/inn/models/blobs/sha256-ab", "rb") as f:
                    self.assertEqual(f.read(), blob)
                with open(self.volume + "/inn/" + long_name, "rb") as f:
                    self.assertEqual(f.read(), b"long")  # only the first blob
                self.assertEqual(self.read("cp-entries.txt").decode().split(),
                                 ["models/blobs/sha256-ab", long_name, "other"])
        # Bytes that are no tar pass unchanged; without -i the program reads nothing.
        data = bytes(range(256)) * 4000
        self.assertOutcome(self.podman_with_input(data, "exec", "-i", "ollama", "sha256sum"), 0,
                           hashlib.sha256(data).hexdigest().encode() + b"  -\n", b"")
        self.assertOutcome(self.podman_with_input(data, "exec", "ollama", "sha256sum"), 0,
                           hashlib.sha256(b"").hexdigest().encode() + b"  -\n", b"")
        # A stream cut midway: the program sees its input end there.
        big = self.tar({"big": b"x" * 100000})
        done = self.podman_with_input(big, "exec", "-i", "-w", "/root/.ollama/inn", "ollama", "tar", "-x",
                                      "-f", "-", cp_cut_after=30000)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(b"Unexpected EOF", done.stderr)
        self.assertLess(os.path.getsize(self.volume + "/inn/big"), 100000)

    def test_pull_counts_against_the_registrys_limit(self):
        registry = self.path("registry.sock")
        server = subprocess.Popen([sys.executable, os.path.join(TESTING, "fake_registry.py"), "--socket",
                                   registry, "--pulls-per-hour", "2", "--record", self.path("reg.jsonl"),
                                   "--lifetime", "60"], stdout=subprocess.PIPE, text=True)
        def stop():
            server.kill()
            server.wait()
            server.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(server.stdout.readline().strip(), "listening")
        self.set_state(running=True)
        codes = [self.tool("podman", "pull", "docker.io/ollama/ollama", FAKE_REGISTRY_SOCKET=registry)
                 for _ in range(3)]
        self.assertEqual([c.returncode for c in codes], [0, 0, 125])
        self.assertIn(b"toomanyrequests: You have reached your unauthenticated pull rate limit", codes[2].stderr)
        elsewhere = self.tool("podman", "pull", "docker.io/ollama/ollama", FAKE_REGISTRY_SOCKET=registry,
                              FAKE_PUBLIC_ADDRESS="198.51.100.7")
        self.assertEqual(elsewhere.returncode, 0)  # another school has a bucket of its own

    def tar(self, files, form=tarfile.DEFAULT_FORMAT):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=form) as t:
            for name, data in files.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        return out.getvalue()


class DefaultsTest(ToolCase):
    """The user's values of a domain, where macOS keeps them, and the real tool's words
    for a domain or key that is not there."""

    def setUp(self):
        super().setUp()
        self.env["HOME"] = self.dir
        self.plist = self.path("Library/Preferences/no.fjelltavlaren.launcher.plist")

    def test_write_read_and_delete_a_domain(self):
        self.assertOutcome(self.tool("defaults", "write", "no.fjelltavlaren.launcher", "Language", "nn"),
                           0, b"", b"")
        with open(self.plist, "rb") as f:
            self.assertEqual(plistlib.load(f), {"Language": "nn"})
        self.assertOutcome(self.tool("defaults", "read", "no.fjelltavlaren.launcher", "Language"),
                           0, b'"nn"\n', b"")
        self.assertOutcome(self.tool("defaults", "delete", "no.fjelltavlaren.launcher"), 0, b"", b"")
        self.assertFalse(os.path.exists(self.plist))
        calls = [json.loads(line) for line in self.read("record.jsonl").splitlines()]
        self.assertEqual([c["argv"][0] for c in calls if c["tool"] == "defaults"],
                         ["write", "read", "delete"])

    def test_what_is_not_there_is_said_as_macos_says_it(self):
        cases = [
            (["delete", "no.fjelltavlaren.launcher"],
             b"Domain (no.fjelltavlaren.launcher) not found.\nDefaults have not been changed.\n"),
            (["read", "no.fjelltavlaren.launcher"], b"Domain no.fjelltavlaren.launcher does not exist\n"),
            (["frob"], b"Usage: defaults read|write|delete DOMAIN [KEY [VALUE]]\n"),
        ]
        for argv, stderr in cases:
            with self.subTest(argv):
                self.assertOutcome(self.tool("defaults", *argv), 1, b"", stderr)
        self.tool("defaults", "write", "no.fjelltavlaren.launcher", "Language", "nn")
        self.assertOutcome(self.tool("defaults", "delete", "no.fjelltavlaren.launcher", "PackageFolder"),
                           1, b"", b"Key PackageFolder does not exist in domain no.fjelltavlaren.launcher; "
                                   b"leaving defaults unchanged\n")


class PodmanRemovalTest(PodmanCase):
    """What removing the launcher's things meets: the container's image ID, rmi by it,
    volume rm and machine rm, with Podman's exit statuses."""
    IMAGE = "docker.io/ollama/ollama:latest"

    def container(self, name, volume=True):
        args = ["-v", "ollama_storage:/root/.ollama"] if volume else []
        return {name: {"id": name[0] * 64, "running": False, "image": self.IMAGE, "args": args}}

    def test_the_image_id_a_container_runs_is_what_rmi_removes(self):
        self.set_state(containers=self.container("ollama"), images=[self.IMAGE])
        inspect = self.podman("container", "inspect", "--format", "{{.Image}}", "ollama")
        self.assertEqual(inspect.returncode, 0, inspect)
        image_id = inspect.stdout.decode().strip()
        self.assertRegex(image_id, r"^[0-9a-f]{64}$")
        self.assertEqual(self.podman("container", "inspect", "--format", "{{.ImageName}}", "ollama").stdout,
                         (self.IMAGE + "\n").encode())
        self.assertEqual(self.podman("rm", "-f", "ollama").returncode, 0)
        self.assertOutcome(self.podman("rmi", image_id[:12]), 0,
                           ("Untagged: %s\nDeleted: %s\n" % (self.IMAGE, image_id)).encode(), b"")
        self.assertEqual(self.state()["images"], [])
        self.assertOutcome(self.podman("rmi", image_id), 1, b"",
                           ("Error: %s: image not known\n" % image_id).encode())
        self.assertOutcome(self.podman("container", "inspect", "--format", "{{.Image}}", "ollama"), 125, b"",
                           b'Error: no such container ollama\n')

    def test_a_volume_in_use_stays_and_one_not_there_exits_one(self):
        self.set_state(containers=self.container("ollama"))
        os.makedirs(self.path("podman-volumes/ollama_storage/models"))
        used = self.podman("volume", "rm", "ollama_storage")
        self.assertEqual(used.returncode, 2, used)
        self.assertIn(b"volume is being used", used.stderr)
        self.assertEqual(self.podman("rm", "-f", "ollama").returncode, 0)
        self.assertOutcome(self.podman("volume", "rm", "ollama_storage"), 0, b"ollama_storage\n", b"")
        self.assertFalse(os.path.exists(self.path("podman-volumes/ollama_storage/models")))
        self.assertOutcome(self.podman("volume", "rm", "ollama_storage"), 1, b"",
                           b'Error: no volume with name "ollama_storage" found: no such volume\n')

    def test_machine_rm_asks_unless_forced_and_takes_what_lives_in_it(self):
        self.set_state(running=True, containers=self.container("ollama"), images=[self.IMAGE])
        asked = self.podman("machine", "rm")  # stdin is /dev/null: no "y"
        self.assertEqual(asked.returncode, 0, asked)
        self.assertIn(b"Are you sure you want to continue? [y/N] ", asked.stdout)
        self.assertEqual(len(self.state()["machines"]), 1)
        self.assertOutcome(self.podman("machine", "rm", "-f"), 0, b"", b"")
        self.assertEqual(self.state(), {"machines": [], "volumes": [], "images": [], "containers": {}})
        self.assertOutcome(self.podman("machine", "rm", "-f"), 125, b"",
                           b"Error: podman-machine-default: VM does not exist\n")


if __name__ == "__main__":
    unittest.main()
