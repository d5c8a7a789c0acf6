#!/usr/bin/env python3
"""The failure dialogs and a repair on a Mac whose languages name Bokmål after one that
is not Norwegian: byte for byte what a Mac that names no language gets."""
import test_language_bokmaal as bokmaal

import mac
from test_repair_podman import earlier_start

VARIANT = {"en-US,nb-NO": bokmaal.VARIANTS["en-US,nb-NO"]}


class RepairBokmaal(bokmaal.Bokmaal):
    name = "bokmaal_repair"
    variants = VARIANT
    scenario = dict(earlier_start(False, mac.MACHINE_MIB, {"machine start": {"as": "vfkit", "times": 1}}),
                    dialog_answers=["Reparer"])

    def test_the_baseline_is_todays_first_start(self):
        [dialog] = self.baseline.dialogs
        self.assertTrue(dialog.message.endswith(mac.VM_ADVICE + mac.MACHINE_OFFER
                                                + mac.MANUAL_POINTER), dialog)
        self.assertIn(mac.REPAIRING_MACHINE, self.baseline.notices)


class OfflineBokmaal(bokmaal.Bokmaal):
    name = "bokmaal_offline"
    variants = VARIANT
    scenario = {"ollama_running": True, "ollama": {"models": ["llama3.2:latest"]},
                "podman": {"state": mac.RUNNING_MACHINE}, "publisher": None}

    def test_the_baseline_is_todays_first_start(self):
        [dialog] = self.baseline.dialogs
        self.assertEqual(dialog.message, mac.PAGE_OFFLINE + mac.MANUAL_POINTER)
        self.assertEqual(dialog.buttons, mac.FAILURE_BUTTONS)


class LowDiskBokmaal(bokmaal.Bokmaal):
    name = "bokmaal_low_disk"
    variants = VARIANT
    scenario = {"podman": {"state": {}}, "home_volume": "10G", "dialog_answers": ["Avslutt"]}

    def test_the_baseline_is_todays_first_start(self):
        [dialog] = self.baseline.dialogs
        self.assertEqual(dialog.message, mac.LOW_DISK % 10)
        self.assertEqual(dialog.buttons, mac.LOW_DISK_BUTTONS)


if __name__ == "__main__":
    mac.main()
