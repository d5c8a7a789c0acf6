#!/usr/bin/env python3
"""A launcher ended mid-command, as a logout ends it during Ollama's download: the
command goes with it, the log says why, and no dialog is shown."""

import mac

IMAGE = "docker.io/ollama/ollama"


class EndedDuringThePull(mac.Scenario):
    name = "ended_during_the_pull"
    scenario = {
        "podman": {"state": mac.RUNNING_MACHINE, "sleep": {"pull": 60}},
        "models_state": ["llama3.2:latest"],
        "end_with_signal": {"signal": "SIGTERM", "podman": ["pull"]},
    }

    def test_ends_by_the_same_signal(self):
        [launch] = self.result.summary["launches"]
        self.assertTrue(launch["signalled"])
        self.assertEqual((launch["exit"], launch["signal"]), (None, 15))
        self.assertLess(launch["seconds"], 30)

    def test_the_pull_is_ended_with_it(self):
        [launch] = self.result.summary["launches"]
        self.assertEqual(launch["tools_left_running"], [])
        self.assertIn(["pull", IMAGE], [p[:2] for p in self.result.podman])

    def test_the_log_says_why_and_no_dialog_is_shown(self):
        entries = self.result.log_entries
        self.assertEqual(entries[-1], "Avbrutt av et signal (SIGTERM).")
        self.assertIn("$ podman pull " + IMAGE, entries)
        self.assertEqual(self.result.dialogs, [])


if __name__ == "__main__":
    mac.main()
