#!/usr/bin/env python3
"""A publisher slower than the limit: the stored copy wins after 8 s, and only a first
start (no copy yet) waits for it, up to 20 s."""

import mac

OLD_PAGE = "<p>Gammel utgave.</p>\n"
NEW_PAGE = "<p>Ny utgave, kom sent.</p>\n"
SERVER_UP = {
    "podman": {"state": mac.RUNNING_MACHINE},
    "ollama_running": True,
    "ollama": {"models": ["llama3.2:latest"]},
}


class SlowWithACopy(mac.Scenario):
    name = "slow_with_copy"
    scenario = dict(SERVER_UP, publisher={"body": NEW_PAGE, "delay": 11},
                    seed={"page": OLD_PAGE})

    def test_gives_up_at_eight_seconds_and_opens_the_old_copy(self):
        self.assertEqual(self.result.exit, 0)
        seconds = self.result.summary["launches"][0]["seconds"]
        self.assertGreaterEqual(seconds, 7.5)
        self.assertLess(seconds, 10.5)
        self.assertEqual(self.result.page, OLD_PAGE)
        self.assertFalse(self.result.summary["page_tmp_exists"])
        self.assertEqual(self.result.opens, [["-a", "/Applications/Firefox.app", mac.HTML_PATH]])
        self.assertLoadRequests(1)
        fallback = [e for e in self.result.log_entries if e.startswith("Bruker lagret")]
        self.assertEqual(len(fallback), 1, self.result.log_entries)
        self.assertIn("timed out", fallback[0])


class SlowWithoutACopy(mac.Scenario):
    name = "slow_without_copy"
    scenario = dict(SERVER_UP, publisher={"body": NEW_PAGE, "delay": 11})

    def test_waits_longer_than_eight_seconds_for_the_first_copy(self):
        self.assertEqual(self.result.exit, 0)
        self.assertGreaterEqual(self.result.summary["launches"][0]["seconds"], 10.5)
        self.assertEqual(self.result.page, NEW_PAGE)


if __name__ == "__main__":
    mac.main()
