#!/usr/bin/env python3
"""IT removes what Fjelltavlaren made for a user: `--fjern`, and `--fjern --med-maskin`.

A device management script runs it as the user: no dialog, one line per thing on its
output, the log left for IT to read, and exit status 0 or 1.
"""
import mac

HOME = mac.HOME
SUPPORT = HOME + "/Library/Application Support/Fjelltavlaren"
CACHES = HOME + "/Library/Caches/Fjelltavlaren"
DOMAIN = "no.fjelltavlaren.launcher"
PREFERENCES = "Library/Preferences/%s.plist" % DOMAIN
CACHED_IMAGE = "Library/Caches/Fjelltavlaren/maskin-5.8-applehv-arm64.raw.zst"
LOG_KEPT = "Loggen blir liggende: %s" % mac.LOG_PATH
CONTAINER, IMAGE, VOLUME = ("Containeren ollama", "Ollama-bildet",
                            "Volumet ollama_storage med språkmodellene")
MACHINE = "Podman-maskinen"
OURS = ["Mappen %s" % CACHES, "Innstillingene i %s" % DOMAIN, "Mappen %s" % SUPPORT]
OLLAMA_IMAGE = "docker.io/ollama/ollama:latest"
PODMAN_MISSING = " finnes ikke: Podman er ikke installert."
REFUSED = "Fjelltavlaren kjører nå; ingenting er fjernet. Prøv igjen når den er ferdig.\n"


def lines(*pairs):
    """The command's output: each thing with its ending, then the log's line."""
    return "".join("%s %s\n" % pair for pair in pairs) + LOG_KEPT + "\n"


def removed(*things):
    return [(t, "er fjernet.") for t in things]


def absent(*things):
    return [(t, "finnes ikke.") for t in things]


class RemovalScenario(mac.Scenario):
    def output(self, number):
        return mac.read_text("%s/launch-%d.out" % (self.result.out, number))

    def ours_left(self):
        """What of the launcher's own is still in the home: files, and folders."""
        files = [f for f in self.result.summary["home_files"]
                 if f.startswith(("Library/Application Support/Fjelltavlaren",
                                  "Library/Caches/Fjelltavlaren", PREFERENCES))]
        folders = [f for f in self.result.summary["home_folders"]
                   if f in ("Library/Application Support/Fjelltavlaren",
                            "Library/Caches/Fjelltavlaren")]
        return files + folders

    def launch_calls(self, number):
        """The calls of launch `number` (from 1), where each launch asks `podman
        --version` first and only once."""
        calls = self.result.calls
        starts = [i for i, c in enumerate(calls)
                  if c["tool"] == "podman" and c["argv"] == mac.VERSION] + [len(calls)]
        return calls[starts[number - 1]:starts[number]]


class RemoveAfterAFirstStart(RemovalScenario):
    name = "remove_after_first_start"
    scenario = {
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "dialog_answers": ["Fortsett"],
        "user_defaults": {DOMAIN: {"Language": "nn"}},
        "seed": {"files": {CACHED_IMAGE: "the machine's disk image, as a first start keeps it"}},
        "launch_args": [[], ["--fjern"], ["--fjern"]],
        "timeout": 180,
    }

    def test_the_first_start_made_what_is_to_be_removed(self):
        self.assertEqual(self.result.summary["launches"][0]["exit"], 0)
        first = [c["argv"] for c in self.launch_calls(1) if c["tool"] == "podman"]
        self.assertIn(["volume", "create", "ollama_storage"], first)
        self.assertTrue(any(a[:1] == ["run"] for a in first), first)

    def test_removes_container_image_volume_folders_and_settings_and_says_so(self):
        self.assertEqual(self.result.summary["launches"][1]["exit"], 0)
        self.assertEqual(self.output(2), lines(*removed(CONTAINER, IMAGE, VOLUME, *OURS)))
        state = self.result.podman_state
        self.assertEqual((state["containers"], state["images"], state["volumes"]), ({}, [], []))
        self.assertEqual(self.ours_left(), [])
        self.assertFalse(self.result.summary["lock_exists"])

    def test_the_image_goes_by_the_id_the_container_ran_and_the_machine_stays(self):
        removal = [c["argv"] for c in self.launch_calls(2) if c["tool"] == "podman"]
        inspect = ["container", "inspect", "--format", "{{.Image}}", "ollama"]
        self.assertIn(inspect, removal)
        rmi = [a for a in removal if a[:1] == ["rmi"]]
        self.assertEqual(len(rmi), 2, removal)
        self.assertRegex(rmi[0][1], r"^[0-9a-f]{64}$")
        self.assertEqual(rmi[1], ["rmi", "docker.io/ollama/ollama"])
        self.assertLess(removal.index(["rm", "-f", "ollama"]), removal.index(rmi[0]))
        self.assertIn(["volume", "rm", "ollama_storage"], removal)
        self.assertFalse(any(a[:2] in (["machine", "rm"], ["machine", "stop"]) for a in removal))
        self.assertEqual([m["Name"] for m in self.result.podman_state["machines"]],
                         ["podman-machine-default"])

    def test_the_settings_go_through_the_macs_own_defaults_never_a_decoy(self):
        defaults = [c["argv"] for c in self.result.calls if c["tool"] == "defaults"]
        self.assertEqual(defaults, [["delete", DOMAIN], ["delete", DOMAIN]])
        self.assertEqual([c for c in self.result.calls if c["tool"] == "decoy"], [])

    def test_a_second_removal_finds_everything_already_absent(self):
        self.assertEqual(self.result.summary["launches"][2]["exit"], 0)
        self.assertEqual(self.output(3), lines(*absent(CONTAINER, IMAGE, VOLUME, *OURS)))

    def test_no_dialog_and_no_notice_and_the_log_stays_with_the_lines(self):
        later = self.launch_calls(2) + self.launch_calls(3)
        self.assertEqual([c for c in later if c["tool"] in ("osascript", "open")], [])
        self.assertTrue(self.result.summary["log_exists"])
        runs = self.result.log_runs()
        self.assertEqual(len(runs), 3)
        for run, output in ((runs[1][1], self.output(2)), (runs[2][1], self.output(3))):
            said = output.rstrip("\n").split("\n")
            self.assertEqual([e for e in run if e in said], said)


class RemoveWithTheMachine(RemovalScenario):
    name = "remove_with_machine"
    scenario = {
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "dialog_answers": ["Fortsett"],
        "launch_args": [[], ["--fjern", "--med-maskin"], ["--fjern", "--med-maskin"]],
        "timeout": 180,
    }

    def test_the_machine_goes_last_of_podmans_things(self):
        self.assertEqual([l["exit"] for l in self.result.summary["launches"]], [0, 0, 0])
        # The first start made the support folder only; no package, no settings of the user's.
        self.assertEqual(self.output(2), lines(*removed(CONTAINER, IMAGE, VOLUME, MACHINE),
                                               *absent(*OURS[:2]), *removed(OURS[2])))
        self.assertEqual(self.result.podman_state["machines"], [])
        self.assertIn(["machine", "rm", "-f"], self.result.podman)

    def test_without_a_machine_everything_of_podmans_is_absent(self):
        self.assertEqual(self.output(3), lines(*absent(CONTAINER, IMAGE, VOLUME, MACHINE, *OURS)))
        self.assertEqual(self.result.podman.count(["machine", "rm", "-f"]), 1)


class RemoveFromAStoppedMachine(RemovalScenario):
    """A machine that is stopped is started for the removal, and stopped again."""
    name = "remove_from_stopped_machine"
    scenario = {
        "podman": {"state": {"machines": [{"Name": "podman-machine-default", "Running": False}],
                             "volumes": ["ollama_storage"], "images": [OLLAMA_IMAGE]}},
        "launch_args": [["--fjern"]],
    }

    def test_starts_it_removes_and_stops_it_again(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.output(1),
                         "Starter Podman-maskinen for å fjerne det som ligger i den …\n"
                         + lines(*absent(CONTAINER), *removed(IMAGE, VOLUME), *absent(*OURS)))
        podman = self.result.podman
        self.assertLess(podman.index(["machine", "start"]), podman.index(["rmi", "docker.io/ollama/ollama"]))
        self.assertEqual(podman[-1], ["machine", "stop"])
        self.assertFalse(self.result.podman_state["machines"][0]["Running"])
        self.assertEqual(self.ours_left(), [])


class RemoveWhileALaunchRuns(RemovalScenario):
    name = "remove_while_a_launch_runs"
    scenario = {
        "podman": {"state": {"machines": [{"Name": "podman-machine-default", "Running": True}],
                             "volumes": ["ollama_storage"], "images": [OLLAMA_IMAGE]}},
        "hold_lock": True,
        "seed": {"page": "<!DOCTYPE html>\n<p>kept</p>\n", "files": {CACHED_IMAGE: "kept"}},
        "user_defaults": {DOMAIN: {"Language": "nb"}},
        "launch_args": [["--fjern"]],
    }

    def test_refuses_with_status_one_and_removes_nothing(self):
        self.assertEqual(self.result.exit, 1)
        self.assertEqual(self.output(1), REFUSED)
        self.assertEqual(self.result.podman, [])
        self.assertEqual([c for c in self.result.calls if c["tool"] == "defaults"], [])
        self.assertEqual(self.result.page, "<!DOCTYPE html>\n<p>kept</p>\n")
        files = self.result.summary["home_files"]
        self.assertIn(CACHED_IMAGE, files)
        self.assertIn(PREFERENCES, files)
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.log_runs()[-1][1], [REFUSED.strip()])


class RemoveWithoutPodmanAndHelp(RemovalScenario):
    """No Podman on the Mac: its things cannot exist, and that is no failure. Then
    --help, and an argument the program does not take."""
    name = "remove_without_podman"
    scenario = {
        "podman": None,
        "launch_args": [["--fjern", "--med-maskin"], ["--help"], ["--fjern", "--med"]],
    }

    def test_podmans_things_are_absent_without_podman(self):
        self.assertEqual(self.result.summary["launches"][0]["exit"], 0)
        self.assertEqual(self.output(1), "".join(
            "%s%s\n" % (t, PODMAN_MISSING) for t in (CONTAINER, IMAGE, VOLUME, MACHINE))
            + lines(*absent(*OURS)))

    def test_help_names_every_command_and_bad_arguments_get_the_usage(self):
        program = "/Applications/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer"
        usage = self.output(2)
        self.assertEqual(self.result.summary["launches"][1]["exit"], 0)
        self.assertTrue(usage.startswith("Bruk: %s [VALG]\n" % program), usage)
        for option in ("  --lag-klassepakke MAPPE  ", "  --fjern  ", "  --fjern --med-maskin  ",
                       "  --help  "):
            self.assertIn("\n" + option, usage)
        self.assertEqual(self.result.summary["launches"][2]["exit"], 2)
        self.assertEqual(self.output(3), usage)
        # Only the first launch ran a tool: the settings' defaults (Podman is not there).
        self.assertEqual([c["tool"] for c in self.result.calls], ["defaults"])


class RemoveInNynorsk(RemovalScenario):
    """IT's Nynorsk for every Mac: the lines are in it too."""
    name = "remove_in_nynorsk"
    scenario = {
        "podman": {"state": {"machines": [{"Name": "podman-machine-default", "Running": True}],
                             "volumes": ["ollama_storage"]}},
        "managed_preferences": {"Language": "nn"},
        "user_defaults": {DOMAIN: {"Language": "nn"}},
        "launch_args": [["--fjern"]],
    }

    def test_says_each_thing_in_nynorsk(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.output(1), "".join([
            "Containeren ollama finst ikkje.\n",
            "Ollama-biletet finst ikkje.\n",
            "Volumet ollama_storage med språkmodellane er fjerna.\n",
            "Mappa %s finst ikkje.\n" % CACHES,
            "Innstillingane i %s er fjerna.\n" % DOMAIN,
            "Mappa %s finst ikkje.\n" % SUPPORT,
            "Loggen blir liggjande: %s\n" % mac.LOG_PATH]))


if __name__ == "__main__":
    mac.main()
