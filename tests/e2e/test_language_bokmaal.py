#!/usr/bin/env python3
"""A Mac whose languages name Bokmål (nb-NO, or no, or Bokmål after a language that is
not Norwegian), or IT's Language "nb" over a Mac set to Nynorsk: the first start reads
exactly as on a Mac that names no language at all, byte for byte, log included."""
import re
import unittest

import mac

FIRST_START = {
    "podman": {"state": {}},
    "ollama": {"pull": {"fixture": "success"}},
    "publisher": {"body": "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Side.</p>\n"},
    "dialog_answers": ["Fortsett"],
}
VARIANTS = {
    "nb-NO": {"env": {"FJT_TEST_PREFERRED_LANGUAGES": "nb-NO"}},
    "no": {"env": {"FJT_TEST_PREFERRED_LANGUAGES": "no"}},
    "en-US,nb-NO": {"env": {"FJT_TEST_PREFERRED_LANGUAGES": "en-US,nb-NO,nn-NO"}},
}


# What differs from run to run whatever the language: the container's id Podman makes,
# and how long libcurl took to fail ("… after 4 ms: Couldn't connect to server").
CONTAINER_ID = re.compile(r"\b[0-9a-f]{64}\b")
ELAPSED = re.compile(r"\b\d+ ms\b")


def said(result):
    """Everything a person reads of the run: dialogs, notices, the log's entries."""
    return {"dialogs": [(d.message, d.default, d.buttons) for d in result.dialogs],
            "notices": result.notices,
            "log": [ELAPSED.sub("<n> ms", CONTAINER_ID.sub("<id>", e)) for e in result.log_entries]}


class Bokmaal(unittest.TestCase):
    variants = VARIANTS
    scenario = FIRST_START
    maxDiff = None
    name = "bokmaal_first_start"

    @classmethod
    def setUpClass(cls):
        cls.baseline = mac.run(cls.name, cls.scenario)
        cls.results = {key: mac.run("%s_%s" % (cls.name, key.replace(",", "_")),
                                    dict(cls.scenario, **extra))
                       for key, extra in cls.variants.items()}

    def test_the_baseline_is_todays_first_start(self):
        self.assertEqual(self.baseline.exit, 0)
        self.assertEqual(self.baseline.dialogs[0].message, mac.FIRST_START)
        self.assertEqual(self.baseline.notices[:4], [mac.CREATING_MACHINE, mac.STARTING,
                                                     mac.PULLING_IMAGE, mac.PULLING_MODEL])

    def test_each_variant_says_what_the_baseline_says(self):
        for key, result in self.results.items():
            self.assertEqual(result.exit, self.baseline.exit, key)
            self.assertEqual(said(result), said(self.baseline), key)
            self.assertFalse([e for e in result.log_entries if e.startswith("Språk:")], key)


class BokmaalFromIT(Bokmaal):
    """IT's Language wins: Bokmål though the Mac puts Nynorsk first. Only the line that
    tells where the setting came from is added to the log."""
    name = "bokmaal_from_it"
    variants = {"it-nb": {"env": {"FJT_TEST_PREFERRED_LANGUAGES": "nn-NO"},
                          "managed_preferences": {"Language": "nb"}}}

    def test_each_variant_says_what_the_baseline_says(self):
        result = self.results["it-nb"]
        self.assertEqual(result.exit, 0)
        self.assertEqual(result.log_entries[0],
                         "Innstillinger fra IT: Language (fra en konfigurasjonsprofil)")
        want = said(self.baseline)
        want["log"] = [result.log_entries[0]] + want["log"]
        self.maxDiff = None
        self.assertEqual(said(result), want)


if __name__ == "__main__":
    mac.main()
