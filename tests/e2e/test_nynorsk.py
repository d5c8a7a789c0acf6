#!/usr/bin/env python3
"""A school that writes Nynorsk: with nn-NO first among the Mac's languages (or IT's
Language setting), every text the launcher says is Nynorsk, on a first start, a later
start, each failure dialog and a repair."""
import re

import mac
from test_repair_podman import earlier_start

NYNORSK_FIRST = {"FJT_TEST_PREFERRED_LANGUAGES": "nn-NO,nb-NO,en-NO"}
# Words that exist only in Bokmål: a text that holds one was not said in Nynorsk.
BOKMAL_ONLY = {"ikke", "hva", "hvordan", "hvis", "noen", "mye", "bare", "fra", "ble", "jeg",
               "hvorfor", "vennligst"}
WORD = re.compile(r"[a-zæøåéèêóòôü]+")

FIRST_START = (
    "Første oppstart av Fjelltavlaren.\n\nFjelltavlaren opprettar no ein virtuell Podman-maskin,"
    " startar Ollama og lastar ned språkmodellen Llama 3.2. Til saman blir om lag 4 GB lasta ned,"
    " og det kan ta 10–40 minutt.\n\nLlama 3.2 er lisensiert under Llama 3.2 Community License"
    " frå Meta. Når du held fram, godtek du lisensvilkåra. Følg rutinane skulen har for"
    " personvern og KI, og lat ikkje elevane skrive inn personopplysningar.")
FIRST_START_NOTICES = [
    "Opprettar Podman-maskinen. Dette tek nokre minutt …", "Startar språkmodellen …",
    "Lastar ned Ollama …", "Lastar ned språkmodellen llama3.2 (om lag 2 GB) …",
    "Språkmodellen er 25 % lasta ned …", "Språkmodellen er 50 % lasta ned …",
    "Språkmodellen er 75 % lasta ned …"]
MANUAL_POINTER = "\n\nSjå også kapittel 9 Feilsøking i brukarrettleiinga."
VM_ADVICE = ("Den virtuelle Podman-maskinen starta ikkje. Prøv «podman machine stop» og"
             " «podman machine start» i Terminal, eller start Mac-en på nytt.")
MACHINE_OFFER = ("\n\nTrykk «Reparer», så stoppar og startar Fjelltavlaren Podman-maskinen for"
                 " deg. Andre containerar i maskinen stoppar då også.")
VFKIT_OUTPUT = ('Starting machine "podman-machine-default"\n'
                "Error: vfkit exited unexpectedly with exit code 1")
MACHINE_FAILURE = ("klarte ikkje å starte Podman-maskinen: «podman machine start» avslutta med"
                   " feilkode 125\n\n" + VFKIT_OUTPUT)
FROM_MAC = "Språk: nynorsk (språkvalet på Mac-en)"
FROM_IT = "Språk: nynorsk (innstillinga Language frå IT)"
LATER_PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Ny utgåve.</p>\n"


def words(text):
    return set(WORD.findall(text.lower()))


def with_nynorsk(scenario, env=NYNORSK_FIRST):
    return dict(scenario, env=dict(scenario.get("env", {}), **env))


class Nynorsk(mac.Scenario):
    def assertNynorskOnly(self):
        """No dialog, button, notice or line of the launcher's own in the log holds a word
        that exists only in Bokmål. A command's own lines ("$ podman …" and Podman's
        output) are Podman's words, not the launcher's."""
        said = []
        for d in self.result.dialogs:
            said += [d.message, d.default] + d.buttons
        said += self.result.notices
        entries = self.result.log_entries
        for i, entry in enumerate(entries):
            if entry.startswith("$ ") or (i > 0 and entries[i - 1].startswith("$ ")):
                continue
            said.append(entry)
        self.assertTrue(said)
        for text in said:
            self.assertFalse(words(text) & BOKMAL_ONLY, text)

    def assertLanguageLineFirst(self, line=FROM_MAC):
        runs = self.result.log_runs()
        self.assertTrue(runs)
        for header, entries in runs:
            self.assertRegex(header, mac.HEADER)
            self.assertEqual(entries[0], line, entries)


class FirstStart(Nynorsk):
    name = "nynorsk_first_start"
    scenario = with_nynorsk({
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "publisher": {"body": LATER_PAGE},
        "dialog_answers": ["Hald fram"],
    })

    def test_the_first_start_dialog_in_nynorsk(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message, FIRST_START)
        self.assertEqual(dialogs[0].buttons, ["Avbryt", "Les lisensen", "Hald fram"])
        self.assertEqual(dialogs[0].default, "Hald fram")
        self.assertEqual(self.result.exit, 0)

    def test_notices_in_nynorsk(self):
        self.assertEqual(self.result.notices, FIRST_START_NOTICES)

    def test_the_log_says_the_language_first_and_nothing_in_bokmal(self):
        self.assertLanguageLineFirst()
        self.assertIn("Ollama køyrer på http://localhost:11434", self.result.log_entries)
        self.assertEqual(self.result.log_entries[-1], "Språkmodellen er lasta inn.")
        self.assertNynorskOnly()


class LaterStart(Nynorsk):
    name = "nynorsk_later_start"
    scenario = with_nynorsk({
        "podman": {"state": mac.RUNNING_MACHINE},
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "publisher": {"body": LATER_PAGE},
        "seed": {"page": "<p>Gamal utgåve.</p>\n"},
        "launches": 2,
    })

    def test_quiet_in_nynorsk(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.notices, [])
        self.assertEqual(self.result.page, LATER_PAGE)
        self.assertLanguageLineFirst()
        self.assertIn("Ollama svarar allereie på http://127.0.0.1:11434", self.result.log_entries)
        self.assertNynorskOnly()


class PodmanMissing(Nynorsk):
    name = "nynorsk_podman_missing"
    scenario = with_nynorsk({"podman": None})

    def test_the_dialog_in_nynorsk(self):
        [dialog] = self.result.dialogs
        self.assertTrue(dialog.message.startswith("Podman er ikkje installert på denne Mac-en."),
                        dialog)
        self.assertEqual(dialog.buttons, ["Avslutt", "Opne podman.io"])
        self.assertNynorskOnly()


class LowDisk(Nynorsk):
    name = "nynorsk_low_disk"
    scenario = with_nynorsk({"podman": {"state": {}}, "home_volume": "10G",
                             "dialog_answers": ["Avslutt"]})

    def test_the_dialog_in_nynorsk(self):
        [dialog] = self.result.dialogs
        self.assertTrue(dialog.message.startswith("Det er berre 10 GB ledig diskplass"), dialog)
        self.assertEqual(dialog.buttons, ["Avslutt", "Hald fram likevel"])
        self.assertEqual(dialog.default, "Avslutt")
        self.assertEqual(self.result.exit, 0)
        self.assertNynorskOnly()


class RefusedOrigin(Nynorsk):
    name = "nynorsk_refused_origin"
    scenario = with_nynorsk({
        "ollama_running": True,
        "ollama": {"refuse_origin": True, "models": [], "pull": {"fixture": "success"}},
        "podman": {"state": {}},
        "firefox": ["user"],
    })

    def test_the_warning_in_nynorsk(self):
        [dialog] = self.result.dialogs
        self.assertTrue(dialog.message.startswith("Det køyrer allereie ein Ollama på denne Mac-en"),
                        dialog)
        self.assertEqual(dialog.buttons, ["Hald fram likevel"])
        self.assertNynorskOnly()


class OfflineFirstStart(Nynorsk):
    name = "nynorsk_offline_first_start"
    scenario = with_nynorsk({
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "podman": {"state": mac.RUNNING_MACHINE},
        "publisher": None,
    })

    def test_the_failure_report_in_nynorsk(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message,
                         "klarte ikkje å laste ned fjelltavlaren.html. Fjelltavlaren treng internett"
                         " første gong han startar" + MANUAL_POINTER)
        self.assertEqual(dialog.buttons, ["Vis logg", "OK"])
        self.assertEqual(self.result.exit, 1)
        self.assertTrue(self.result.log_entries[-1].startswith("FEIL: klarte ikkje å laste ned"))
        self.assertNynorskOnly()


class ModelTooBig(Nynorsk):
    """The model does not fit in a machine the teacher made small: the memory dialog and
    its repair's offer."""
    name = "nynorsk_model_too_big"
    scenario = with_nynorsk(dict(earlier_start(True, 2048), dialog_answers=["OK"]))

    def test_the_dialog_in_nynorsk(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertTrue(dialogs[0].message.startswith(
            "Språkmodellen llama3.2 får ikkje plass i minnet"), dialogs[0])
        self.assertTrue(dialogs[0].message.endswith(
            "\n\nTrykk «Reparer», så gjer Fjelltavlaren dette for deg. Andre containerar i"
            " maskinen stoppar då også."), dialogs[0])
        self.assertNynorskOnly()


class MachineRepaired(Nynorsk):
    """The machine's helper dies once: the failure dialog with its advice and offer, the
    repair's notice, and the launch once more, all in Nynorsk."""
    name = "nynorsk_repair_machine"
    scenario = with_nynorsk(dict(earlier_start(False, mac.MACHINE_MIB,
                                               {"machine start": {"as": "vfkit", "times": 1}}),
                                 dialog_answers=["Reparer"]))

    def test_dialog_repair_and_second_launch_in_nynorsk(self):
        [dialog] = self.result.dialogs
        self.assertEqual(dialog.message, MACHINE_FAILURE + "\n\n" + VM_ADVICE + MACHINE_OFFER
                         + MANUAL_POINTER)
        self.assertEqual(dialog.buttons, ["Vis logg", "Reparer", "OK"])
        self.assertEqual(dialog.default, "OK")
        self.assertEqual(self.result.notices,
                         ["Startar språkmodellen …", "Startar Podman-maskinen på nytt …"])
        self.assertEqual(self.result.exit, 0)
        self.assertNynorskOnly()


class LanguageFromIT(Nynorsk):
    """IT's Language wins over the Mac's languages, and the log says so."""
    name = "nynorsk_from_it"
    scenario = dict(FirstStart.scenario,
                    env={"FJT_TEST_PREFERRED_LANGUAGES": "nb-NO"},
                    managed_preferences={"Language": "nn"})

    def test_nynorsk_though_the_mac_says_bokmal(self):
        self.assertEqual(self.result.dialogs[0].message, FIRST_START)
        self.assertLanguageLineFirst(FROM_IT)
        self.assertEqual(self.result.log_entries[1],
                         "Innstillingar frå IT: Language (frå ein konfigurasjonsprofil)")
        self.assertNynorskOnly()


if __name__ == "__main__":
    mac.main()
