#!/usr/bin/env python3
"""The free space of the home's volume before a first start's downloads.

The sandbox puts the home on a tmpfs of the scenario's size, so the launcher reads
the free space from the system itself. tmpfs counts in binary units: "10G" is
10.7 GB, which the launcher rounds down to 10.
"""

import mac

FIRST_START_MAC = {"podman": {"state": {}}}
HOME_FILES_AT_MOST = {"Library/Logs/Fjelltavlaren.log",
                      "Library/Application Support/Fjelltavlaren/.lock"}


class LowDiskQuit(mac.Scenario):
    """10 GB free: the warning comes first; "Avslutt" ends the run quietly."""
    name = "low_disk_quit"
    scenario = dict(FIRST_START_MAC, home_volume="10G", dialog_answers=["Avslutt"])

    def test_warns_with_the_free_gigabytes(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].script, mac.DIALOG_SCRIPT)
        self.assertEqual(dialogs[0].message, mac.LOW_DISK % 10)
        self.assertEqual(dialogs[0].buttons, mac.LOW_DISK_BUTTONS)
        self.assertEqual(dialogs[0].default, "Avslutt")

    def test_ends_quietly_with_status_zero(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.notices, [])
        self.assertEqual(self.result.opens, [])
        self.assertFalse([e for e in self.result.log_entries if e.startswith("FEIL: ")])

    def test_nothing_created(self):
        self.assertEqual(self.result.podman, [mac.VERSION, mac.MACHINE_LIST])
        self.assertEqual(self.result.podman_state, {})  # as the scenario left it
        self.assertEqual(self.result.ollama_requests, [])
        self.assertEqual(self.result.publisher_requests, [])
        self.assertIsNone(self.result.page)
        self.assertLessEqual(set(self.result.summary["home_files"]), HOME_FILES_AT_MOST)


class LowDiskDismissed(LowDiskQuit):
    """No answer at all (the dialog dismissed) counts as "Avslutt"."""
    name = "low_disk_dismissed"
    scenario = dict(FIRST_START_MAC, home_volume="10G", dialog_answers=["!fail"])


class LowDiskGoOn(mac.Scenario):
    """"Fortsett likevel" leads to the first-start dialog (declined here)."""
    name = "low_disk_go_on"
    scenario = dict(FIRST_START_MAC, home_volume="10G",
                    dialog_answers=["Fortsett likevel", "Avbryt"])

    def test_first_start_dialog_follows(self):
        self.assertEqual([d.message for d in self.result.dialogs], [mac.LOW_DISK % 10, mac.FIRST_START])
        self.assertEqual(self.result.dialogs[1].buttons, mac.FIRST_START_BUTTONS)
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.podman, [mac.VERSION, mac.MACHINE_LIST])


class RoomyDisk(mac.Scenario):
    """20 GB free (21 as the launcher counts): no warning."""
    name = "roomy_disk"
    scenario = dict(FIRST_START_MAC, home_volume="20G", dialog_answers=["Avbryt"])

    def test_only_the_first_start_dialog(self):
        self.assertEqual([d.message for d in self.result.dialogs], [mac.FIRST_START])
        self.assertEqual(self.result.exit, 0)


class LaterStartOnALowDisk(mac.Scenario):
    """A machine exists already: nothing big is downloaded, so no warning, and the
    stopped machine and container are started as on any later start."""
    name = "later_start_low_disk"
    scenario = {
        "home_volume": "10G",
        "podman": {"state": {
            "machines": [{"Name": "podman-machine-default", "Running": False,
                          "Memory": str(mac.MACHINE_MIB << 20)}],
            "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
            "containers": {"ollama": {"id": "c" * 64, "running": False,
                                      "image": "docker.io/ollama/ollama:latest",
                                      "env": {"OLLAMA_ORIGINS": "*"}}}}},
        "models_state": ["llama3.2:latest"],
    }

    def test_no_warning_and_the_page_opens(self):
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.podman[:3], [mac.VERSION, mac.MACHINE_LIST,
                                                  ["machine", "start"]])
        self.assertEqual(self.result.opens, [["-a", "/Applications/Firefox.app", mac.HTML_PATH]])


if __name__ == "__main__":
    mac.main()
