#!/usr/bin/env python3
"""The load check once the model is present: the page is refreshed and opened first,
then the server is asked to load llama3.2, and a model that cannot run is told after
the page opened."""

import mac

FIREFOX = ["-a", "/Applications/Firefox.app", mac.HTML_PATH]
CONSOLE = ["-a", "Console", mac.LOG_PATH]
MEMORY_ERROR = "model requires more system memory (3.1 GiB) than is available (1.9 GiB)"
RUNNER_KILLED = "llama runner process has terminated: signal: killed"

# A Mac where an earlier Podman made its default machine of 2 GiB (Podman's own
# default), running, with the volume, the image and the stopped container from an
# earlier start, and llama3.2 already in the volume.
SMALL_MACHINE = {
    "podman": {"state": {
        "machines": [{"Name": "podman-machine-default", "Running": True,
                      "Memory": str(2048 << 20)}],
        "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
        "containers": {"ollama": {"id": "d" * 64, "running": False,
                                  "image": "docker.io/ollama/ollama:latest",
                                  "env": {"OLLAMA_ORIGINS": "*"}}}}},
    "models_state": ["llama3.2:latest"],
}
# A server that already answers and has the model.
SERVER_UP = {
    "podman": {"state": mac.RUNNING_MACHINE},
    "ollama_running": True,
}


def server_up(load):
    return dict(SERVER_UP, ollama={"models": ["llama3.2:latest"], "load": load})


class MachineTooSmall(mac.Scenario):
    """The server in a 2 GiB machine refuses to load the model: the page still
    opens, then the teacher is told how to give the machine more memory, offered
    «Reparer», and presses "Vis logg", which repairs nothing."""
    name = "machine_too_small"
    scenario = dict(SMALL_MACHINE, dialog_answers=["Vis logg"])

    def test_the_server_refused_the_load(self):
        self.assertLoadRequests(1)
        # The last command is the launch's: the machine list the repair's offer read.
        self.assertEqual(self.result.podman[-2:], [["start", "ollama"],
                                                   ["machine", "list", "--format", "json"]])

    def test_page_opens_before_the_dialog(self):
        self.assertIsNotNone(self.result.page)
        calls = [(c["tool"], c["argv"]) for c in self.result.calls if c["tool"] != "podman"]
        dialog = [i for i, (tool, argv) in enumerate(calls) if tool == "osascript"
                  and "display dialog" in argv[1]]
        self.assertEqual(len(dialog), 1, calls)
        self.assertIn(("open", FIREFOX), calls[:dialog[0]])

    def test_dialog_says_how_to_give_the_machine_more_memory(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message, mac.MODEL_TOO_BIG_FOR % mac.MACHINE_MIB + mac.MEMORY_OFFER)
        self.assertEqual(dialog.buttons, mac.REPAIR_BUTTONS)
        self.assertEqual(dialog.default, "OK")

    def test_vis_logg_opens_the_log_and_the_status_is_one(self):
        self.assertEqual(self.result.opens, [FIREFOX, CONSOLE])
        self.assertEqual(self.result.exit, 1)

    def test_failure_in_the_log(self):
        entries = self.result.log_entries
        failures = [e for e in entries if e.startswith("FEIL: ")]
        self.assertEqual(len(failures), 1, entries)
        self.assertIn(MEMORY_ERROR, failures[0])
        self.assertNotIn(mac.MODEL_LOADED, entries)
        self.assertLess(entries.index("Lagret " + mac.HTML_PATH), entries.index(failures[0]))


class TooSmallThoughTheMachineIsNot(mac.Scenario):
    """The server refuses for want of memory, but the running machine already has
    what the sizing rule gives: a repair cannot help, so no «Reparer»."""
    name = "memory_refused_machine_big_enough"
    scenario = dict(server_up({}), ollama={"models": ["llama3.2:latest"],
                                           "machine_memory": 2048 << 20})

    def test_the_commands_to_type_and_no_repair(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message, mac.MODEL_TOO_BIG)
        self.assertEqual(dialog.buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.podman, [["machine", "list", "--format", "json"]])
        self.assertEqual(self.result.exit, 1)


class LoadFailsOtherwise(mac.Scenario):
    """Another refusal: its own words in the dialog; "OK" leaves Console closed."""
    name = "load_fails_otherwise"
    scenario = server_up({"error": RUNNER_KILLED, "status": 500})

    def test_dialog_with_the_servers_words(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message, mac.MODEL_FAILED % RUNNER_KILLED)
        self.assertEqual(dialog.buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(dialog.default, "OK")

    def test_page_opened_status_one_and_logged(self):
        self.assertEqual(self.result.opens, [FIREFOX])
        self.assertEqual(self.result.exit, 1)
        failures = [e for e in self.result.log_entries if e.startswith("FEIL: ")]
        self.assertEqual(len(failures), 1, self.result.log_entries)
        self.assertIn(RUNNER_KILLED, failures[0])


class SlowLoad(mac.Scenario):
    """Loading takes 20 s (a slow disk): the page opens first, then the launch waits
    for the load, and ends well."""
    name = "slow_load"
    scenario = server_up({"seconds": 20})

    def test_page_opens_then_the_load_is_waited_for(self):
        self.assertEqual(self.result.exit, 0)
        self.assertGreaterEqual(self.result.summary["launches"][0]["seconds"], 20)
        self.assertLoadRequests(1)
        self.assertEqual(self.result.log_entries,
                         [mac.ALREADY_ANSWERS, mac.ANSWERS_VERSION, "Lagret " + mac.HTML_PATH,
                          mac.MODEL_LOADED])
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.opens, [FIREFOX])
        [opened] = [c["time"] for c in self.result.calls if c["tool"] == "open"]
        [load] = self.result.load_requests
        self.assertLess(opened, load["time"])


class LoadConnectionDropped(mac.Scenario):
    """The connection breaks before an answer: only its reason is logged."""
    name = "load_connection_dropped"
    scenario = server_up({"drop": True})

    def test_only_logged_and_status_zero(self):
        self.assertEqual(self.result.exit, 0)
        self.assertLoadRequests(1)
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.opens, [FIREFOX])
        entries = self.result.log_entries
        self.assertEqual(len(entries), 4, entries)
        self.assertEqual(entries[:3], [mac.ALREADY_ANSWERS, mac.ANSWERS_VERSION, "Lagret " + mac.HTML_PATH])
        self.assertNotEqual(entries[3], mac.MODEL_LOADED)
        self.assertFalse(entries[3].startswith("FEIL: "), entries[3])


if __name__ == "__main__":
    mac.main()
