#!/usr/bin/env python3
"""A school network that re-signs encrypted traffic with its own root, which device
management put in the Mac's trust settings: the launcher passes what the Mac trusts on
as one PEM bundle, to the machine when it is made (4.9 and 5.x: SSL_CERT_FILE at init;
6.x: --import-native-ca) and to the container (a read-only mount), and «Reparer» gives
it to a machine and a container made before. A Mac that adds no root starts exactly as
before."""
import hashlib
import os
import subprocess
import tempfile

import mac

HERE = os.path.dirname(os.path.realpath(__file__))
MAKE_CA = os.path.join(os.path.dirname(os.path.dirname(HERE)), "testing", "make_test_ca.sh")
BUNDLE = mac.HOME + "/Library/Application Support/Fjelltavlaren/rotsertifikater.pem"
IN_CONTAINER = "/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem"
PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Siden.</p>\n"
RUN = ["run", "-d", "-e", "OLLAMA_ORIGINS=*", "-v", "ollama_storage:/root/.ollama", "-p",
       "127.0.0.1:11434:11434", "--name", "ollama"]
IMAGE = "docker.io/ollama/ollama"
RUN_WITH_ROOTS = RUN + ["-v", BUNDLE + ":" + IN_CONTAINER + ":ro", IMAGE]
INSTALL_ROOTS = ("sudo mkdir -p /etc/containers/certs.d && sudo tee "
                 "/etc/pki/ca-trust/source/anchors/fjelltavlaren-rotsertifikater.pem "
                 "/etc/containers/certs.d/rotsertifikater.pem >/dev/null && sudo update-ca-trust")
LOGGED = ("Mac-en stoler på 2 rotsertifikater fra skolen eller IT: Fjelltavlaren test CA"
          " (throwaway), filter.skole.test")
CERTIFICATE_ADVICE = ("Den sikre forbindelsen ble avvist fordi sertifikatet ikke kunne bekreftes."
                      " Skolenettet undersøker trolig kryptert trafikk. Be IT om å slippe"
                      " gjennom nedlastingen, eller prøv et annet nettverk.")
ROOTS_OFFER = ("Trykk «Reparer», så gir Fjelltavlaren rotsertifikatene som Mac-en stoler på,"
               " videre til Podman-maskinen (som da startes på nytt) og til containeren ollama"
               " (som lages på nytt). Språkmodellen som er lastet ned, blir liggende.")
GIVING_ROOTS = "Gir Podman-maskinen og Ollama rotsertifikatene som Mac-en stoler på …"
MACS = {"4.9": "12.7,x86_64", "5.8": "14.5,x86_64", "6.1": "15.1,arm64"}
VM_TYPES = {"4.9": "qemu", "5.8": "applehv", "6.1": "libkrun"}


def school_roots():
    """The school's root and a second certificate, as the Mac's added roots: the CA
    re-signs the downloads, so a pull passes only where it is trusted."""
    out = tempfile.mkdtemp(prefix="fjt-school-ca-")
    subprocess.run(["sh", MAKE_CA, out, "filter.skole.test"], check=True)
    with open(os.path.join(out, "ca.pem"), encoding="utf-8") as f:
        root = f.read()
    with open(os.path.join(out, "server.pem"), encoding="utf-8") as f:
        other = f.read()
    return root, root + other


ROOT, PEM = school_roots()
DIGEST = hashlib.sha256(PEM.encode()).hexdigest()


def first_start(version, roots=True):
    scenario = {"podman": {"state": {}, "version": version},
                "env": {"FJT_TEST_MACOS": MACS[version]},
                "ollama": {"pull": {"fixture": "success"}, "school_root": ROOT if roots else ""},
                "publisher": {"body": PAGE}, "dialog_answers": ["Fortsett"],
                "seed": {"support_files": {"rotsertifikater.pem": "an older bundle\n"}}}
    if roots:
        scenario["trusted_roots"] = PEM
    return scenario


def made_before(version, given=None):
    """A Mac started before the school's root came: the machine running, the volume and
    the image there, the container stopped, and no model; `given` names the parts whose
    records say they have this bundle."""
    state = {"machines": [{"Name": "podman-machine-default", "Running": True,
                           "VMType": VM_TYPES[version], "Memory": str(mac.MACHINE_MIB << 20)}],
             "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama:latest"],
             "containers": {"ollama": {"id": "e" * 64, "running": False,
                                       "image": "docker.io/ollama/ollama:latest",
                                       "env": {"OLLAMA_ORIGINS": "*"}}}}
    return {"podman": {"state": state, "version": version},
            "env": {"FJT_TEST_MACOS": MACS[version]}, "trusted_roots": PEM,
            "ollama": {"pull": {"fixture": "success"}, "school_root": ROOT},
            "publisher": {"body": PAGE}, "dialog_answers": ["Reparer"],
            "seed": {"support_files": {".rotsertifikater-" + part: DIGEST + "\n"
                                       for part in (given or [])}}}


def init_call(result):
    return next(c for c in result.calls if c["tool"] == "podman" and c["argv"][:2] == ["machine", "init"])


class FirstStartWithSchoolRoots(mac.Scenario):
    @classmethod
    def setUpClass(cls):
        cls.results = {v: mac.run("school_roots_%s" % v, first_start(v)) for v in MACS}

    def test_the_machine_and_the_container_get_the_bundle_and_the_model_comes(self):
        for version, r in self.results.items():
            with self.subTest(podman=version):
                self.assertEqual(r.exit, 0, r.log)
                init = init_call(r)
                trust = r.podman_state["machine_trust"]["podman-machine-default"]
                if version == "6.1":
                    self.assertEqual(init["argv"], ["machine", "init", "--memory", str(mac.MACHINE_MIB),
                                                    "--import-native-ca"])
                    self.assertIsNone(init["ssl_cert_file"])
                    self.assertEqual(trust, {"import_native_ca": True})
                else:
                    self.assertEqual(init["argv"], ["machine", "init", "--memory", str(mac.MACHINE_MIB)])
                    self.assertEqual(init["ssl_cert_file"], BUNDLE)
                    self.assertEqual(trust, {"copied_cert": DIGEST})
                # No other command gets the variable.
                others = [c for c in r.calls if c["tool"] == "podman" and c is not init]
                self.assertEqual([c["argv"] for c in others if c["ssl_cert_file"]], [])
                self.assertIn(RUN_WITH_ROOTS, r.podman)
                container = r.podman_state["containers"]["ollama"]
                self.assertEqual(container["roots"]["sha256"], DIGEST)
                # The container's server trusted the school's root: the model came.
                self.assertIn(mac.MODEL_READY, r.log_entries)
                self.assertEqual(r.log_entries.count(LOGGED), 1, r.log_entries)
                self.assertEqual(r.dialogs[0].message, mac.FIRST_START)
                self.assertEqual(len(r.dialogs), 1, r.dialogs)


class FirstStartWithoutSchoolRoots(mac.Scenario):
    """No root added: init and run exactly as always, no bundle, nothing said."""
    name = "school_roots_none"
    scenario = first_start("5.8", roots=False)

    def test_the_commands_are_those_of_a_mac_without_them(self):
        r = self.result
        self.assertEqual(r.exit, 0, r.log)
        init = init_call(r)
        self.assertEqual(init["argv"], ["machine", "init", "--memory", str(mac.MACHINE_MIB)])
        self.assertEqual([c["argv"] for c in r.calls if c["tool"] == "podman" and c["ssl_cert_file"]], [])
        self.assertIn(RUN + [IMAGE], r.podman)
        self.assertEqual(r.podman_state["machine_trust"]["podman-machine-default"], {})
        self.assertNotIn("roots", r.podman_state["containers"]["ollama"])
        self.assertEqual([e for e in r.log_entries if "rotsertifikat" in e], [])


class RepairedContainer(mac.Scenario):
    """The machine has the bundle, the container made before has not: the model's
    download fails on the school's certificate, «Reparer» makes the container anew with
    the mount, and the second launch installs the model."""
    name = "school_roots_repair_container"
    scenario = made_before("5.8", given=["maskin"])

    def test_the_container_is_renewed_with_the_mount_and_the_model_comes(self):
        r = self.result
        self.assertEqual(r.exit, 0, r.log)
        self.assertEqual(len(r.dialogs), 1, r.dialogs)
        self.assertIn("x509: certificate signed by unknown authority", r.dialogs[0].message)
        self.assertTrue(r.dialogs[0].message.endswith(
            CERTIFICATE_ADVICE + "\n\n" + ROOTS_OFFER + mac.MANUAL_POINTER), r.dialogs[0].message)
        self.assertEqual(r.dialogs[0].buttons, mac.REPAIR_BUTTONS)
        self.assertIn(GIVING_ROOTS, r.notices)
        after = r.podman[r.podman.index(["rm", "-f", "ollama"]) + 1:]
        self.assertIn(RUN_WITH_ROOTS, after)
        self.assertEqual([c for c in r.podman if c[:2] == ["machine", "ssh"]], [])
        self.assertEqual([c for c in r.podman if c[:2] == ["machine", "stop"]], [])
        self.assertEqual(r.podman_state["containers"]["ollama"]["roots"]["sha256"], DIGEST)
        pulls = [q for q in r.ollama_requests if q["path"] == "/api/pull"]
        self.assertEqual(len(pulls), 2)
        self.assertEqual(r.log_entries[-1], mac.MODEL_LOADED)
        self.assertIn(mac.MODEL_READY, r.log_entries)


class RepairedMachineAndContainer(mac.Scenario):
    """Neither part has the bundle: 4.9 gets it through `machine ssh` on its stdin and
    a restart, 6.1 is set to read the Mac's keychains (stopped, set, started); the
    container is made anew in both."""

    @classmethod
    def setUpClass(cls):
        cls.results = {v: mac.run("school_roots_repair_%s" % v, made_before(v)) for v in ("4.9", "6.1")}

    def test_the_machine_gets_the_bundle_by_its_own_way_then_the_container(self):
        for version, r in self.results.items():
            with self.subTest(podman=version):
                self.assertEqual(r.exit, 0, r.log)
                self.assertEqual(r.dialogs[0].buttons, mac.REPAIR_BUTTONS)
                trust = r.podman_state["machine_trust"]["podman-machine-default"]
                start = r.podman.index(["machine", "stop"])
                if version == "6.1":
                    self.assertEqual(r.podman[start:start + 3],
                                     [["machine", "stop"], ["machine", "set", "--import-native-ca"],
                                      ["machine", "start"]])
                    self.assertEqual(trust, {"import_native_ca": True})
                else:
                    ssh = ["machine", "ssh", INSTALL_ROOTS]
                    self.assertEqual(r.podman[start - 1:start + 2],
                                     [ssh, ["machine", "stop"], ["machine", "start"]])
                    self.assertEqual(trust["ssh"], [{"command": [INSTALL_ROOTS], "stdin_sha256": DIGEST}])
                after = r.podman[r.podman.index(["rm", "-f", "ollama"]) + 1:]
                self.assertIn(RUN_WITH_ROOTS, after)
                self.assertIn(mac.MODEL_READY, r.log_entries)


if __name__ == "__main__":
    mac.main()
