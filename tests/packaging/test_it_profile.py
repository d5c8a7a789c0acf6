#!/usr/bin/env python3
"""IT's files in packaging/macos/: the preference manifest that profile tools read
(ProfileManifests format) and the sample configuration profile that sets both keys.
Both must be property lists a Mac reads (plistlib reads what `plutil -lint` accepts),
describe the keys the launcher reads, and agree with each other."""
import argparse
import os
import plistlib
import re
import sys
import unittest
import uuid

DOMAIN = "no.fjelltavlaren.launcher"
KEYS = {"Language", "PackageFolder"}
BOKMAL_ONLY = {"ikke", "hva", "hvordan", "hvis", "noen", "mye", "bare", "fra", "ble", "jeg",
               "hvorfor", "vennligst"}
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def load(name):
    with open(os.path.join(ROOT, "packaging", "macos", name), "rb") as f:
        return plistlib.load(f)


class Manifest(unittest.TestCase):
    def setUp(self):
        self.m = load(DOMAIN + ".plist")
        self.keys = {k["pfm_name"]: k for k in self.m["pfm_subkeys"]}

    def test_names_the_launchers_domain_and_format(self):
        self.assertEqual(self.m["pfm_domain"], DOMAIN)
        self.assertIsInstance(self.m["pfm_format_version"], int)
        self.assertIn("macOS", self.m["pfm_platforms"])
        for key in ("pfm_title", "pfm_description", "pfm_last_modified"):
            self.assertIn(key, self.m)

    def test_both_keys_with_types_and_values(self):
        self.assertEqual(set(self.keys), KEYS)
        for key in self.keys.values():
            self.assertEqual(key["pfm_type"], "string", key)
            self.assertTrue(key["pfm_title"], key)
        self.assertEqual(self.keys["Language"]["pfm_range_list"], ["nb", "nn"])
        self.assertEqual(len(self.keys["Language"]["pfm_range_list_titles"]), 2)
        self.assertTrue(re.match(self.keys["PackageFolder"]["pfm_format"], "/Volumes/Skole"))
        self.assertFalse(re.match(self.keys["PackageFolder"]["pfm_format"], "Skole"))

    def test_every_description_in_both_standards(self):
        for item in [self.m] + list(self.keys.values()):
            bokmal, sep, nynorsk = item["pfm_description"].partition("\n\nNynorsk: ")
            self.assertTrue(sep and bokmal and nynorsk, item["pfm_description"])
            words = set(re.findall(r"[a-zæøå]+", nynorsk.lower()))
            self.assertFalse(words & BOKMAL_ONLY, nynorsk)
            self.assertNotEqual(bokmal, nynorsk)


class SampleProfile(unittest.TestCase):
    def setUp(self):
        self.p = load("Fjelltavlaren-IT.mobileconfig")
        self.manifest = {k["pfm_name"]: k for k in load(DOMAIN + ".plist")["pfm_subkeys"]}

    def test_a_configuration_profile_with_one_managed_preferences_payload(self):
        self.assertEqual(self.p["PayloadType"], "Configuration")
        self.assertEqual(self.p["PayloadVersion"], 1)
        [payload] = self.p["PayloadContent"]
        self.assertEqual(payload["PayloadType"], "com.apple.ManagedClient.preferences")
        ids = [self.p["PayloadUUID"], payload["PayloadUUID"]]
        self.assertEqual(len({str(uuid.UUID(i)) for i in ids}), 2)
        self.assertNotEqual(self.p["PayloadIdentifier"], payload["PayloadIdentifier"])

    def test_sets_both_keys_forced_with_values_the_manifest_allows(self):
        [payload] = self.p["PayloadContent"]
        self.assertEqual(set(payload["PayloadContent"]), {DOMAIN})
        [forced] = payload["PayloadContent"][DOMAIN]["Forced"]
        settings = forced["mcx_preference_settings"]
        self.assertEqual(set(settings), KEYS)
        self.assertIn(settings["Language"], self.manifest["Language"]["pfm_range_list"])
        self.assertTrue(re.match(self.manifest["PackageFolder"]["pfm_format"],
                                 settings["PackageFolder"]))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--root")
    known, rest = p.parse_known_args()
    if known.root:
        ROOT = known.root
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
