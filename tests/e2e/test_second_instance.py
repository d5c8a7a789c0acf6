#!/usr/bin/env python3
"""A second start while the first launcher still runs."""

import mac

EARLIER = ("\n===== Fjelltavlaren 1.2 – 2025-09-01 08:00:00 =====\n"
           "08:00:01  Oppretter Podman-maskinen. Dette tar noen minutter …\n")


class SecondInstance(mac.Scenario):
    name = "second_instance"
    scenario = {
        "podman": {"state": {}},
        "hold_lock": True,
        "seed": {"log": EARLIER},
    }

    def test_says_so_and_ends_with_status_zero(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.notices, [mac.ALREADY_STARTING])
        self.assertEqual(self.result.dialogs, [])

    def test_touches_nothing_else(self):
        self.assertEqual(self.result.podman, [])
        self.assertEqual(self.result.opens, [])
        self.assertEqual(self.result.ollama_requests, [])
        self.assertEqual(self.result.publisher_requests, [])
        self.assertIsNone(self.result.page)

    def test_writes_its_header_in_the_same_log(self):
        log = self.result.log
        self.assertTrue(log.startswith(EARLIER), log)
        runs = self.result.log_runs()
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[1][1], [mac.ALREADY_STARTING])


if __name__ == "__main__":
    mac.main()
