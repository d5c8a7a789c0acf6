#!/usr/bin/env python3
"""«Reparer» for the Ollama app that refuses the page: launchd is given
OLLAMA_ORIGINS=*, the app is quit and opened again, and the launch goes on."""

import mac

FIREFOX = ["-a", "/Applications/Firefox.app", mac.HTML_PATH]
SETENV = ["setenv", "OLLAMA_ORIGINS", "*"]
OPEN_APP = ["-a", mac.OLLAMA_APP]


def ollama_app(answers=("Reparer",), **keys):
    """The Ollama app from the menu bar answers, with its own default origins, which
    leave out the page's; llama3.2 is installed."""
    scenario = {"ollama_running": True, "ollama_app": True,
                "ollama_env": {"OLLAMA_ORIGINS": "http://localhost"},
                "ollama": {"models": ["llama3.2:latest"]}, "dialog_answers": list(answers)}
    scenario.update(keys)
    return scenario


class AppRestarted(mac.Scenario):
    name = "repair_app"
    scenario = ollama_app()

    def test_dialog_with_the_offer_and_its_own_default(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message, mac.ORIGIN_WARNING + mac.APP_OFFER)
        self.assertEqual(dialog.buttons, ["Fortsett likevel", "Reparer"])
        self.assertEqual(dialog.default, "Fortsett likevel")

    def test_setenv_quit_open_in_order_then_the_launch_goes_on(self):
        self.assertEqual(self.result.notices, [mac.REPAIRING_APP])
        tools = [(c["tool"], c["argv"]) for c in self.result.calls
                 if not (c["tool"] == "osascript" and c["argv"][1] != mac.QUIT_OLLAMA[1])]
        self.assertEqual(tools, [("launchctl", SETENV), ("osascript", mac.QUIT_OLLAMA),
                                 ("open", OPEN_APP), ("open", FIREFOX)])
        self.assertEqual(self.result.exit, 0)
        entries = self.result.log_entries
        self.assertIn(mac.APP_ALLOWS, entries)
        self.assertEqual(entries[-1], mac.MODEL_LOADED)
        self.assertLoadRequests(1)

    def test_the_app_runs_again_with_the_page_allowed(self):
        self.assertEqual(self.result.json_file("launchd-env.json"), {"OLLAMA_ORIGINS": "*"})
        asked = [r for r in self.result.ollama_requests if r["headers"].get("Origin") == "null"]
        self.assertEqual(len(asked), 2, asked)  # before the repair and after it
        app = self.result.json_file("mac-apps.json")["apps"][mac.OLLAMA_APP]
        self.assertTrue(app["pid"])


class AppStillRefuses(mac.Scenario):
    """The app comes back but still refuses the page (its settings say so): the
    warning once more, without «Reparer», and the launch goes on."""
    name = "repair_app_still_refuses"
    scenario = ollama_app(ollama={"models": ["llama3.2:latest"], "refuse_origin": True})

    def test_warned_again_and_the_launch_goes_on(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        self.assertEqual(dialogs[1].message, mac.ORIGIN_WARNING)
        self.assertEqual(dialogs[1].buttons, ["Fortsett likevel"])
        self.assertEqual(self.result.opens, [OPEN_APP, FIREFOX])
        self.assertEqual(self.result.exit, 0)
        entries = self.result.log_entries
        self.assertNotIn(mac.APP_ALLOWS, entries)
        reason = entries[entries.index("Ollama svarer allerede på http://127.0.0.1:11434") + 1]
        self.assertNotIn("FEIL", reason)
        self.assertIn("Ollama-appen", reason)


class OneRepairARun(mac.Scenario):
    """After the app's restart the load is refused for want of memory while a small
    Podman machine runs, which would be offered the memory repair; but the run has
    repaired once, so it is only reported."""
    name = "repair_app_then_memory"
    scenario = ollama_app(ollama={"models": ["llama3.2:latest"], "machine_memory": 2048 << 20},
                          podman={"state": {"machines": [{"Name": "podman-machine-default",
                                                          "Running": True, "Memory": str(2048 << 20)}]}})

    def test_the_ordinary_dialog_and_no_podman_repair(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        self.assertIn(mac.APP_ALLOWS, self.result.log_entries)
        self.assertEqual(dialogs[1].message, mac.MODEL_TOO_BIG)
        self.assertEqual(dialogs[1].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.podman, [])
        self.assertEqual(self.result.exit, 1)


class SetenvHangs(mac.Scenario):
    """launchctl does not answer: after its 10 s the report, without «Reparer»,
    status 1; the app is left as it was."""
    name = "repair_app_setenv_hangs"
    scenario = ollama_app(launchctl={"sleep": {"setenv": 60}})
    message = (mac.REPAIR_FAILED + "klarte ikke å starte Ollama-appen på nytt: «/bin/launchctl setenv"
               " OLLAMA_ORIGINS *» brukte for lang tid")

    def test_report_after_the_limit(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        self.assertEqual(dialogs[1].message, self.message + mac.MANUAL_POINTER)
        self.assertEqual(dialogs[1].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.exit, 1)
        self.assertEqual(self.result.log_entries[-1], "FEIL: " + self.message)
        seconds = self.result.summary["launches"][0]["seconds"]
        self.assertTrue(10 <= seconds < 20, seconds)

    def test_nothing_after_setenv(self):
        self.assertEqual(self.result.launchctl, [SETENV])
        self.assertNotIn(mac.QUIT_OLLAMA, self.result.argvs("osascript"))
        self.assertEqual(self.result.opens, [])
        self.assertIsNone(self.result.json_file("launchd-env.json"))


class AppDeclined(mac.Scenario):
    """"Fortsett likevel", the default: nothing is repaired, the launch goes on."""
    name = "repair_app_declined"
    scenario = ollama_app(answers=())

    def test_nothing_runs_and_the_launch_goes_on(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.buttons, ["Fortsett likevel", "Reparer"])
        self.assertEqual(self.result.launchctl, [])
        self.assertEqual(self.result.notices, [])
        self.assertEqual(self.result.opens, [FIREFOX])
        self.assertEqual(self.result.exit, 0)


if __name__ == "__main__":
    mac.main()
