#!/usr/bin/env python3
"""The teacher declines the first start."""

import mac


class Declined(mac.Scenario):
    name = "consent_declined"
    scenario = {
        "podman": {"state": {}},
        "dialog_answers": ["Avbryt"],
    }

    def test_quiet_end_with_status_zero(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual([d.message for d in self.result.dialogs], [mac.FIRST_START])
        self.assertEqual(self.result.notices, [])
        self.assertEqual(self.result.opens, [])

    def test_nothing_created(self):
        self.assertEqual(self.result.podman, [mac.VERSION, mac.MACHINE_LIST])
        self.assertEqual(self.result.podman_state, {})  # as the scenario left it
        self.assertIsNone(self.result.page)
        self.assertEqual(self.result.publisher_requests, [])

    def test_no_failure_in_the_log(self):
        self.assertEqual(len(self.result.log_runs()), 1)
        self.assertFalse([e for e in self.result.log_entries if e.startswith("FEIL: ")])


PODMAN_MISSING = (
    "Podman er ikke installert på denne Mac-en.\n\nFjelltavlaren kjører språkmodellen i en "
    "Podman-container. Installer Podman, for eksempel med MacPorts:\n\n    sudo port install "
    "podman\n\neller med installasjonsprogrammet fra podman.io. Åpne deretter Fjelltavlaren på "
    "nytt.\n\nDenne Mac-en (macOS 12.7, Intel) trenger Podman 4.9 (den siste versjonen for macOS 11"
    " og 12). Installasjonen krever passordet til en administrator; spør IT om du ikke har det.")


class PodmanMissing(mac.Scenario):
    """No Podman anywhere on the search path (a podman of the host's is covered up), on an
    Intel Mac with macOS 12: the dialog names the Podman that runs there."""
    name = "podman_missing"
    scenario = {"podman": None, "env": {"FJT_TEST_MACOS": "12.7,x86_64"}}

    def test_points_to_podman_and_ends_quietly(self):
        self.assertEqual(self.result.exit, 0)
        dialogs = self.result.dialogs
        self.assertEqual([d.message for d in dialogs], [PODMAN_MISSING])
        self.assertEqual(dialogs[0].buttons, ["Avslutt", "Åpne podman.io"])
        self.assertEqual(dialogs[0].default, "Åpne podman.io")
        self.assertEqual(self.result.opens, [["https://podman.io/"]])
        self.assertIsNone(self.result.page)
        self.assertFalse([e for e in self.result.log_entries if e.startswith("FEIL: ")])


if __name__ == "__main__":
    mac.main()
