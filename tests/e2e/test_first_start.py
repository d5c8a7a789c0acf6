#!/usr/bin/env python3
"""The road of a first start: Podman installed, no machine, the teacher agrees."""
import re

import mac

PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Første utgave av siden.</p>\n"
IMAGE = re.compile(r"^docker\.io/ollama/ollama(:latest)?$")


class FirstStart(mac.Scenario):
    name = "first_start"
    scenario = {
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "publisher": {"body": PAGE},
        "dialog_answers": ["Fortsett"],
    }

    def test_ends_with_status_zero(self):
        self.assertEqual(self.result.exit, 0)

    def test_podman_commands_in_order(self):
        podman = self.result.podman
        image = podman[8][2] if len(podman) > 8 and len(podman[8]) > 2 else ""
        self.assertRegex(image, IMAGE)
        self.assertEqual(podman, [
            mac.VERSION,
            mac.MACHINE_LIST,
            ["machine", "init", "--memory", str(mac.MACHINE_MIB)],
            mac.MACHINE_LIST,
            ["machine", "start"],
            ["volume", "exists", "ollama_storage"],
            ["volume", "create", "ollama_storage"],
            ["container", "exists", "ollama"],
            ["image", "exists", image],
            ["pull", image],
            ["run", "-d", "-e", "OLLAMA_ORIGINS=*", "-v", "ollama_storage:/root/.ollama",
             "-p", "127.0.0.1:11434:11434", "--name", "ollama", image],
        ])

    def test_asks_once_with_the_first_start_dialog(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].script, mac.DIALOG_SCRIPT)
        self.assertEqual(dialogs[0].message, mac.FIRST_START)
        self.assertEqual(dialogs[0].default, "Fortsett")
        self.assertEqual(dialogs[0].buttons, mac.FIRST_START_BUTTONS)

    def test_notices_in_order_with_progress_at_each_quarter(self):
        # The success fixture's lines cross each quarter at exactly 25, 50 and 75 %.
        self.assertEqual(self.result.notices, [
            mac.CREATING_MACHINE, mac.STARTING, mac.PULLING_IMAGE, mac.PULLING_MODEL,
            "Språkmodellen er 25 % nedlastet …", "Språkmodellen er 50 % nedlastet …",
            "Språkmodellen er 75 % nedlastet …"])
        scripts = {a[1] for a in self.result.argvs("osascript") if "display notification" in a[1]}
        self.assertEqual(scripts, {mac.NOTIFY_SCRIPT})

    def test_the_mac_tools_run_from_usr_bin_never_a_decoy_earlier_in_path(self):
        # The sandbox puts programs named osascript and open in /opt/local/bin,
        # /opt/homebrew/bin and /usr/local/bin, which PATH searches before /usr/bin.
        self.assertEqual(self.result.argvs("decoy"), [])
        self.assertTrue(self.result.dialogs and self.result.notices and self.result.opens)

    def test_pulls_the_model_once_as_a_stream(self):
        pulls = [r for r in self.result.ollama_requests if r["path"] == "/api/pull"]
        self.assertEqual(len(pulls), 1)
        self.assertEqual(pulls[0]["method"], "POST")
        self.assertEqual(pulls[0]["body"], '{"model":"llama3.2","stream":true}')
        types = [v for k, v in pulls[0]["headers"].items() if k.lower() == "content-type"]
        self.assertEqual(types, ["application/json"])

    def test_loads_the_model_once_after_the_pull_and_the_page(self):
        self.assertLoadRequests(1)
        requests = [(r["method"], r["path"]) for r in self.result.ollama_requests]
        self.assertLess(requests.index(("POST", "/api/pull")), requests.index(("POST", "/api/generate")))
        entries = self.result.log_entries
        self.assertEqual(entries.count(mac.MODEL_LOADED), 1, entries)
        self.assertLess(entries.index(mac.MODEL_READY), entries.index(mac.MODEL_LOADED))
        self.assertLess(entries.index("Lagret " + mac.HTML_PATH), entries.index(mac.MODEL_LOADED))

    def test_page_stored_and_opened_in_firefox(self):
        self.assertEqual(self.result.page, PAGE)
        self.assertFalse(self.result.summary["page_tmp_exists"])
        self.assertEqual(self.result.opens, [["-a", "/Applications/Firefox.app", mac.HTML_PATH]])
        paths = [r["path"] for r in self.result.publisher_requests]
        self.assertEqual(paths, ["/software/fjelltavlaren/fjelltavlaren.html"])

    def test_container_runs_afterwards(self):
        state = self.result.podman_state
        self.assertTrue(state["machines"][0]["Running"])
        self.assertEqual(state["machines"][0]["Memory"], str(mac.MACHINE_MIB << 20))
        self.assertEqual(state["volumes"], ["ollama_storage"])
        self.assertTrue(state["containers"]["ollama"]["running"])

    def test_log_has_header_commands_and_notices(self):
        self.assertTrue(self.result.log.startswith("\n===== Fjelltavlaren 1.2 – "), self.result.log)
        runs = self.result.log_runs()
        self.assertEqual(len(runs), 1)
        entries = runs[0][1]
        commands = [e.split("\n")[0] for e in entries if e.startswith("$ ")]
        image = self.result.podman[-1][-1]
        self.assertEqual(commands, [
            "$ podman machine init --memory %d" % mac.MACHINE_MIB, "$ podman machine start",
            "$ podman volume exists ollama_storage", "$ podman volume create ollama_storage",
            "$ podman container exists ollama", "$ podman image exists " + image,
            "$ podman pull " + image,
            "$ podman run -d -e OLLAMA_ORIGINS=* -v ollama_storage:/root/.ollama"
            " -p 127.0.0.1:11434:11434 --name ollama " + image,
        ])
        for notice in self.result.notices:
            self.assertIn(notice, entries)
        self.assertIn("Ollama kjører på http://localhost:11434", entries)
        self.assertIn(mac.MODEL_READY, entries)
        self.assertIn("Lagret " + mac.HTML_PATH, entries)
        self.assertFalse([e for e in entries if e.startswith("FEIL: ")])
        # The volume create command prints the name; it is logged as the command's output.
        i = entries.index("$ podman volume create ollama_storage")
        self.assertEqual(entries[i + 1], "ollama_storage")


if __name__ == "__main__":
    mac.main()
