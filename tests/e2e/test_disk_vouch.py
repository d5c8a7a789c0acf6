#!/usr/bin/env python3
"""The machine's disk image from a classroom package boots the machine only on another's
word: Podman's registry (quay.io/podman/machine-os), asked for the manifest whose digest
the package records, or IT, which put the package where only an administrator can
change it. Otherwise `podman machine init` downloads the disk as without a package.

Each Mac is a first start with a package that holds only the disk image; the registry
stand-in answers on quay.io's name (resolved to loopback, with the throwaway CA)."""
import concurrent.futures
import hashlib
import json
import os
import platform
import shutil
import sys
import tempfile
import unittest

import mac

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "testing"))
from stand_in_files import machine_os_manifest  # noqa: E402

STICK = "/Volumes/ELEVPINNE"
MANAGED = "/Library/Application Support/Fjelltavlaren/Fjelltavlaren-pakke"
PRIVATE_DIR = mac.HOME + "/Library/Caches/Fjelltavlaren"
ARCH = {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64"}[platform.machine()]
DISK = b"a machine disk as Podman 5.8 pulled it from machine-os\n" * 64
DISK_FILE = "maskin-5.8-applehv-%s-%s.raw.zst" % (ARCH, hashlib.sha256(DISK).hexdigest()[:12])
NOT_USED = "Maskinens diskbilde i klassepakken ble ikke brukt: "
MANIFEST = machine_os_manifest(DISK)
# The same disk, described with one byte more.
LONGER = MANIFEST.replace(b'"size":%d,' % len(DISK), b'"size":%d,' % (len(DISK) + 1))


def digest(text):
    return "sha256:" + hashlib.sha256(text).hexdigest()


def make_package(folder, manifest):
    """A package of only the disk image; `manifest` the digest pakke.json records."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, DISK_FILE), "wb") as f:
        f.write(DISK)
    entry = {"podman": "5.8", "disk": "applehv", "arch": ARCH, "file": DISK_FILE,
             "bytes": len(DISK), "sha256": hashlib.sha256(DISK).hexdigest()}
    if manifest:
        entry["manifest"] = manifest
    with open(os.path.join(folder, "pakke.json"), "w", encoding="utf-8") as f:
        json.dump({"format": 1, "made": "2026-12-17T14:00:00+01:00", "images": [],
                   "machines": [entry]}, f)
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)


def first_start(package, at, machine_os):
    scenario = {"podman": {"state": {}}, "ollama": {"pull": {"fixture": "success"}},
                "dialog_answers": ["Fortsett"],
                "mounts": [{"host": package, "at": at, "read_only": True}]}
    if machine_os is not None:
        scenario["machine_os"] = machine_os
    return scenario


class DiskVouch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fjt-vouch-")
        macs = {
            # The registry knows the manifest the package names, and it describes the disk.
            "confirmed": (digest(MANIFEST), STICK, {"manifests": {digest(MANIFEST): MANIFEST.decode()}}),
            # The registry has never heard of it (a pupil's own disk, say).
            "unknown": (digest(MANIFEST), STICK, {"manifests": {}}),
            # It knows the manifest, whose layer is one byte longer than the file.
            "other_size": (digest(LONGER), STICK, {"manifests": {digest(LONGER): LONGER.decode()}}),
            # No network: quay.io cannot be reached.
            "unreachable": (digest(MANIFEST), STICK, None),
            # IT's folder, root's and closed to others: used without asking anyone (the
            # registry would refuse it).
            "managed": (None, MANAGED, {"manifests": {}}),
        }
        scenarios = []
        for name, (manifest, at, machine_os) in macs.items():
            stick = os.path.join(cls.work, name)
            package = stick if at == MANAGED else os.path.join(stick, "Fjelltavlaren-pakke")
            make_package(package, manifest)
            scenarios.append(("vouch_" + name, first_start(stick if at != MANAGED else package,
                                                           at if at == MANAGED else STICK,
                                                           machine_os)))
        with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
            results = list(pool.map(lambda ns: mac.run(*ns), scenarios))
        cls.results = dict(zip(macs, results))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def registry_requests(self, result):
        return mac.read_jsonl(os.path.join(result.out, "machine-os-requests.jsonl"))

    def init(self, result):
        inits = [argv for argv in result.podman if argv[:2] == ["machine", "init"]]
        self.assertEqual(len(inits), 1, result.podman)
        return inits[0]

    def assertUsed(self, result):
        self.assertEqual(result.exit, 0, result.log)
        self.assertEqual(self.init(result)[-2:], ["--image", PRIVATE_DIR + "/" + DISK_FILE])
        self.assertEqual([(i["bytes"], i["sha256"]) for i in result.podman_state["machine_images"]],
                         [(len(DISK), hashlib.sha256(DISK).hexdigest())])
        self.assertNotIn("machine_image", result.podman_state.get("downloads", {}))
        self.assertFalse([e for e in result.log_entries if e.startswith(NOT_USED)], result.log)

    def assertDownloaded(self, result, reason):
        self.assertEqual(result.exit, 0, result.log)
        self.assertNotIn("--image", self.init(result))
        self.assertEqual(result.podman_state["downloads"]["machine_image"], 1)
        self.assertTrue(any(e == NOT_USED + reason or e.startswith(NOT_USED + reason + ": ")
                            for e in result.log_entries), result.log)

    def test_a_disk_the_registry_confirms_boots_the_machine(self):
        result = self.results["confirmed"]
        self.assertUsed(result)
        asked = [r["path"] for r in self.registry_requests(result)]
        self.assertEqual(asked, ["/v2/auth?service=quay.io&scope=repository:podman/machine-os:pull",
                                 "/v2/podman/machine-os/manifests/" + digest(MANIFEST)])

    def test_a_disk_the_registry_does_not_know_is_downloaded_instead(self):
        self.assertDownloaded(self.results["unknown"],
                              "registeret svarte HTTP 404 på spørsmålet om diskbildets manifest")

    def test_a_disk_whose_layer_size_differs_is_downloaded_instead(self):
        self.assertDownloaded(self.results["other_size"], "manifestet oppgir %d byte, diskbildet har %d"
                              % (len(DISK) + 1, len(DISK)))

    def test_with_the_registry_unreachable_the_disk_is_downloaded(self):
        result = self.results["unreachable"]
        self.assertDownloaded(result, "fikk ikke spurt Podmans register")

    def test_a_root_owned_it_folder_is_used_with_no_request_made(self):
        result = self.results["managed"]
        self.assertUsed(result)
        self.assertEqual(self.registry_requests(result), [])


if __name__ == "__main__":
    mac.main()
