#!/usr/bin/env python3
"""A class of Macs behind one address: one Mac starts and makes the classroom package
on a stick; the others start from it, found beside the app, on a volume or in
/Library, with no image pull and no model download. Without the package, the
registry's limit of 10 pulls an hour per address stops the class from the 11th Mac.

A whole class of 25 starts from the stick: the image, the model and the machine's disk
image come from it, nothing is downloaded. Each Mac is a sandbox of its own; the class's
Macs start side by side, as a class does, so the scenario costs a few sandboxes' time,
not fifty."""
import concurrent.futures
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

import mac

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__)))), "testing"))
from stand_in_files import machine_os_manifest  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
REGISTRY = os.path.join(os.path.dirname(os.path.dirname(HERE)), "testing", "fake_registry.py")
STICK = "/Volumes/MINNEPINNE"
SMALL = "/Volumes/LITEN"
HALF = "/Volumes/NESTENFULL"
MISSING = "/Volumes/BORTE"
SHARED = "/Volumes/DELT"
TEACHERS_FILE = "laererens-fil.txt"
OTHER_UID = 4242
BESIDE_APP = "/Applications/Fjelltavlaren-pakke"
MANAGED = "/Library/Application Support/Fjelltavlaren/Fjelltavlaren-pakke"
# A school share IT names in its configuration profile (PackageFolder), where the search
# would not look by itself.
IT_SHARE = "/Users/Shared/Skole"
CLASS = 25
EXEC_REFUSED = "Error: can only create exec sessions on running containers: container state improper\n"
ARM64_IMAGE = b"an image saved on an Apple silicon Mac"
ARM64_ENTRY = {"reference": "docker.io/ollama/ollama", "arch": "arm64", "file": "ollama-arm64.tar",
               "bytes": len(ARM64_IMAGE), "sha256": hashlib.sha256(ARM64_IMAGE).hexdigest()}
SIDE_BY_SIDE = 8
SHARE = "/Volumes/DELT"
MANIFEST = "models/manifests/registry.ollama.ai/library/llama3.2/latest"
OTHER_MANIFEST = "models/manifests/registry.ollama.ai/library/other/latest"
OTHER_IMAGE = "docker.io/library/other:latest"
RATE_LIMITED = "toomanyrequests"
# The machine's disk image as this Mac's Podman (the stand-in's 5.8) kept it, and where a
# first start copies it before `machine init` reads it.
DISK_FILE = "maskin-5.8-applehv-%s.raw.zst"
PRIVATE_DIR = mac.HOME + "/Library/Caches/Fjelltavlaren"
READY = ("Klassepakken er klar: %s/Fjelltavlaren-pakke (0,0 GB). Legg mappen på en minnepinne "
         "eller et delt område, eller ved siden av Fjelltavlaren.app." % STICK)


def first_start(**extra):
    scenario = {"podman": {"state": {}}, "ollama": {"pull": {"fixture": "success"}},
                "dialog_answers": ["Fortsett"]}
    scenario.update(extra)
    return scenario


class Registry:
    """The one registry stand-in of a class, on a socket each Mac gets bound in."""

    def __init__(self, folder):
        self.socket = os.path.join(folder, "registry.sock")
        self.record = os.path.join(folder, "registry.jsonl")
        self.process = subprocess.Popen([sys.executable, REGISTRY, "--socket", self.socket,
                                         "--record", self.record, "--pulls-per-hour", "10",
                                         "--lifetime", "280"], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "listening"

    def pulls(self):
        return [r for r in mac.read_jsonl(self.record) if "/manifests/" in r["path"]]

    def stop(self):
        self.process.kill()
        self.process.wait()


def run_class(scenarios):
    """Each (name, scenario) on a Mac of its own, side by side; results in order."""
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        return list(pool.map(lambda ns: mac.run(*ns), scenarios))


class Classroom(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fjt-class-")
        cls.stick = os.path.join(cls.work, "stick")
        os.makedirs(cls.stick)
        os.chmod(cls.stick, 0o777)
        # A share where another account made the package folder, open to all, and planted
        # links where the maker writes, to a file of the teacher's.
        cls.shared = os.path.join(cls.work, "shared")
        planted = os.path.join(cls.shared, "Fjelltavlaren-pakke")
        os.makedirs(planted)
        with open(os.path.join(cls.shared, TEACHERS_FILE), "w", encoding="utf-8") as f:
            f.write("the teacher's own\n")
        for name in ("pakke.json.tmp", "ollama-amd64.tar.partial", "llama3.2.tar.partial"):
            os.symlink(SHARED + "/" + TEACHERS_FILE, os.path.join(planted, name))
        os.chown(planted, OTHER_UID, OTHER_UID)
        os.chmod(planted, 0o777)
        for folder in ("registry-a", "registry-b"):
            os.makedirs(os.path.join(cls.work, folder))
        cls.with_package = Registry(os.path.join(cls.work, "registry-a"))
        cls.without = Registry(os.path.join(cls.work, "registry-b"))
        try:
            # The teacher's Mac: a first start, then IT makes the package on the stick.
            # The stick already holds a package an Apple silicon Mac made.
            cls.seed_arm64_package(os.path.join(cls.stick, "Fjelltavlaren-pakke"))
            # Around the good one, the ways it may go wrong: a stick too small, one that
            # fills up during the image (the image's archive is a little larger than the
            # size podman tells beforehand), a folder that is not there, the option
            # without its folder, and last a container that stops answering while the
            # package is being made again.
            maker = first_start(
                launch_args=[[], ["--lag-klassepakke", SMALL], ["--lag-klassepakke", HALF],
                             ["--lag-klassepakke", MISSING], ["--lag-klassepakke"],
                             ["--lag-klassepakke", STICK], ["--lag-klassepakke", STICK],
                             ["--lag-klassepakke", SHARED]],
                mounts=[{"host": cls.stick, "at": STICK}, {"tmpfs": "64k", "at": SMALL},
                        {"tmpfs": "268k", "at": HALF}, {"host": cls.shared, "at": SHARED}],
                registry_socket=cls.with_package.socket)
            maker["podman"]["fail"] = {"exec": {"after": 2, "rc": 125, "stderr": EXEC_REFUSED}}
            cls.maker = mac.run("class_maker", maker)
            package = os.path.join(cls.stick, "Fjelltavlaren-pakke")
            # Podman's registry knows the disk artifact the maker's Podman pulled: it
            # vouches for the disk on the stick (each Mac reaches it on its own network).
            with open(os.path.join(package, "pakke.json"), encoding="utf-8") as f:
                disk_entry = json.load(f)["machines"][0]
            with open(os.path.join(package, disk_entry["file"]), "rb") as f:
                manifest = machine_os_manifest(f.read()).decode()
            machine_os = {"manifests": {disk_entry.get("manifest", "none"): manifest}}
            places = [BESIDE_APP] * (CLASS - 3) + [STICK + "/Fjelltavlaren-pakke", MANAGED,
                                                   IT_SHARE + "/Fjelltavlaren-pakke"]
            macs = []
            for n, place in enumerate(places, 2):
                host, at = (cls.stick, STICK) if place.startswith(STICK) else (package, place)
                extra = {}
                if place.startswith(IT_SHARE):
                    extra["managed_preferences"] = {"PackageFolder": IT_SHARE}
                macs.append(("class_mac_%02d" % n, first_start(
                    mounts=[{"host": host, "at": at, "read_only": True}],
                    registry_socket=cls.with_package.socket, machine_os=machine_os, **extra)))
            cls.places = places
            # A Mac whose package beside the app another account made: passed over, and
            # the image and the model downloaded (from no registry of the class's).
            cls.planted_package = os.path.join(cls.work, "planted-package")
            shutil.copytree(package, cls.planted_package)
            for top, folders, files in os.walk(cls.planted_package):
                for name in [top] + [os.path.join(top, f) for f in files]:
                    os.chown(name, OTHER_UID, OTHER_UID)
            macs.append(("class_planted", first_start(
                mounts=[{"host": cls.planted_package, "at": BESIDE_APP, "read_only": True}])))
            # And a Mac where a launch still runs when IT asks for the package.
            macs.append(("class_locked", {"podman": {"state": {}}, "hold_lock": True,
                                          "launch_args": [["--lag-klassepakke", STICK]],
                                          "mounts": [{"host": cls.stick, "at": STICK,
                                                      "read_only": True}]}))
            # And one whose share answers a second read differently: once the launcher has
            # opened the image's archive, another image is renamed over it; before it reads
            # the model, the model's archive is rewritten in place, at the size pakke.json
            # gives, with one that also holds the server's key and a second model. (The
            # launcher reads a file from the moment it opens it, so a small file is read
            # whole before any later command could change it.)
            with open(os.path.join(package, "pakke.json"), encoding="utf-8") as f:
                made = json.load(f)
            image_file = [i["file"] for i in made["images"] if i["arch"] == "amd64"][0]
            model_file = made["model"]["file"]
            share_mac = first_start(mounts=[{"host": cls.seed_changing_share(package),
                                             "at": SHARE}],
                                    registry_socket=cls.with_package.socket)
            share_mac["podman"]["swap"] = {
                "run": {"path": SHARE + "/Fjelltavlaren-pakke/" + model_file,
                         "with": SHARE + "/hostile-llama3.2.tar", "how": "rewrite"},
                "load": {"path": SHARE + "/Fjelltavlaren-pakke/" + image_file,
                         "with": SHARE + "/other-ollama-amd64.tar", "how": "rename"}}
            macs.append(("class_share_changes", share_mac))
            *cls.from_package, cls.planted, cls.locked, cls.share_changes = run_class(macs)
            cls.downloading = run_class([("class_no_package_%02d" % n, first_start(
                registry_socket=cls.without.socket)) for n in range(1, CLASS + 1)])
        finally:
            cls.with_package.stop()
            cls.without.stop()

    @classmethod
    def seed_changing_share(cls, package):
        """A copy of the package on a share of its own, with what the share will answer
        the second time beside it."""
        share = os.path.join(cls.work, "share")
        shutil.copytree(package, os.path.join(share, "Fjelltavlaren-pakke"))
        with open(os.path.join(package, "pakke.json"), encoding="utf-8") as f:
            made = json.load(f)
        image_file = [i["file"] for i in made["images"] if i["arch"] == "amd64"][0]
        hostile_path = os.path.join(share, "hostile-llama3.2.tar")
        with tarfile.open(os.path.join(package, made["model"]["file"])) as good, \
                tarfile.open(hostile_path, "w", format=tarfile.USTAR_FORMAT) as hostile:
            for member in good.getmembers():
                hostile.addfile(member, good.extractfile(member))
            for name, data in (("id_ed25519", b"-----BEGIN OPENSSH PRIVATE KEY-----\n"),
                               (OTHER_MANIFEST, b'{"config":{},"layers":[]}')):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                hostile.addfile(info, io.BytesIO(data))
        # At the good archive's size, as a share that changes a file in place keeps it:
        # the key's header stands where the good archive has its end, well within it.
        good_bytes = made["model"]["bytes"]
        with open(hostile_path, "r+b") as f:
            f.truncate(good_bytes)
        # A valid archive of another image: the same blobs, another name in index.json.
        with tarfile.open(os.path.join(package, image_file)) as good, \
                tarfile.open(os.path.join(share, "other-ollama-amd64.tar"), "w",
                             format=tarfile.USTAR_FORMAT) as other:
            for member in good.getmembers():
                data = good.extractfile(member).read()
                if member.name == "index.json":
                    data = data.replace(b"docker.io/ollama/ollama:latest", OTHER_IMAGE.encode())
                    member.size = len(data)
                other.addfile(member, io.BytesIO(data))
        return share

    @staticmethod
    def seed_arm64_package(folder):
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "ollama-arm64.tar"), "wb") as f:
            f.write(ARM64_IMAGE)
        with open(os.path.join(folder, "pakke.json"), "w", encoding="utf-8") as f:
            json.dump({"format": 1, "made": "2026-12-16T14:00:00+01:00", "images": [ARM64_ENTRY],
                       "model": {"name": "llama3.2", "file": "llama3.2.tar", "bytes": 3,
                                 "sha256": hashlib.sha256(b"old").hexdigest()}}, f)

    def arch(self):
        with open(os.path.join(self.stick, "Fjelltavlaren-pakke", "pakke.json"), encoding="utf-8") as f:
            return json.load(f)["images"][1]["arch"]

    def launch_output(self, number):
        with open(os.path.join(self.maker.out, "launch-%d.out" % number), encoding="utf-8") as f:
            return f.read()

    def test_making_fails_cleanly_where_it_cannot_be_made(self):
        launches = self.maker.summary["launches"]
        self.assertEqual([l["exit"] for l in launches], [0, 1, 1, 1, 2, 0, 1, 1], launches)
        self.assertIn("det er ikke plass til Ollama i %s/Fjelltavlaren-pakke" % SMALL,
                      self.launch_output(2))
        self.assertNotIn("Lagrer Ollama", self.launch_output(2))  # said before it started
        self.assertIn("no space left on device", self.launch_output(3).lower())
        for full in (SMALL, HALF):
            self.assertEqual(self.maker.summary["mounted_files"][full], [])  # no .partial left
            self.assertEqual(self.maker.summary["mounted_folders"][full], [])  # nor its folder
        self.assertIn("mappen %s finnes ikke" % MISSING, self.launch_output(4))
        usage = self.launch_output(5).split("\n")
        self.assertEqual(usage[0], "Bruk: %s [VALG]"
                         % "/Applications/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer")
        self.assertIn("  --lag-klassepakke MAPPE  lager en klassepakke i MAPPE", usage)
        # The failed second making left the first one's package as it was, whole: every
        # Mac of the class starts from it below.
        self.assertIn("klarte ikke å lese manifestet til llama3.2", self.launch_output(7))
        self.assertIn(EXEC_REFUSED.strip(), self.launch_output(7))
        index = self.package_index()
        named = ([i["file"] for i in index["images"]] + [m["file"] for m in index["machines"]]
                 + [index["model"]["file"], "pakke.json"])
        self.assertEqual(self.maker.summary["mounted_files"][STICK],
                         sorted("Fjelltavlaren-pakke/" + f for f in named))

    def test_a_maker_refuses_a_folder_others_may_change_and_writes_nothing(self):
        self.assertEqual(self.launch_output(8).rstrip("\n").split("\n")[-1],
                         "Mappen %s/Fjelltavlaren-pakke kan endres av andre brukere på denne "
                         "Mac-en; velg en annen mappe." % SHARED)
        self.assertNotIn("Lagrer", self.launch_output(8))
        with open(os.path.join(self.shared, TEACHERS_FILE), encoding="utf-8") as f:
            self.assertEqual(f.read(), "the teacher's own\n")
        planted = os.path.join(self.shared, "Fjelltavlaren-pakke")
        self.assertEqual(sorted(os.listdir(planted)),
                         ["llama3.2.tar.partial", "ollama-amd64.tar.partial", "pakke.json.tmp"])
        self.assertTrue(all(os.path.islink(os.path.join(planted, n)) for n in os.listdir(planted)))

    def test_a_package_another_account_planted_beside_the_app_is_passed_over(self):
        result = self.planted
        self.assertEqual(result.exit, 0, result.log)
        self.assertIn("Klassepakken i %s ble ikke brukt: mappen er laget av en annen bruker"
                      % BESIDE_APP, result.log_entries)
        self.assertFalse(any(p[:1] == ["load"] for p in result.podman), result.podman)
        self.assertIn(["pull", "docker.io/ollama/ollama"], [p[:2] for p in result.podman])
        self.assertIn(mac.PULLING_MODEL, result.notices)

    def package_index(self):
        with open(os.path.join(self.stick, "Fjelltavlaren-pakke", "pakke.json"),
                  encoding="utf-8") as f:
            return json.load(f)

    def test_making_waits_for_no_launch_that_runs(self):
        self.assertEqual(self.locked.exit, 1)
        with open(os.path.join(self.locked.out, "launch-1.out"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "Fjelltavlaren kjører allerede. Prøv igjen når den er ferdig.\n")
        self.assertEqual(self.locked.podman, [])

    def test_the_first_mac_makes_the_package_on_the_stick(self):
        output = self.launch_output(6)
        self.assertEqual(output.rstrip("\n").split("\n")[-1], READY, output)
        package = os.path.join(self.stick, "Fjelltavlaren-pakke")
        with open(os.path.join(package, "pakke.json"), encoding="utf-8") as f:
            index = json.load(f)
        self.assertEqual(index["format"], 1)
        # The Apple silicon Mac's image stays beside this Mac's; the model is this one's.
        self.assertEqual(index["images"][0], ARM64_ENTRY)
        # Each archive under a name of its own, from its sum.
        image = index["images"][1]
        self.assertEqual((image["arch"], image["file"], image["reference"]),
                         ("amd64", "ollama-amd64-%s.tar" % image["sha256"][:12],
                          "docker.io/ollama/ollama"))
        with open(os.path.join(package, image["file"]), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), image["sha256"])
        model = index["model"]
        self.assertEqual(model["file"], "llama3.2-%s.tar" % model["sha256"][:12])
        self.assertEqual(model["bytes"], os.path.getsize(os.path.join(package, model["file"])))
        listing = subprocess.run(["tar", "tf", os.path.join(package, model["file"])],
                                 capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(listing[0], "models/manifests/registry.ollama.ai/library/llama3.2/latest")
        self.assertTrue(all(e.startswith("models/blobs/sha256-") for e in listing[1:]), listing)
        self.assertEqual(len(listing), 6)  # the manifest, its config and four layers
        # The disk image the first start downloaded and Podman kept, beside them.
        disk = index["machines"][0]["file"]
        with open(os.path.join(package, disk), "rb") as f:
            data = f.read()
        stem = (DISK_FILE % self.arch())[:-len(".raw.zst")]
        self.assertEqual(disk, "%s-%s.raw.zst" % (stem, hashlib.sha256(data).hexdigest()[:12]))
        # With the digest of the manifest Podman named its download after.
        manifest = "sha256:" + hashlib.sha256(machine_os_manifest(data)).hexdigest()
        self.assertEqual(index["machines"], [{"podman": "5.8", "disk": "applehv", "arch": self.arch(),
                                              "file": disk, "bytes": len(data),
                                              "sha256": hashlib.sha256(data).hexdigest(),
                                              "manifest": manifest}])
        self.assertIn("Kopierer maskinens diskbilde …", output)

    def test_every_other_mac_starts_from_the_package_without_downloading(self):
        image_file = self.package_index()["images"][1]["file"]
        with open(os.path.join(self.stick, "Fjelltavlaren-pakke", "pakke.json"), encoding="utf-8") as f:
            disk = json.load(f)["machines"][0]
        self.assertEqual(len(self.from_package), CLASS)  # a whole class from one stick
        for place, result in zip(self.places, self.from_package):
            with self.subTest(mac=result.out):
                self.assertEqual(result.exit, 0, result.log)
                # The machine from the package's disk image, by a private copy: no download.
                self.assertIn(["machine", "init", "--memory", str(mac.MACHINE_MIB), "--image",
                               PRIVATE_DIR + "/" + disk["file"]], result.podman)
                self.assertNotIn("downloads", result.podman_state)
                self.assertEqual([(i["bytes"], i["sha256"]) for i in result.podman_state["machine_images"]],
                                 [(disk["bytes"], disk["sha256"])])
                self.assertIn("Henter maskinens diskbilde fra klassepakken …", result.notices)
                # On the registry's word, or, in IT's folders, on IT's without a question.
                asked = mac.read_jsonl(os.path.join(result.out, "machine-os-requests.jsonl"))
                self.assertEqual(len(asked), 0 if place in (MANAGED, IT_SHARE + "/Fjelltavlaren-pakke") else 2,
                                 asked)
                self.assertNotIn(["pull", "docker.io/ollama/ollama"], result.podman)
                self.assertIn(["load"], result.podman)  # from the launcher's one read
                self.assertNotIn("-i", [a for argv in result.podman if argv[:1] == ["load"] for a in argv])
                self.assertEqual([r for r in result.ollama_requests if r["path"] == "/api/pull"], [])
                self.assertIn("Klassepakke funnet: " + place, result.log_entries)
                self.assertIn(mac.MODEL_READY, result.log_entries)
                self.assertNotIn(mac.PULLING_IMAGE, result.notices)
                self.assertNotIn(mac.PULLING_MODEL, result.notices)
        # The whole class with the package cost the registry one pull: the first Mac's.
        self.assertEqual([p["allowed"] for p in self.with_package.pulls()], [True])

    def test_a_share_that_answers_a_second_read_differently_gets_nothing_in(self):
        result = self.share_changes
        self.assertEqual(result.exit, 0, result.log)
        # The image: the one read, begun before the other archive was renamed over it.
        self.assertIn(["load"], result.podman)
        self.assertEqual(result.podman_state["images"], ["docker.io/ollama/ollama:latest"])
        self.assertNotIn(["pull", "docker.io/ollama/ollama"], result.podman)
        # The model: what the share answered was walked as it streamed; no entry but the
        # model's own reached the container, and the download was used instead.
        # (None at all when the walk refused the archive in its first piece.)
        entries = (mac.read_text(os.path.join(result.out, "cp-entries.txt")) or "").split()
        self.assertTrue(all(e == MANIFEST or e.startswith("models/blobs/sha256-") for e in entries),
                        entries)
        volume = os.path.join(result.out, "podman-volumes", "ollama_storage")
        found = [os.path.relpath(os.path.join(d, f), volume) for d, _, files in os.walk(volume)
                 for f in files]
        self.assertFalse([f for f in found if "id_ed25519" in f or "/other/" in f], found)
        self.assertTrue(any(e.startswith("Klassepakken kunne ikke brukes: ") for e in result.log_entries),
                        result.log)
        self.assertIn(mac.PULLING_MODEL, result.notices)
        self.assertIn(mac.MODEL_READY, result.log_entries)

    def test_without_the_package_the_class_fails_from_the_eleventh_mac(self):
        pulls = self.without.pulls()
        self.assertEqual([p["allowed"] for p in pulls], [True] * 10 + [False] * (CLASS - 10))
        self.assertEqual(len({p["address"] for p in pulls}), 1)  # one school, one address
        # And each of them downloaded the machine's disk image too.
        self.assertEqual([r.podman_state["downloads"]["machine_image"] for r in self.downloading],
                         [1] * CLASS)
        exits = sorted(r.exit for r in self.downloading)
        self.assertEqual(exits, [0] * 10 + [1] * (CLASS - 10))
        for result in self.downloading:
            if result.exit == 1:
                self.assertIn(RATE_LIMITED, result.log, result.out)


if __name__ == "__main__":
    mac.main()
