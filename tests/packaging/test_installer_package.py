#!/usr/bin/env python3
"""The installer package scripts/package-macos writes for device management,
dist/Fjelltavlaren-<version>.pkg, checked by what the script asks pkgbuild and
productbuild (and the notary service) to do, against the same recording stand-ins
test_package_macos.py gives the Mac's tools.

    test_installer_package.py --root REPO
"""

import argparse
import os
import plistlib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_package_macos as harness  # noqa: E402

INSTALLER_IDENTITY = "Developer ID Installer: Skolen AS (AB12CD34EF)"
BUNDLE_ID = "no.fjelltavlaren.launcher"


class InstallerPackage(harness.PackageMacos):
    # The harness's own tests run in test_package_macos.py; here only the package's.
    for name in [n for n in dir(harness.PackageMacos) if n.startswith("test_")]:
        locals()[name] = None
    del name

    def steps(self, calls):
        return [(c["tool"], c["args"]) for c in calls]

    def one(self, calls, pred, what):
        hits = [i for i, (tool, args) in enumerate(self.steps(calls)) if pred(tool, args)]
        self.assertEqual(len(hits), 1, "%s: %s" % (what, self.steps(calls)))
        return hits[0], calls[hits[0]]["args"]

    def after(self, args, flag):
        self.assertIn(flag, args)
        return args[args.index(flag) + 1]

    def packaged(self, scenario=None, **env):
        proc, calls = self.run_script(scenario or {}, **env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        pkg = os.path.join(self.dist, "Fjelltavlaren-%s.pkg" % (scenario or {}).get(
            "info", {}).get("CFBundleShortVersionString", "1.2"))
        self.assertTrue(os.path.isfile(pkg), os.listdir(self.dist))
        return proc, calls, pkg

    def test_a_component_package_installs_the_stapled_app_into_applications(self):
        _, calls, _ = self.packaged({"info": {"CFBundleShortVersionString": "1.3.1"}})
        stapled = max(i for i, (t, a) in enumerate(self.steps(calls))
                      if t == "xcrun" and a[:2] == ["stapler", "staple"] and a[2].endswith(".app"))
        copy_at, copy = self.one(calls, lambda t, a: t == "ditto" and len(a) == 2
                                 and a[1].endswith("pkg-root/Fjelltavlaren.app"), "the app copied")
        self.assertTrue(copy[0].endswith("/Fjelltavlaren.app"), copy)
        self.assertLess(stapled, copy_at, "the package holds the stapled app")
        root = os.path.dirname(copy[1])

        analyze_at, analyze = self.one(calls, lambda t, a: t == "pkgbuild" and "--analyze" in a,
                                       "pkgbuild --analyze")
        self.assertEqual(self.after(analyze, "--root"), root)
        plist = analyze[-1]
        relocatable_at, relocatable = self.one(calls, lambda t, a: t == "plutil", "plutil")
        self.assertEqual(relocatable, ["-replace", "0.BundleIsRelocatable", "-bool", "NO", plist])

        build_at, build = self.one(calls, lambda t, a: t == "pkgbuild" and "--analyze" not in a,
                                   "pkgbuild")
        self.assertEqual(self.after(build, "--root"), root)
        self.assertEqual(self.after(build, "--component-plist"), plist)
        self.assertEqual(self.after(build, "--identifier"), BUNDLE_ID)
        self.assertEqual(self.after(build, "--version"), "1.3.1")
        self.assertEqual(self.after(build, "--install-location"), "/Applications")
        self.assertLess(copy_at, analyze_at)
        self.assertLess(analyze_at, relocatable_at)
        self.assertLess(relocatable_at, build_at)

    def test_a_signed_distribution_package_is_notarised_and_stapled_like_the_disk_image(self):
        _, calls, pkg = self.packaged(FJT_INSTALLER_IDENTITY=INSTALLER_IDENTITY)
        _, build = self.one(calls, lambda t, a: t == "pkgbuild" and "--analyze" not in a, "pkgbuild")
        component = build[-1]
        synth_at, synth = self.one(calls, lambda t, a: t == "productbuild" and "--synthesize" in a,
                                   "productbuild --synthesize")
        self.assertEqual(self.after(synth, "--package"), component)
        product_at, product = self.one(calls, lambda t, a: t == "productbuild"
                                       and "--distribution" in a, "productbuild --distribution")
        self.assertEqual(self.after(product, "--distribution"), synth[-1])
        self.assertEqual(self.after(product, "--package-path"), os.path.dirname(component))
        self.assertEqual(self.after(product, "--identifier"), BUNDLE_ID)
        self.assertEqual(self.after(product, "--version"), "1.2")
        self.assertEqual(self.after(product, "--sign"), INSTALLER_IDENTITY)
        self.assertIn("--timestamp", product)
        self.assertEqual(product[-1], pkg)

        with open(self.record + ".product.plist", "rb") as f:
            requirements = plistlib.load(f)
        self.assertEqual(sorted(requirements["arch"]), ["arm64", "x86_64"])
        self.assertEqual(requirements["os"], ["11.0"])

        submit_at, _ = self.one(calls, lambda t, a: t == "xcrun" and a[:3] == ["notarytool", "submit", pkg],
                                "notarytool submit of the package")
        staple_at, _ = self.one(calls, lambda t, a: t == "xcrun" and a == ["stapler", "staple", pkg],
                                "stapler staple of the package")
        assess_at, assess = self.one(calls, lambda t, a: t == "spctl" and a[-1] == pkg, "spctl")
        self.assertEqual(self.after(assess, "--type"), "install")
        self.assertLess(synth_at, product_at)
        self.assertLess(product_at, submit_at)
        self.assertLess(submit_at, staple_at)
        self.assertLess(staple_at, assess_at)

    def test_without_an_installer_identity_the_package_is_unsigned_and_not_sent_to_apple(self):
        proc, calls, pkg = self.packaged(FJT_INSTALLER_IDENTITY=None)
        _, product = self.one(calls, lambda t, a: t == "productbuild" and "--distribution" in a,
                              "productbuild --distribution")
        self.assertNotIn("--sign", product)
        self.assertNotIn("--timestamp", product)
        self.assertFalse(any(pkg in a for t, a in self.steps(calls) if t in ("xcrun", "spctl")))
        self.assertIn("FJT_INSTALLER_IDENTITY is not set", proc.stderr)
        # The app and the disk image are signed and notarised all the same.
        self.assertTrue(any(t == "xcrun" and a[:2] == ["stapler", "staple"] and a[2].endswith(".dmg")
                            for t, a in self.steps(calls)))

    def test_a_rejected_package_is_never_stapled(self):
        proc, calls = self.run_script({"notary_status": {".pkg": "Invalid"}},
                                      FJT_INSTALLER_IDENTITY=INSTALLER_IDENTITY)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("notarisation of Fjelltavlaren-1.2.pkg ended with status 'Invalid'", proc.stderr)
        steps = self.steps(calls)
        self.assertIn(("xcrun", ["stapler", "staple", os.path.join(self.dist, "Fjelltavlaren-1.2.dmg")]),
                      steps)
        self.assertFalse(any(t == "xcrun" and a[:2] == ["stapler", "staple"] and a[2].endswith(".pkg")
                             for t, a in steps))
        self.assertTrue(any(t == "xcrun" and a[:2] == ["notarytool", "log"] for t, a in steps))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args, rest = ap.parse_known_args()
    harness.ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
