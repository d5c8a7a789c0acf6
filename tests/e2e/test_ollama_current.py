#!/usr/bin/env python3
"""Ollama kept current. Every start reads the server's version; an Ollama older than
the newest release that fixes a known hole (0.17.1) is renewed by one press where it
runs in the launcher's own container, and any other gets a notice, each at most once a
week. IT renews it from a script with --oppdater; a classroom package never spreads an
old one: the maker refuses it, and a first start does not load one from a package."""
import json
import os
import shutil
import tempfile
import unittest

import mac

IMAGE = "docker.io/ollama/ollama:latest"
OLD_ID = "0a" * 32
STICK = "/Volumes/MINNEPINNE"
FIREFOX = ["-a", "/Applications/Firefox.app", mac.HTML_PATH]
OFFER = ("Ollama på denne Mac-en er versjon 0.5.7. Versjoner eldre enn 0.17.1 har kjente"
         " sikkerhetshull som en nettside kan utnytte.\n\nFjelltavlaren kan oppdatere Ollama nå."
         " Om lag 1,5 GB lastes ned, og språkmodellen blir liggende.")
OFFER_BUTTONS = ["Ikke nå", "Oppdater"]
UPDATED = "Ollama er oppdatert til 0.17.1."
APP_NOTICE = ("Ollama 0.5.7 på denne Mac-en har kjente sikkerhetshull; oppdater Ollama-appen"
              " (rettet i 0.17.1).")
MAKER_REFUSES = ("Ollama 0.5.7 har kjente sikkerhetshull (rettet i 0.17.1). Oppdater Ollama først:"
                 " fjelltavlaren-installer --oppdater")
PACKAGE_REFUSED = "Klassepakken ble ikke brukt: Ollama 0.5.7 i pakken har kjente sikkerhetshull"
INSPECT_IMAGE = ["container", "inspect", "--format", "{{.Image}}", "ollama"]
PULL = ["pull", "docker.io/ollama/ollama"]
REMOVE = ["rm", "-f", "ollama"]
RUN = ["run", "-d", "-e", "OLLAMA_ORIGINS=*", "-v", "ollama_storage:/root/.ollama", "-p",
       "127.0.0.1:11434:11434", "--name", "ollama", "docker.io/ollama/ollama"]
OFFLINE = ("klarte ikke å oppdatere Ollama: klarte ikke å laste ned Ollama: «podman pull"
           " docker.io/ollama/ollama» avsluttet med feilkode 125")
INTERNET_ADVICE = ("Fikk ikke kontakt med internett. Kontroller nettverket (og eventuell proxy eller"
                   " brannmur på skolenettet) og prøv igjen.")


def old_container(**podman):
    """A Mac after an earlier first start with Ollama 0.5.7: the machine running, the
    volume with llama3.2, the image, the container stopped (the Mac was restarted); the
    registry now has 0.17.1."""
    state = dict(mac.RUNNING_MACHINE, volumes=["ollama_storage"], images=[IMAGE],
                 image_ids={IMAGE: OLD_ID}, image_versions={IMAGE: "0.5.7"},
                 registry_versions={IMAGE: "0.17.1"},
                 containers={"ollama": {"id": "c" * 64, "running": False, "image": IMAGE,
                                        "env": {"OLLAMA_ORIGINS": "*"}}})
    return {"podman": dict(podman, state=state), "models_state": ["llama3.2:latest"]}


def launch_output(result, number):
    with open(os.path.join(result.out, "launch-%d.out" % number), encoding="utf-8") as f:
        return f.read()


class Current(mac.Scenario):
    def exits(self):
        return [l["exit"] for l in self.result.summary["launches"]]

    def offers(self):
        return [d for d in self.result.dialogs if d.message == OFFER]


class OfferedOnceAWeek(Current):
    """The offer comes once the page is open and the model loaded, "Ikke nå" changes
    nothing, and the next start within the week does not ask again. The maker then
    refuses to pack the old server."""
    name = "ollama_offered_once"
    scenario = dict(old_container(), launch_args=[[], [], ["--lag-klassepakke", STICK]],
                    dialog_answers=["Ikke nå"], mounts=[{"tmpfs": "64m", "at": STICK}])

    def test_the_dialog_once_in_its_words_after_the_page(self):
        [offer] = self.result.dialogs
        self.assertEqual(offer.message, OFFER)
        self.assertEqual(offer.buttons, OFFER_BUTTONS)
        self.assertEqual(offer.default, "Oppdater")
        calls = self.result.calls
        first_page = next(i for i, c in enumerate(calls) if c["argv"] == FIREFOX)
        dialog = next(i for i, c in enumerate(calls) if c["tool"] == "osascript" and OFFER in c["argv"])
        self.assertLess(first_page, dialog)
        self.assertEqual(self.exits(), [0, 0, 1])

    def test_every_start_logs_the_version_and_not_now_changes_nothing(self):
        runs = self.result.log_runs()
        for _, entries in runs:
            self.assertIn("Ollama 0.5.7 svarer.", entries)
        self.assertEqual(runs[0][1][-1], mac.MODEL_LOADED)  # the load had ended before
        for command in (PULL, REMOVE):
            self.assertNotIn(command, self.result.podman)
        self.assertEqual(self.result.podman_state["dangling"] if "dangling" in self.result.podman_state
                         else [], [])
        self.assertEqual(self.result.podman_state["image_ids"], {IMAGE: OLD_ID})

    def test_the_maker_refuses_the_old_server_and_writes_nothing(self):
        self.assertEqual(launch_output(self.result, 3).rstrip("\n").split("\n")[-1], MAKER_REFUSES)
        self.assertEqual(self.result.summary["mounted_files"][STICK], [])
        self.assertNotIn("save", [a[0] for a in self.result.podman])


class UpdatePressed(Current):
    """«Oppdater»: the pull first, then the container made anew on the same volume, the
    new server's version, and last the old image removed by its ID. The next start finds
    0.17.1 with the model, and asks nothing."""
    name = "ollama_updated"
    scenario = dict(old_container(), launches=2)

    def test_pull_renew_then_remove_the_old_image_by_id(self):
        calls = self.result.podman
        after = calls[calls.index(INSPECT_IMAGE):]
        self.assertEqual(after[:4], [INSPECT_IMAGE, PULL, REMOVE, RUN])
        self.assertEqual(after[4], INSPECT_IMAGE)
        self.assertEqual(after[5], ["rmi", OLD_ID])
        self.assertNotIn(["rmi", IMAGE], calls)

    def test_the_same_volume_the_new_image_and_the_old_one_gone(self):
        state = self.result.podman_state
        self.assertEqual(state["volumes"], ["ollama_storage"])
        self.assertEqual(state["images"], [IMAGE])
        self.assertEqual(state.get("dangling"), [])
        new_id = state["image_ids"][IMAGE]
        self.assertNotEqual(new_id, OLD_ID)
        self.assertEqual(state["containers"]["ollama"]["image_id"], new_id)
        self.assertTrue(state["containers"]["ollama"]["running"])

    def test_notices_and_the_new_version(self):
        self.assertEqual(self.exits(), [0, 0])
        self.assertEqual(len(self.offers()), 1)
        self.assertEqual(self.result.notices[-2:], [mac.PULLING_IMAGE, UPDATED])
        runs = self.result.log_runs()
        self.assertIn("Ollama 0.17.1 svarer.", runs[0][1])
        self.assertEqual(runs[0][1][-1], UPDATED)
        self.assertIn("Ollama 0.17.1 svarer.", runs[1][1])

    def test_the_model_stays_listed(self):
        # The second start found it in the renewed server: no download.
        self.assertNotIn("/api/pull", [r["path"] for r in self.result.ollama_requests])
        self.assertIn(mac.MODEL_LOADED, self.result.log_runs()[1][1])


class PullFails(Current):
    """A pull that fails changes nothing: the old container keeps running, and the
    failure is reported with advice like any other."""
    name = "ollama_update_pull_fails"
    scenario = old_container(fail={"pull": "offline"})

    def test_reported_with_advice(self):
        self.assertEqual(self.exits(), [1])
        offer, failure = self.result.dialogs
        self.assertEqual(offer.message, OFFER)
        self.assertTrue(failure.message.startswith(OFFLINE), failure.message)
        self.assertIn(INTERNET_ADVICE, failure.message)
        self.assertTrue(failure.message.endswith(mac.MANUAL_POINTER))
        self.assertEqual(failure.buttons, mac.FAILURE_BUTTONS)
        self.assertTrue(any(e.startswith("FEIL: " + OFFLINE) for e in self.result.log_entries))

    def test_the_old_container_keeps_running(self):
        self.assertNotIn(REMOVE, self.result.podman)
        self.assertFalse([a for a in self.result.podman if a[0] == "rmi"])
        container = self.result.podman_state["containers"]["ollama"]
        self.assertTrue(container["running"])
        self.assertEqual(container.get("image_id", OLD_ID), OLD_ID)
        self.assertNotIn(UPDATED, self.result.notices)


class AnotherServer(Current):
    """A server that is not the launcher's (the Ollama app) gets a notice once a week;
    nothing is renewed."""
    name = "ollama_other_old"
    scenario = {"podman": None, "ollama_running": True,
                "ollama": {"models": ["llama3.2:latest"], "version": "0.5.7"}, "launches": 2}

    def test_one_notice_and_no_dialog(self):
        self.assertEqual(self.exits(), [0, 0])
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.notices, [APP_NOTICE])
        self.assertEqual(self.result.log_runs()[0][1][-1], APP_NOTICE)


class UpdateCommand(Current):
    """IT's --oppdater: what the button does, without asking, in lines on standard
    output; once current it only says so. --help names it."""
    name = "ollama_update_command"
    scenario = dict(old_container(), dialog_answers=["Ikke nå"],
                    launch_args=[[], ["--oppdater"], ["--oppdater"], ["--help"]])

    def test_renews_without_a_dialog(self):
        self.assertEqual(self.exits(), [0, 0, 0, 0])
        self.assertEqual(len(self.result.dialogs), 1)  # the first start's offer, "Ikke nå"
        self.assertNotIn(mac.PULLING_IMAGE, self.result.notices)
        out = launch_output(self.result, 2).rstrip("\n").split("\n")
        self.assertEqual(out[0], mac.PULLING_IMAGE)
        self.assertEqual(out[-1], UPDATED)
        calls = self.result.podman
        self.assertEqual(calls[calls.index(PULL) + 1:calls.index(PULL) + 3], [REMOVE, RUN])
        self.assertIn(["rmi", OLD_ID], calls)

    def test_a_current_server_is_only_said_to_be_so(self):
        self.assertEqual(launch_output(self.result, 3),
                         "Ollama 0.17.1 har ingen kjente sikkerhetshull; det er ingenting å oppdatere.\n")
        self.assertEqual(self.result.podman.count(PULL), 1)

    def test_help_names_the_command(self):
        help_text = launch_output(self.result, 4)
        self.assertIn("--oppdater", help_text)
        self.assertIn("--lag-klassepakke MAPPE", help_text)


class PackageImage(unittest.TestCase):
    """The maker records the version on the image's entry; a first start refuses an image
    older than the newest fix from a package, and downloads it instead."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fjt-current-")
        cls.stick = os.path.join(cls.work, "stick")
        os.makedirs(cls.stick)
        os.chmod(cls.stick, 0o777)
        maker = {"podman": {"state": {}}, "ollama": {"pull": {"fixture": "success"}},
                 "dialog_answers": ["Fortsett"], "launch_args": [[], ["--lag-klassepakke", STICK]],
                 "mounts": [{"host": cls.stick, "at": STICK}]}
        cls.maker = mac.run("ollama_current_maker", maker)
        index_path = os.path.join(cls.stick, "Fjelltavlaren-pakke", "pakke.json")
        with open(index_path, encoding="utf-8") as f:
            cls.made = json.load(f)
        # The same package as if an older maker had packed 0.5.7 (pakke.json holds no sum
        # of its own: anyone who may write the package may write this).
        old = json.loads(json.dumps(cls.made))
        for image in old["images"]:
            image["ollama"] = "0.5.7"
        with open(index_path, "w", encoding="utf-8") as f:
            json.dump(old, f)
        cls.second = mac.run("ollama_current_from_package", {
            "podman": {"state": {}}, "ollama": {"pull": {"fixture": "success"}},
            "dialog_answers": ["Fortsett"],
            "mounts": [{"host": cls.stick, "at": STICK, "read_only": True}]})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_maker_records_the_version(self):
        self.assertEqual([l["exit"] for l in self.maker.summary["launches"]], [0, 0])
        [image] = self.made["images"]
        self.assertEqual(image["ollama"], "0.30.0")  # the stand-in's release, current

    def test_a_first_start_downloads_instead_of_loading_an_old_image(self):
        self.assertEqual(self.second.exit, 0)
        self.assertIn(PACKAGE_REFUSED, self.second.log_entries)
        self.assertIn(PULL, self.second.podman)
        self.assertNotIn("load", [a[0] for a in self.second.podman])
        self.assertIn(mac.PULLING_IMAGE, self.second.notices)


if __name__ == "__main__":
    mac.main()
