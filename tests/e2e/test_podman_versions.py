#!/usr/bin/env python3
"""The first start against each Podman a school's Macs may have: 4.9 on macOS 12
(Intel), 5.8 on an Intel Mac with macOS 14, 6.1 on Apple silicon with macOS 15. Each
is read once with `podman --version`, listed in its own form, and the machine made;
and a Podman that cannot run on the Mac is refused before anything is created."""
import mac

PAGE = "<!DOCTYPE html>\n<title>Fjelltavlaren</title>\n<p>Siden.</p>\n"
RELEASES = [
    # setting, the Mac, what it prints, the machine list's arguments, the machine's type
    ("4.9", "12.7,x86_64", "4.9.5", ["machine", "list", "--format", "json"], "qemu"),
    ("5.8", "14.5,x86_64", "5.8.2", ["machine", "list", "--format", "json", "--all-providers"],
     "applehv"),
    ("6.1", "15.1,arm64", "6.1.0", ["machine", "list", "--format", "json"], "libkrun"),
]
REFUSED = ("Podman 5.8.2 kan ikke kjøre på denne Mac-en (macOS 12.7, Intel). Installer Podman 4.9"
           " (den siste versjonen for macOS 11 og 12) i stedet; IT kan hjelpe deg.")


def first_start(version, seam):
    return {"podman": {"state": {}, "version": version}, "env": {"FJT_TEST_MACOS": seam},
            "ollama": {"pull": {"fixture": "success"}}, "publisher": {"body": PAGE},
            "dialog_answers": ["Fortsett"]}


class EachRelease(mac.Scenario):
    name = "podman_versions"

    @classmethod
    def setUpClass(cls):
        cls.results = {v: mac.run("podman_%s" % v, first_start(v, seam))
                       for v, seam, *_ in RELEASES}
        cls.refused = mac.run("podman_refused", first_start("5.8", "12.7,x86_64"))

    def test_each_first_start_ends_well_with_its_forms(self):
        for version, seam, printed, listing, vmtype in RELEASES:
            with self.subTest(podman=version):
                r = self.results[version]
                self.assertEqual(r.exit, 0, r.log)
                self.assertEqual(r.podman[0], ["--version"])
                self.assertEqual(r.podman.count(["--version"]), 1)  # once per run
                self.assertEqual(r.podman[1], listing)
                self.assertEqual(r.podman[2], ["machine", "init", "--memory", str(mac.MACHINE_MIB)])
                self.assertEqual(r.podman[3], listing)
                machine = r.podman_state["machines"][0]
                self.assertTrue(machine["Running"])
                self.assertEqual(machine["VMType"], vmtype)
                self.assertTrue(r.podman_state["containers"]["ollama"]["running"])
                self.assertEqual(r.page, PAGE)
                shown = "Apple silicon" if seam.endswith("arm64") else "Intel"
                self.assertIn("Podman %s på macOS %s (%s)" % (printed, seam.split(",")[0], shown),
                              r.log_entries)
                # No package: the machine's disk image was downloaded, once.
                self.assertEqual(r.podman_state["downloads"]["machine_image"], 1)

    def test_a_podman_that_cannot_run_here_is_refused_before_anything_is_made(self):
        r = self.refused
        self.assertEqual(r.exit, 1)
        self.assertEqual(r.podman, [["--version"]])
        self.assertEqual(len(r.dialogs), 1, r.dialogs)
        self.assertEqual(r.dialogs[0].message, REFUSED + mac.MANUAL_POINTER)
        self.assertEqual(r.dialogs[0].buttons, mac.FAILURE_BUTTONS)
        self.assertEqual(r.podman_state.get("machines", []), [])
        self.assertIn("FEIL: " + REFUSED, r.log_entries)
        self.assertEqual(r.notices, [])


if __name__ == "__main__":
    mac.main()
