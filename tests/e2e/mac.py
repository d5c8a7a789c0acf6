"""Runs the launcher on a make-believe Mac (testing/sandbox) and reads what happened.

Each scenario module ends with `mac.main()`. ctest passes
    --launcher PATH --page-url URL --out-root DIR
(FJT_LAUNCHER, FJT_PAGE_URL and FJT_E2E_OUT do the same by hand). Where the
sandbox cannot be made, main() says why and exits 77, which ctest reports as
skipped: a scenario that did not run must never count as passed.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SANDBOX = os.path.join(os.path.dirname(os.path.dirname(HERE)), "testing", "sandbox", "sandbox.py")
SKIP = 77

config = {
    "launcher": os.environ.get("FJT_LAUNCHER", ""),
    "page_url": os.environ.get("FJT_PAGE_URL", ""),
    "out_root": os.environ.get("FJT_E2E_OUT", ""),
}

# What the teacher's Mac looks like inside the sandbox.
HOME = "/Users/laerer"
LOG_PATH = HOME + "/Library/Logs/Fjelltavlaren.log"
HTML_PATH = HOME + "/Library/Application Support/Fjelltavlaren/fjelltavlaren.html"

DIALOG_SCRIPT = ("on run argv\n\tset msg to item 1 of argv\n\tset dflt to item 2 of argv\n"
                 "\tset btns to items 3 thru -1 of argv\n\tactivate\n"
                 "\tset r to display dialog msg with title \"Fjelltavlaren\" buttons btns"
                 " default button dflt with icon note\n\treturn button returned of r\nend run")
NOTIFY_SCRIPT = ("on run argv\n\tdisplay notification (item 1 of argv) with title"
                 " \"Fjelltavlaren\"\nend run")

FIRST_START = (
    "Første oppstart av Fjelltavlaren.\n\nFjelltavlaren oppretter nå en virtuell Podman-maskin,"
    " starter Ollama og laster ned språkmodellen Llama 3.2. Til sammen lastes om lag 4 GB ned,"
    " og det kan ta 10–40 minutter.\n\nLlama 3.2 er lisensiert under Llama 3.2 Community License"
    " fra Meta. Ved å fortsette godtar du lisensvilkårene. Følg skolens rutiner for personvern"
    " og KI, og la ikke elever skrive inn personopplysninger.")
FIRST_START_BUTTONS = ["Avbryt", "Les lisensen", "Fortsett"]
ORIGIN_WARNING = (
    "Det kjører allerede en Ollama på denne Mac-en, men den tillater ikke at nettsiden"
    " fjelltavlaren.html kobler seg til.\n\nAvslutt den andre Ollama-tjenesten (for eksempel"
    " Ollama-appen i menylinjen), eller start den med OLLAMA_ORIGINS=\"*\", og åpne"
    " Fjelltavlaren på nytt.")
MANUAL_POINTER = "\n\nSe også kapittel 9 Feilsøking i bruksanvisningen."
FAILURE_BUTTONS = ["Vis logg", "OK"]
VM_ADVICE = ("Den virtuelle Podman-maskinen startet ikke. Prøv «podman machine stop» og"
             " «podman machine start» i Terminal, eller start Mac-en på nytt.")
ALREADY_STARTING = "Fjelltavlaren starter allerede. Vent litt …"
CREATING_MACHINE = "Oppretter Podman-maskinen. Dette tar noen minutter …"
STARTING = "Starter språkmodellen …"
PULLING_IMAGE = "Laster ned Ollama …"
PULLING_MODEL = "Laster ned språkmodellen llama3.2 (om lag 2 GB) …"
PAGE_OFFLINE = ("klarte ikke å laste ned fjelltavlaren.html. Internett trengs første gang"
                " Fjelltavlaren startes")
ALREADY_ANSWERS = "Ollama svarer allerede på http://127.0.0.1:11434"
# The version every start reads, as the Ollama stand-in reports it by default.
ANSWERS_VERSION = "Ollama 0.30.0 svarer."
MODEL_READY = "Språkmodellen llama3.2 er klar."
MODEL_LOADED = "Språkmodellen er lastet inn."
STILL_WORKING = "Fjelltavlaren arbeider fortsatt … (%d min så langt)"
LOW_DISK = ("Det er bare %d GB ledig diskplass på denne Mac-en. Første oppstart laster ned om lag"
            " 4 GB og trenger minst 15 GB ledig plass.\n\nFrigjør plass, for eksempel ved å tømme"
            " papirkurven, og åpne Fjelltavlaren på nytt.")
LOW_DISK_BUTTONS = ["Avslutt", "Fortsett likevel"]
MODEL_TOO_BIG_FOR = ("Språkmodellen llama3.2 får ikke plass i minnet til den virtuelle"
                     " Podman-maskinen, så nettsiden vil ikke få svar.\n\nÅpne Terminal og skriv:"
                     "\n\n    podman machine stop\n    podman machine set --memory %d\n"
                     "    podman machine start\n\nÅpne deretter Fjelltavlaren på nytt.")
MODEL_TOO_BIG = MODEL_TOO_BIG_FOR % 4096
MODEL_FAILED = "Språkmodellen llama3.2 kunne ikke startes: %s" + MANUAL_POINTER
REPAIR_BUTTONS = ["Vis logg", "Reparer", "OK"]
MACHINE_OFFER = ("\n\nTrykk «Reparer», så stopper og starter Fjelltavlaren Podman-maskinen for deg."
                 " Andre containere i maskinen stopper da også.")
CONTAINER_OFFER = ("\n\nTrykk «Reparer», så fjerner Fjelltavlaren containeren ollama og lager den"
                   " på nytt. Språkmodellen som er lastet ned, blir liggende.")
MEMORY_OFFER = ("\n\nTrykk «Reparer», så gjør Fjelltavlaren dette for deg. Andre containere i"
                " maskinen stopper da også.")
APP_OFFER = ("\n\nTrykk «Reparer», så starter Fjelltavlaren Ollama-appen på nytt slik at nettsiden"
             " slipper til.")
REPAIRING_MACHINE = "Starter Podman-maskinen på nytt …"
REPAIRING_CONTAINER = "Lager containeren ollama på nytt …"
REPAIRING_MEMORY = "Gir Podman-maskinen mer minne …"
REPAIRING_APP = "Starter Ollama-appen på nytt …"
APP_ALLOWS = "Ollama-appen tillater nå nettsiden (til Mac-en startes på nytt)."
REPAIR_FAILED = "reparasjonen mislyktes: "
OLLAMA_APP = "/Applications/Ollama.app"
QUIT_OLLAMA = ["-e", 'tell application "Ollama" to quit']
# The load request: the model named, kept loaded for ten minutes, no prompt.
LOAD_BODY = '{"keep_alive":"10m","model":"llama3.2"}'


def machine_mib():
    """The memory the launcher gives a machine it creates on this computer (the
    sandbox leaves the memory as it is): 4096 MiB, or on a computer with less than
    8 GiB half of it, down to a multiple of 512, at least Podman's 2048."""
    physical_mib = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >> 20
    if physical_mib >= 8192:
        return 4096
    return max(2048, physical_mib // 2 // 512 * 512)


# `podman machine init --memory 4096` on this project's machines (24 GiB).
MACHINE_MIB = machine_mib()

HEADER = re.compile(r"^===== Fjelltavlaren 1\.2 – \d{4}-\d\d-\d\d \d\d:\d\d:\d\d =====$")
ENTRY = re.compile(r"^(\d\d:\d\d:\d\d)  (.*)$")

# What a start that provisions asks Podman first: its version, once, then the machines of
# every provider as the stand-in's own release (5.8) lists them.
VERSION = ["--version"]
MACHINE_LIST = ["machine", "list", "--format", "json", "--all-providers"]

# A machine an earlier first start made: running, with the memory the launcher gives it.
RUNNING_MACHINE = {"machines": [{"Name": "podman-machine-default", "Running": True,
                                 "Memory": str(MACHINE_MIB << 20)}]}


class Dialog:
    def __init__(self, argv):
        self.script = argv[1]
        self.message, self.default, self.buttons = argv[2], argv[3], list(argv[4:])

    def __repr__(self):
        return "Dialog(%r, default=%r, buttons=%r)" % (self.message, self.default, self.buttons)


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def read_text(path, newline=None):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline=newline) as f:
        return f.read()


class Result:
    """What one sandbox run left in its --out directory."""

    def __init__(self, out):
        self.out = out
        with open(os.path.join(out, "result.json"), encoding="utf-8") as f:
            self.summary = json.load(f)
        self.exit = self.summary["exit"]
        self.calls = read_jsonl(os.path.join(out, "calls.jsonl"))
        # As written: a carriage return the log keeps must reach the tests.
        self.log = read_text(os.path.join(out, "log.txt"), newline="")
        self.page = read_text(os.path.join(out, "page.html"))
        self.ollama_requests = read_jsonl(os.path.join(out, "ollama-requests.jsonl"))
        self.publisher_requests = read_jsonl(os.path.join(out, "publisher-requests.jsonl"))
        self.proxy_requests = read_jsonl(os.path.join(out, "proxy-requests.jsonl"))
        state = read_text(os.path.join(out, "podman-state.json"))
        self.podman_state = json.loads(state) if state else None

    def argvs(self, tool):
        return [c["argv"] for c in self.calls if c["tool"] == tool]

    @property
    def podman(self):
        return self.argvs("podman")

    @property
    def opens(self):
        return self.argvs("open")

    @property
    def dialogs(self):
        return [Dialog(a) for a in self.argvs("osascript") if "display dialog" in a[1]]

    @property
    def notices(self):
        return [a[2] for a in self.argvs("osascript") if "display notification" in a[1]]

    @property
    def launchctl(self):
        return self.argvs("launchctl")

    def json_file(self, name):
        text = read_text(os.path.join(self.out, name))
        return json.loads(text) if text else None

    @property
    def load_requests(self):
        """The requests that asked the model server to load the model."""
        return [r for r in self.ollama_requests if (r["method"], r["path"]) == ("POST", "/api/generate")]

    def log_runs(self):
        """[(header line, [entry text, ...])] in order; an entry's continuation
        lines (multi-line output) are joined to it with line feeds."""
        runs = []
        for line in (self.log or "").split("\n"):
            if HEADER.match(line):
                runs.append((line, []))
            elif ENTRY.match(line) and runs:
                runs[-1][1].append(ENTRY.match(line).group(2))
            elif runs and runs[-1][1]:
                runs[-1][1][-1] += "\n" + line
        for _, entries in runs:  # the blank line before the next header is not output
            if entries and entries[-1].endswith("\n"):
                entries[-1] = entries[-1].rstrip("\n")
        return runs

    @property
    def log_entries(self):
        """The entries of the last run in the log."""
        runs = self.log_runs()
        return runs[-1][1] if runs else []


def run(name, scenario):
    """Runs one scenario; the results stay in OUT_ROOT/NAME for a look after a failure."""
    if not config["launcher"] or not config["page_url"]:
        raise AssertionError("the launcher and the page address are needed: --launcher, --page-url")
    out_root = config["out_root"] or tempfile.mkdtemp(prefix="fjt-e2e-")
    os.makedirs(out_root, exist_ok=True)
    scenario_path = os.path.join(out_root, name + ".json")
    with open(scenario_path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, ensure_ascii=False, indent=1)
    out = os.path.join(out_root, name)
    # The sandbox's own bound: the launches' time plus its set-up and collection.
    bound = float(scenario.get("timeout", 120)) + 120
    done = subprocess.run([sys.executable, SANDBOX, "--binary", config["launcher"],
                           "--page-url", config["page_url"], "--scenario", scenario_path,
                           "--out", out], capture_output=True, text=True, timeout=bound)
    if done.returncode == SKIP:
        raise unittest.SkipTest(done.stdout.strip())
    if done.returncode != 0:
        raise AssertionError("sandbox failed (%d): %s%s" % (done.returncode, done.stdout, done.stderr))
    result = Result(out)
    if result.summary["timed_out"]:
        raise AssertionError("the launcher did not end in time (see %s)" % out)
    return result


class Scenario(unittest.TestCase):
    """Tests that all look at one run of `scenario`, made once for the class."""
    name = None
    scenario = None

    @classmethod
    def setUpClass(cls):
        cls.result = run(cls.name, cls.scenario)

    def assertLoadRequests(self, count):
        """The launcher asked the server to load the model `count` times, each
        time with exactly the load request's body."""
        requests = self.result.load_requests
        self.assertEqual([r["body"] for r in requests], [LOAD_BODY] * count, requests)


def main():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--launcher")
    p.add_argument("--page-url")
    p.add_argument("--out-root")
    known, rest = p.parse_known_args()
    for key in ("launcher", "page_url", "out_root"):
        if getattr(known, key):
            config[key] = getattr(known, key)
    check = subprocess.run([sys.executable, SANDBOX, "--check"], capture_output=True, text=True)
    if check.returncode == SKIP:
        print(check.stdout.strip() or "skipped: the sandbox is not available here")
        sys.exit(SKIP)
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    outcome = program.result
    if outcome.testsRun and len(outcome.skipped) == outcome.testsRun:
        print("skipped: " + "; ".join(sorted({reason for _, reason in outcome.skipped})))
        sys.exit(SKIP)
    sys.exit(0 if outcome.wasSuccessful() else 1)
