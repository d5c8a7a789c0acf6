#!/usr/bin/env python3
"""A failed stage: the report, its advice, the log in Console, status 1."""

import mac

VFKIT = "Error: vfkit exited unexpectedly with exit code 1\n"
VOLUME = "Error: creating volume directory: permission denied\n"


class MachineDoesNotStart(mac.Scenario):
    """The virtual machine's helper dies; the teacher presses "Vis logg", not
    «Reparer», so nothing is repaired."""
    name = "vfkit_failure"
    scenario = {
        "podman": {"state": {},
                   "fail": {"machine start": {"rc": 125, "stdout": "Starting machine"
                                              " \"podman-machine-default\"\n", "stderr": VFKIT}}},
        "dialog_answers": ["Fortsett", "Vis logg"],
    }
    message = ("klarte ikke å starte Podman-maskinen: «podman machine start» avsluttet med"
               " feilkode 125\n\nStarting machine \"podman-machine-default\"\n" + VFKIT.strip())

    def test_dialog_with_message_advice_and_pointer(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 2, dialogs)
        self.assertEqual(dialogs[1].message, self.message + "\n\n" + mac.VM_ADVICE
                         + mac.MACHINE_OFFER + mac.MANUAL_POINTER)
        self.assertEqual(dialogs[1].buttons, mac.REPAIR_BUTTONS)
        self.assertEqual(dialogs[1].default, "OK")

    def test_opens_the_log_in_console_and_ends_with_status_one(self):
        self.assertEqual(self.result.opens, [["-a", "Console", mac.LOG_PATH]])
        self.assertEqual(self.result.exit, 1)

    def test_stops_at_the_failed_stage(self):
        self.assertEqual(self.result.podman[-1], ["machine", "start"])
        self.assertNotIn(mac.REPAIRING_MACHINE, self.result.notices)
        self.assertIsNone(self.result.page)
        self.assertLoadRequests(0)

    def test_logs_the_failure(self):
        entries = self.result.log_entries
        self.assertEqual(entries[-1], "FEIL: " + self.message)


class NoAdvice(mac.Scenario):
    """A failure whose wording matches no advice; the teacher presses "OK"."""
    name = "no_advice"
    scenario = {
        "podman": {"state": mac.RUNNING_MACHINE,
                   "fail": {"volume create": {"rc": 125, "stderr": VOLUME}}},
    }
    message = ("klarte ikke å opprette volumet ollama_storage: «podman volume create"
               " ollama_storage» avsluttet med feilkode 125\n\n" + VOLUME.strip())

    def test_message_then_pointer_and_no_console(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message, self.message + mac.MANUAL_POINTER)
        self.assertEqual(dialogs[0].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(self.result.opens, [])
        self.assertEqual(self.result.exit, 1)


class CrLfOutput(mac.Scenario):
    """A command whose output has CR LF line ends: the log keeps its carriage returns
    where the dialog does, so the two hold the same message."""
    name = "crlf_output"
    stderr = "Error: creating volume directory:\r\npermission denied\r\n"
    scenario = {
        "podman": {"state": mac.RUNNING_MACHINE,
                   "fail": {"volume create": {"rc": 125, "stderr": stderr}}},
    }

    def test_the_logs_failure_is_the_dialogs_message(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        message = dialogs[0].message[:-len(mac.MANUAL_POINTER)]
        self.assertIn("\r\npermission denied", message)
        self.assertEqual(self.result.log_entries[-1], "FEIL: " + message)


class OfflineFirstStart(mac.Scenario):
    """No stored page yet and the publisher cannot be reached."""
    name = "offline_first_start"
    scenario = {
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "podman": {"state": mac.RUNNING_MACHINE},
        "publisher": None,
    }

    def test_page_failure_without_advice(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message, mac.PAGE_OFFLINE + mac.MANUAL_POINTER)
        self.assertEqual(self.result.exit, 1)

    def test_no_load_check_without_a_page(self):
        self.assertLoadRequests(0)
        self.assertNotIn(mac.MODEL_LOADED, self.result.log_entries)

    def test_nothing_stored_or_opened(self):
        self.assertIsNone(self.result.page)
        self.assertFalse(self.result.summary["page_tmp_exists"])
        self.assertEqual(self.result.opens, [])
        self.assertEqual(self.result.log_entries[-1], "FEIL: " + mac.PAGE_OFFLINE)


if __name__ == "__main__":
    mac.main()
