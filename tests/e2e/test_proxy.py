#!/usr/bin/env python3
"""The school's proxy from the Mac's own settings: a teacher starts the launcher from
the Dock, so no proxy variable is set, and System Settings › Network names the
school's proxy (here the proxy stand-in on 127.0.0.1:3128, recording each CONNECT)."""
import base64
import urllib.parse

import mac

PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Gjennom skolens proxy.</p>\n"
PROXY = "http://127.0.0.1:3128"
SETTINGS_LINE = "Bruker proxyen fra nettverksinnstillingene til Mac-en: " + PROXY
WITHOUT_PROXY = ("Podman-maskinen ble startet uten skolens proxy; start den på nytt hvis"
                 " nedlastingen ikke kommer i gang.")
UNREADABLE = "Proxy-oppsettet til Mac-en kunne ikke leses: "
# The commands that download, which alone get the proxy variables.
DOWNLOADING = (("machine", "init"), ("machine", "start"), ("pull",))


def school_settings(exceptions):
    """The dictionary scutil --proxy shows on a school Mac, the password included."""
    return {"HTTPEnable": 1, "HTTPProxy": "127.0.0.1", "HTTPPort": 3128,
            "HTTPSEnable": 1, "HTTPSProxy": "http://laerer:hemmelig@127.0.0.1", "HTTPSPort": 3128,
            "ExceptionsList": exceptions, "ExcludeSimpleHostnames": 1, "FTPPassive": 1}


def publisher_authority():
    url = urllib.parse.urlsplit(mac.config["page_url"])
    return "%s:%d" % (url.hostname, url.port or 443)


class ThroughTheMacsProxy(mac.Scenario):
    """A first start with the settings' proxy and no variables."""
    name = "proxy_from_settings"
    scenario = {
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "publisher": {"body": PAGE},
        "dialog_answers": ["Fortsett"],
        "system_proxy": school_settings(["*.local", "169.254/16"]),
        "proxy": {"auth": "laerer:hemmelig"},
    }

    def test_the_page_comes_through_the_proxy_with_its_credentials(self):
        self.assertEqual(self.result.exit, 0, self.result.log)
        self.assertEqual(self.result.page, PAGE)
        connects = [(r["method"], r["path"]) for r in self.result.proxy_requests]
        self.assertEqual(connects, [("CONNECT", publisher_authority())])
        auth = self.result.proxy_requests[0]["headers"].get("Proxy-Authorization")
        self.assertEqual(auth, "Basic " + base64.b64encode(b"laerer:hemmelig").decode())
        self.assertEqual(len(self.result.publisher_requests), 1)

    def test_only_the_downloading_commands_get_the_proxy_variables(self):
        proxy = "http://laerer:hemmelig@127.0.0.1:3128"
        no_proxy = "local,169.254.0.0/16,localhost,127.0.0.1"
        expected = {"HTTP_PROXY": PROXY, "http_proxy": PROXY, "HTTPS_PROXY": proxy,
                    "https_proxy": proxy, "NO_PROXY": no_proxy, "no_proxy": no_proxy}
        podman = [c for c in self.result.calls if c["tool"] == "podman"]
        seen = set()
        for call in podman:
            words = tuple(call["argv"][:2]) if call["argv"][0] == "machine" else (call["argv"][0],)
            if words in DOWNLOADING:
                seen.add(words)
                self.assertEqual(call["proxy_env"], expected, call["argv"])
            else:
                self.assertEqual(call["proxy_env"], {}, call["argv"])
        self.assertEqual(seen, set(DOWNLOADING))

    def test_logs_the_source_once_and_never_the_password(self):
        entries = self.result.log_entries
        self.assertEqual(entries.count(SETTINGS_LINE), 1, entries)
        self.assertNotIn("hemmelig", self.result.log)
        # This run started the machine itself, with the variables.
        self.assertNotIn(WITHOUT_PROXY, entries)


class TheVariablesWin(mac.Scenario):
    """HTTPS_PROXY set with launchctl setenv: the settings are not even read (they
    would be logged as unreadable)."""
    name = "proxy_from_variables"
    scenario = {
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "publisher": {"body": PAGE},
        "system_proxy": "not a dictionary",
        "proxy": {},
        "env": {"HTTPS_PROXY": PROXY},
    }

    def test_the_page_comes_through_the_variables_proxy(self):
        self.assertEqual(self.result.exit, 0, self.result.log)
        self.assertEqual(self.result.page, PAGE)
        connects = [(r["method"], r["path"]) for r in self.result.proxy_requests]
        self.assertEqual(connects, [("CONNECT", publisher_authority())])

    def test_the_settings_are_not_read(self):
        entries = self.result.log_entries
        self.assertIn("Bruker proxyen fra miljøvariablene: " + PROXY, entries)
        self.assertFalse([e for e in entries if e.startswith(UNREADABLE)], entries)
        self.assertNotIn(SETTINGS_LINE, entries)


# A password as a person types it, with every character that ends a URL's authority.
TYPED_PASSWORD = "hem #/?@%:lig"
TYPED_PROXY = "http://elev:" + TYPED_PASSWORD + "@127.0.0.1:3128"
# What a child (Go's URL parser) must be given for the same password.
ENCODED_PROXY = "http://elev:" + urllib.parse.quote(TYPED_PASSWORD, safe="") + "@127.0.0.1:3128"


def basic(user_password):
    return "Basic " + base64.b64encode(user_password.encode()).decode()


class ATypedPasswordWorks(mac.Scenario):
    """HTTPS_PROXY as a person types it; a first start, so the downloading commands run."""
    name = "proxy_typed_password"
    scenario = {
        "podman": {"state": {}},
        "ollama": {"pull": {"fixture": "success"}},
        "publisher": {"body": PAGE},
        "dialog_answers": ["Fortsett"],
        "proxy": {"auth": "elev:" + TYPED_PASSWORD},
        "env": {"HTTPS_PROXY": TYPED_PROXY},
    }

    def test_the_page_comes_through_the_proxy_with_the_password(self):
        self.assertEqual(self.result.exit, 0, self.result.log)
        self.assertEqual(self.result.page, PAGE)
        self.assertEqual([r["method"] for r in self.result.proxy_requests], ["CONNECT"])
        self.assertEqual(self.result.proxy_requests[0]["headers"].get("Proxy-Authorization"),
                         basic("elev:" + TYPED_PASSWORD))

    def test_the_downloading_commands_get_it_percent_encoded(self):
        seen = 0
        for call in (c for c in self.result.calls if c["tool"] == "podman"):
            words = tuple(call["argv"][:2]) if call["argv"][0] == "machine" else (call["argv"][0],)
            if words in DOWNLOADING:
                seen += 1
                self.assertEqual(call["proxy_env"].get("HTTPS_PROXY"), ENCODED_PROXY, call["argv"])
                self.assertEqual(call["proxy_env"].get("https_proxy"), ENCODED_PROXY, call["argv"])
        self.assertEqual(seen, len(DOWNLOADING))

    def test_the_password_is_in_no_log_line(self):
        self.assertIn("Bruker proxyen fra miljøvariablene: http://127.0.0.1:3128",
                      self.result.log_entries)
        self.assertNotIn(TYPED_PASSWORD, self.result.log)
        self.assertNotIn(urllib.parse.quote(TYPED_PASSWORD, safe=""), self.result.log)


class ATypedPasswordTheProxyRefuses(mac.Scenario):
    """The same value, but the proxy wants another password: the page cannot be had."""
    name = "proxy_typed_password_refused"
    scenario = {
        "ollama_running": True,
        "ollama": {"models": ["llama3.2:latest"]},
        "publisher": {"body": PAGE},
        "proxy": {"auth": "elev:et annet"},
        "env": {"HTTPS_PROXY": TYPED_PROXY},
    }

    def test_the_request_reached_the_proxy_and_failed(self):
        self.assertNotEqual(self.result.exit, 0, self.result.log)
        self.assertEqual(self.result.proxy_requests[0]["headers"].get("Proxy-Authorization"),
                         basic("elev:" + TYPED_PASSWORD))
        self.assertTrue([e for e in self.result.log_entries if e.startswith("FEIL")],
                        self.result.log)

    def test_the_password_is_in_no_log_line_nor_dialog(self):
        self.assertNotIn(TYPED_PASSWORD, self.result.log)
        self.assertNotIn(urllib.parse.quote(TYPED_PASSWORD, safe=""), self.result.log)
        for d in self.result.dialogs:
            self.assertNotIn(TYPED_PASSWORD, repr(d))


class AnExceptionGoesDirect(mac.Scenario):
    """The publisher's host in the exception list; a server that already runs (in a
    machine this run did not start) and a model to download."""
    name = "proxy_exception"
    scenario = {
        "ollama_running": True,
        "ollama": {"pull": {"fixture": "success"}},
        "publisher": {"body": PAGE},
        "proxy": {},
    }

    @classmethod
    def setUpClass(cls):
        # The publisher's host is known only once the command line has been read.
        host = urllib.parse.urlsplit(mac.config["page_url"]).hostname
        cls.scenario = dict(cls.scenario, system_proxy=school_settings([host, "*.local"]))
        super().setUpClass()

    def test_the_page_goes_direct(self):
        self.assertEqual(self.result.exit, 0, self.result.log)
        self.assertEqual(self.result.page, PAGE)
        self.assertEqual(self.result.proxy_requests, [])
        self.assertEqual(len(self.result.publisher_requests), 1)

    def test_the_machine_it_did_not_start_is_noted_before_the_download(self):
        entries = self.result.log_entries
        self.assertIn(SETTINGS_LINE, entries)
        self.assertEqual(entries.count(WITHOUT_PROXY), 1, entries)
        self.assertLess(entries.index(WITHOUT_PROXY), entries.index("Laster ned llama3.2"))


if __name__ == "__main__":
    mac.main()
