#!/usr/bin/env python3
"""Starts where a model server already answers on port 11434."""

import mac

OLD_PAGE = "<p>Gammel utgave.</p>\n"
NEW_PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Ny utgave.</p>\n"


class LaterStart(mac.Scenario):
    """The usual start after the first: server up, model present, page refreshed."""
    name = "later_start"
    scenario = {
        "podman": {"state": mac.RUNNING_MACHINE},
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "publisher": {"body": NEW_PAGE},
        "seed": {"page": OLD_PAGE},
    }

    def test_refreshes_and_opens_the_page_quietly(self):
        self.assertEqual(self.result.exit, 0)
        self.assertEqual(self.result.page, NEW_PAGE)
        self.assertFalse(self.result.summary["page_tmp_exists"])
        self.assertEqual(self.result.opens, [["-a", "/Applications/Firefox.app", mac.HTML_PATH]])
        self.assertEqual(self.result.dialogs, [])
        self.assertEqual(self.result.notices, [])

    def test_leaves_podman_alone(self):
        self.assertEqual(self.result.podman, [])

    def test_asks_the_server_and_does_not_pull(self):
        requests = [(r["method"], r["path"]) for r in self.result.ollama_requests]
        self.assertEqual(requests[0], ("GET", "/"))
        self.assertNotIn(("POST", "/api/pull"), requests)
        origins = [r["headers"].get("Origin") for r in self.result.ollama_requests
                   if r["path"] == "/api/tags"]
        self.assertIn("null", origins)  # the page's origin, probed
        self.assertIn(None, origins)    # the model list, asked plainly

    def test_loads_the_model_once(self):
        self.assertLoadRequests(1)

    def test_log(self):
        entries = self.result.log_entries
        self.assertEqual(entries, [mac.ALREADY_ANSWERS, mac.ANSWERS_VERSION, "Lagret " + mac.HTML_PATH,
                                   mac.MODEL_LOADED])


class TwoLaterStarts(mac.Scenario):
    """Every start that reaches the model asks for it to be loaded, also when the
    server still holds it from the start before."""
    name = "two_later_starts"
    scenario = dict(LaterStart.scenario, launches=2)

    def test_one_load_request_per_start(self):
        self.assertEqual([l["exit"] for l in self.result.summary["launches"]], [0, 0])
        self.assertLoadRequests(2)
        runs = self.result.log_runs()
        self.assertEqual([entries.count(mac.MODEL_LOADED) for _, entries in runs], [1, 1])


class RefusedOrigin(mac.Scenario):
    """A server of the teacher's own (the Ollama app) that refuses the page's origin."""
    name = "refused_origin"
    scenario = {
        "ollama_running": True,
        "ollama": {"refuse_origin": True, "models": [], "pull": {"fixture": "success"}},
        "podman": {"state": {}},
        "firefox": ["user"],
    }

    def test_warns_once_then_goes_on(self):
        dialogs = self.result.dialogs
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0].message, mac.ORIGIN_WARNING)
        self.assertEqual(dialogs[0].default, "Fortsett likevel")
        self.assertEqual(dialogs[0].buttons, ["Fortsett likevel"])
        self.assertEqual(self.result.exit, 0)

    def test_model_and_page_stages_as_usual(self):
        self.assertEqual(self.result.podman, [])
        self.assertLoadRequests(1)
        self.assertIn(("POST", "/api/pull"),
                      [(r["method"], r["path"]) for r in self.result.ollama_requests])
        self.assertEqual(self.result.notices[0], mac.PULLING_MODEL)
        self.assertIsNotNone(self.result.page)
        # Firefox only in the teacher's own Applications folder: that one is used.
        self.assertEqual(self.result.opens,
                         [["-a", mac.HOME + "/Applications/Firefox.app", mac.HTML_PATH]])


if __name__ == "__main__":
    mac.main()
