#!/usr/bin/env python3
"""The machine's disk image from a classroom package boots the machine only on another's
word: Podman's registry (quay.io/podman/machine-os), asked for the manifest whose digest
the package records; for 4.9, Fedora CoreOS, whose build metadata gives the SHA-256 of
the disk under the upstream name the package records; or IT, which put the package where
only an administrator can change it. Otherwise `podman machine init` downloads the disk as without a package.

Each Mac is a first start with a package that holds only the disk image; the registry
stand-in answers on quay.io's name and on builds.coreos.fedoraproject.org's (resolved to
loopback, with the throwaway CA)."""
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
from stand_in_files import coreos_build_metadata, machine_os_manifest  # noqa: E402

STICK = "/Volumes/ELEVPINNE"
MANAGED = "/Library/Application Support/Fjelltavlaren/Fjelltavlaren-pakke"
PRIVATE_DIR = mac.HOME + "/Library/Caches/Fjelltavlaren"
ARCH = {"x86_64": "amd64", "aarch64": "arm64", "arm64": "arm64"}[platform.machine()]
DISK = b"a machine disk as Podman 5.8 pulled it from machine-os\n" * 64
DISK_FILE = "maskin-5.8-applehv-%s-%s.raw.zst" % (ARCH, hashlib.sha256(DISK).hexdigest()[:12])
NOT_USED = "Maskinens diskbilde i klassepakken ble ikke brukt: "
MANIFEST = machine_os_manifest(DISK)
# 4.9's disk as Fedora CoreOS published it, kept under the upstream name.
QEMU_DISK = b"a qemu disk as Podman 4.9 downloaded it from Fedora CoreOS\n" * 64
QEMU_FILE = "maskin-4.9-qemu-%s.qcow2.xz" % ARCH
UPSTREAM = "fedora-coreos-39.20240210.2.0-qemu.%s.qcow2.xz" % platform.machine().replace(
    "arm64", "aarch64")
BUILD_AT = "/prod/streams/testing/builds/39.20240210.2.0/%s/meta.json" % UPSTREAM.split(".")[-3]
# The same disk, described with one byte more.
LONGER = MANIFEST.replace(b'"size":%d,' % len(DISK), b'"size":%d,' % (len(DISK) + 1))


def digest(text):
    return "sha256:" + hashlib.sha256(text).hexdigest()


def make_package(folder, manifest, qemu=False):
    """A package of only the disk image; `manifest` the digest pakke.json records (5.8),
    or with `qemu` 4.9's disk and its upstream name."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    data, file = (QEMU_DISK, QEMU_FILE) if qemu else (DISK, DISK_FILE)
    with open(os.path.join(folder, file), "wb") as f:
        f.write(data)
    entry = {"podman": "4.9" if qemu else "5.8", "disk": "qemu" if qemu else "applehv",
             "arch": ARCH, "file": file, "bytes": len(data),
             "sha256": hashlib.sha256(data).hexdigest()}
    if manifest:
        entry["manifest"] = manifest
    if qemu:
        entry["upstream"] = UPSTREAM
    with open(os.path.join(folder, "pakke.json"), "w", encoding="utf-8") as f:
        json.dump({"format": 1, "made": "2026-12-17T14:00:00+01:00", "images": [],
                   "machines": [entry]}, f)
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)


def first_start(package, at, machine_os, qemu=False):
    scenario = {"podman": {"version": "4.9", "state": {}} if qemu else {"state": {}}, "ollama": {"pull": {"fixture": "success"}},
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
            # 4.9: the metadata of the build the upstream name gives describes the disk.
            "coreos_confirmed": (None, STICK, {"builds": {
                BUILD_AT: coreos_build_metadata(QEMU_DISK, UPSTREAM).decode()}}),
            # Fedora CoreOS knows no such build.
            "coreos_unknown": (None, STICK, {"builds": {}}),
        }
        scenarios = []
        for name, (manifest, at, machine_os) in macs.items():
            stick = os.path.join(cls.work, name)
            qemu = name.startswith("coreos_")
            package = stick if at == MANAGED else os.path.join(stick, "Fjelltavlaren-pakke")
            make_package(package, manifest, qemu)
            scenarios.append(("vouch_" + name, first_start(stick if at != MANAGED else package,
                                                           at if at == MANAGED else STICK,
                                                           machine_os, qemu)))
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

    def assertUsed(self, result, data=DISK, file=DISK_FILE, flag="--image"):
        self.assertEqual(result.exit, 0, result.log)
        self.assertEqual(self.init(result)[-2:], [flag, PRIVATE_DIR + "/" + file])
        self.assertEqual([(i["bytes"], i["sha256"]) for i in result.podman_state["machine_images"]],
                         [(len(data), hashlib.sha256(data).hexdigest())])
        self.assertNotIn("machine_image", result.podman_state.get("downloads", {}))
        self.assertFalse([e for e in result.log_entries if e.startswith(NOT_USED)], result.log)

    def assertDownloaded(self, result, reason):
        self.assertEqual(result.exit, 0, result.log)
        self.assertFalse({"--image", "--image-path"} & set(self.init(result)), result.podman)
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

    def test_a_4_9_disk_its_build_metadata_confirms_boots_the_machine(self):
        result = self.results["coreos_confirmed"]
        self.assertUsed(result, QEMU_DISK, QEMU_FILE, "--image-path")
        self.assertEqual([r["path"] for r in self.registry_requests(result)], [BUILD_AT])

    def test_a_4_9_disk_of_a_build_fedora_coreos_does_not_know_is_downloaded_instead(self):
        self.assertDownloaded(self.results["coreos_unknown"],
                              "Fedora CoreOS svarte HTTP 404 på spørsmålet om byggets metadata")


if __name__ == "__main__":
    mac.main()
