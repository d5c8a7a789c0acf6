#!/usr/bin/env python3
"""Signs of life during a long step, at the launcher's own interval of five minutes:
Ollama's image takes 5 min 10 s to download. Slow by nature (ctest label "slow")."""

import mac

PULL_SECONDS = 310


class SlowImageDownload(mac.Scenario):
    name = "slow_image_download"
    scenario = {
        "podman": {"state": mac.RUNNING_MACHINE, "sleep": {"pull": PULL_SECONDS}},
        "models_state": ["llama3.2:latest"],
        "timeout": PULL_SECONDS + 120,
    }

    def test_one_sign_of_life_after_five_minutes(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.notices, [mac.PULLING_IMAGE, mac.STILL_WORKING % 5])
        self.assertEqual(self.result.dialogs, [])

    def test_five_minutes_after_the_download_began(self):
        pull = [c["time"] for c in self.result.calls
                if c["tool"] == "podman" and c["argv"][0] == "pull"]
        beat = [c["time"] for c in self.result.calls
                if c["tool"] == "osascript" and c["argv"][2:3] == [mac.STILL_WORKING % 5]]
        self.assertEqual((len(pull), len(beat)), (1, 1))
        self.assertGreaterEqual(beat[0] - pull[0], 299)
        self.assertLess(beat[0] - pull[0], 305)

    def test_the_start_goes_on_afterwards(self):
        self.assertEqual(self.result.podman[-1][0], "run")
        self.assertIn(mac.STILL_WORKING % 5, self.result.log_entries)
        self.assertEqual(self.result.opens, [["-a", "/Applications/Firefox.app", mac.HTML_PATH]])


if __name__ == "__main__":
    mac.main()
