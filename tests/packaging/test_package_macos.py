#!/usr/bin/env python3
"""scripts/package-macos, run against stand-ins for the Mac's tools.

There is no Mac here, so uname, cmake, codesign, xcrun, ... are replaced by one
small recording program (below). The tests check what the script asks those
tools to do, in which order, and that it stops at the right point when a step
fails: the parts that decide whether a shipped app is signed and notarised.

    test_package_macos.py --root REPO
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = None
IDENTITY = "Developer ID Application: Skolen AS (AB12CD34EF)"
PROFILE = "fjelltavlaren-notary"

# One program for every tool; it knows which one it is from argv[0]. The
# scenario file (JSON) can change answers: {"notary_status": "Invalid",
# "otool_L": "...", "uname": "Linux", "archs": "x86_64", "minos": {"arm64": "12.0"}}.
FAKE = textwrap.dedent(r'''
    #!/usr/bin/env python3
    import json, os, sys
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    with open(os.environ["FAKE_RECORD"], "a") as f:
        f.write(json.dumps({"tool": tool, "args": args, "cwd": os.getcwd()}) + "\n")
    sc = {}
    if os.path.exists(os.environ.get("FAKE_SCENARIO", "")):
        sc = json.load(open(os.environ["FAKE_SCENARIO"]))

    def arg_after(flag):
        return args[args.index(flag) + 1]

    if tool == "uname":
        print(sc.get("uname", "Darwin"))
    elif tool == "cmake":
        if args[:1] == ["--preset"]:
            os.makedirs(os.environ["FJT_BUILD_DIR"], exist_ok=True)
            open(os.path.join(os.environ["FJT_BUILD_DIR"], "CMakeCache.txt"), "w").close()
        elif args[:1] == ["--install"]:
            app = os.path.join(arg_after("--prefix"), "Fjelltavlaren.app", "Contents")
            os.makedirs(os.path.join(app, "MacOS"))
            exe = os.path.join(app, "MacOS", "fjelltavlaren-installer")
            open(exe, "w").write("binary")
            os.chmod(exe, 0o755)
            open(os.path.join(app, "Info.plist"), "w").write("<plist/>")
    elif tool == "lipo":
        print(sc.get("archs", "x86_64 arm64"))
    elif tool == "otool":
        # A universal program: without -arch, otool shows every slice under a line
        # naming it; with -arch, that slice alone.
        arch = None
        if args[:1] == ["-arch"]:
            arch, args = args[1], args[2:]
        archs = [arch] if arch else sc.get("archs", "x86_64 arm64").split()
        for a in archs:
            print("%s (architecture %s):" % (args[1], a))
            if args[0] == "-L":
                print(sc.get("otool_L", "\t/usr/lib/libcurl.4.dylib (compatibility version 7.0.0)\n"
                                        "\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0)\n"
                                        "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0)"))
            else:
                minos = sc.get("minos", "11.0")
                if isinstance(minos, dict):
                    minos = minos.get(a, "11.0")
                print("Load command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n"
                      "    minos %s\n      sdk 14.2" % minos)
    elif tool == "defaults":
        info = {"CFBundleShortVersionString": "1.2", "CFBundleIdentifier": "no.fjelltavlaren.launcher"}
        info.update(sc.get("info", {}))
        print(info.get(args[-1], ""))
    elif tool == "codesign":
        if "--display" in args:
            print("Executable=/x\nCodeDirectory v=20500 size=1 flags=0x10000(runtime) hashes=1+7",
                  file=sys.stderr)
    elif tool == "xcrun" and args[:2] == ["notarytool", "submit"]:
        status = sc.get("notary_status", "Accepted")
        if isinstance(status, dict):  # by the submitted file's kind: {".pkg": "Invalid"}
            status = status.get(os.path.splitext(args[2])[1], "Accepted")
        print("Conducting pre-submission checks for x.zip and initiating connection to the Apple notary service...")
        print("Submission ID received\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041")
        print("Successfully uploaded file\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041\n  path: " + args[2])
        print("Waiting for processing to complete.\nCurrent status: %s...." % status)
        print("Processing complete\n  id: 2efe2717-52ef-43a5-96dc-0797e4ca1041\n  status: %s" % status)
    elif tool == "ditto" and args[:1] == ["-c"]:
        open(args[-1], "w").write("zip")
    elif tool == "hdiutil":
        open(args[-1], "w").write("dmg")
    elif tool in ("pkgbuild", "productbuild"):
        # What the distribution is synthesized with, kept for a look after the run.
        if "--product" in args:
            open(os.environ["FAKE_RECORD"] + ".product.plist", "w").write(open(arg_after("--product")).read())
        open(args[-1], "w").write("pkg")
''').lstrip()

TOOLS = ["uname", "cmake", "codesign", "xcrun", "ditto", "hdiutil", "otool", "lipo",
         "defaults", "spctl", "pkgbuild", "productbuild", "plutil"]


class PackageMacos(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fjt-pkg-test.")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        fake = os.path.join(self.bin, "fake-tool")
        with open(fake, "w") as f:
            f.write(FAKE.replace("/usr/bin/env python3", sys.executable, 1))
        os.chmod(fake, 0o755)
        for t in TOOLS:
            os.symlink(fake, os.path.join(self.bin, t))
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.scenario = os.path.join(self.tmp, "scenario.json")
        self.dist = os.path.join(self.tmp, "dist")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_script(self, scenario=None, **env_over):
        if scenario is not None:
            with open(self.scenario, "w") as f:
                json.dump(scenario, f)
        env = {
            "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp,
            "TMPDIR": self.tmp,
            "FAKE_RECORD": self.record,
            "FAKE_SCENARIO": self.scenario,
            "FJT_BUILD_DIR": os.path.join(self.tmp, "build"),
            "FJT_DIST_DIR": self.dist,
            "FJT_SIGN_IDENTITY": IDENTITY,
            "FJT_NOTARY_PROFILE": PROFILE,
        }
        for k, v in env_over.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        proc = subprocess.run(["bash", os.path.join(ROOT, "scripts", "package-macos")],
                              env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        calls = []
        if os.path.exists(self.record):
            with open(self.record) as f:
                calls = [json.loads(line) for line in f]
        return proc, [c for c in calls if c["tool"] != "uname"]

    def test_refuses_off_a_mac_before_doing_anything(self):
        proc, calls = self.run_script({"uname": "Linux"})
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("needs a Mac", proc.stderr)
        self.assertEqual(calls, [])

    def test_missing_credentials_are_named_and_nothing_is_built(self):
        proc, calls = self.run_script({}, FJT_SIGN_IDENTITY=None, FJT_NOTARY_PROFILE="")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("FJT_SIGN_IDENTITY", proc.stderr)
        self.assertIn("FJT_NOTARY_PROFILE", proc.stderr)
        self.assertEqual(calls, [])

    def test_signs_notarises_staples_and_packs_in_order(self):
        proc, calls = self.run_script({})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        steps = [(c["tool"], c["args"]) for c in calls]

        def index(pred, what):
            for i, (tool, args) in enumerate(steps):
                if pred(tool, args):
                    return i
            self.fail("no %s among %s" % (what, steps))

        configure = index(lambda t, a: t == "cmake" and a == ["--preset", "release"], "configure")
        build = index(lambda t, a: t == "cmake" and a == ["--build", "--preset", "release"], "build")
        self.assertEqual(calls[configure]["cwd"], os.path.realpath(ROOT))
        install = index(lambda t, a: t == "cmake" and a[:1] == ["--install"], "install")
        self.assertEqual(calls[install]["args"][1], os.path.join(self.tmp, "build"))

        sign = index(lambda t, a: t == "codesign" and "--sign" in a and a[-1].endswith(".app"),
                     "app signature")
        args = steps[sign][1]
        self.assertEqual(args[args.index("--sign") + 1], IDENTITY)
        self.assertEqual(args[args.index("--options") + 1], "runtime")
        self.assertIn("--timestamp", args)
        self.assertIn("--force", args)
        self.assertEqual(args[args.index("--entitlements") + 1],
                         os.path.join(ROOT, "packaging", "macos", "entitlements.plist"))
        verify = index(lambda t, a: t == "codesign" and "--verify" in a, "verify")

        zip_notary = index(lambda t, a: t == "ditto" and a[:3] == ["-c", "-k", "--keepParent"]
                           and a[3].endswith("Fjelltavlaren.app"), "ditto zip")
        submit = index(lambda t, a: t == "xcrun" and a[:2] == ["notarytool", "submit"], "submit")
        sub_args = steps[submit][1]
        self.assertEqual(sub_args[2], steps[zip_notary][1][-1], "submits the zip it made")
        self.assertEqual(sub_args[sub_args.index("--keychain-profile") + 1], PROFILE)
        self.assertIn("--wait", sub_args)
        staple = index(lambda t, a: t == "xcrun" and a[:2] == ["stapler", "staple"]
                       and a[2].endswith(".app"), "staple app")
        dmg = index(lambda t, a: t == "hdiutil" and a[:1] == ["create"], "hdiutil create")

        self.assertLess(configure, build)
        self.assertLess(build, install)
        self.assertLess(install, sign)
        self.assertLess(sign, verify)
        self.assertLess(verify, zip_notary)
        self.assertLess(zip_notary, submit)
        self.assertLess(submit, staple)
        self.assertLess(staple, dmg)

        for name in ("Fjelltavlaren-1.2.dmg", "Fjelltavlaren-1.2.zip"):
            self.assertTrue(os.path.isfile(os.path.join(self.dist, name)), name)
        # The identity is only ever passed as an argument, never written out.
        for dirpath, _, files in os.walk(self.tmp):
            for fn in files:
                if os.path.join(dirpath, fn) in (self.record,):
                    continue
                with open(os.path.join(dirpath, fn), "rb") as f:
                    self.assertNotIn(b"AB12CD34EF", f.read(), fn)

    def test_rejected_notarisation_stops_before_stapling(self):
        proc, calls = self.run_script({"notary_status": "Invalid"})
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("status 'Invalid'", proc.stderr)
        tools = [(c["tool"], c["args"][:2]) for c in calls]
        self.assertIn(("xcrun", ["notarytool", "log"]), tools)
        self.assertNotIn(("xcrun", ["stapler", "staple"]), tools)
        self.assertFalse(any(t == "hdiutil" for t, _ in tools))

    def test_homebrew_library_newer_macos_or_one_slice_stops_before_signing(self):
        cases = {
            "homebrew dylib": ({"otool_L": "\t/usr/local/opt/fmt/lib/libfmt.10.dylib (compat 10.0.0)\n"
                                           "\t/usr/lib/libSystem.B.dylib (compat 1.0.0)"},
                               ["/usr/local/opt/fmt/lib/libfmt.10.dylib"]),
            "deployment target": ({"minos": "13.0"}, ["x86_64 slice of", "needs macOS 13.0"]),
            "deployment target of one slice": ({"minos": {"arm64": "11.1"}},
                                               ["arm64 slice of", "needs macOS 11.1"]),
            "intel only": ({"archs": "x86_64"}, ["built for 'x86_64', without arm64"]),
            "apple silicon only": ({"archs": "arm64"}, ["built for 'arm64', without x86_64"]),
        }
        for name, (scenario, messages) in cases.items():
            with self.subTest(name):
                if os.path.exists(self.record):
                    os.remove(self.record)
                shutil.rmtree(os.path.join(self.tmp, "build"), ignore_errors=True)
                proc, calls = self.run_script(scenario)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                for message in messages:
                    self.assertIn(message, proc.stderr)
                self.assertFalse(any(c["tool"] == "codesign" for c in calls))

    def test_every_slice_is_checked(self):
        proc, calls = self.run_script({})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        exe = os.path.join("Fjelltavlaren.app", "Contents", "MacOS", "fjelltavlaren-installer")
        lipo = [c["args"] for c in calls if c["tool"] == "lipo"]
        self.assertEqual(len(lipo), 1)
        self.assertEqual(lipo[0][0], "-archs")
        self.assertTrue(lipo[0][1].endswith(exe), lipo)
        minos_of = sorted(c["args"][1] for c in calls
                          if c["tool"] == "otool" and c["args"][:1] == ["-arch"]
                          and c["args"][2] == "-l")
        self.assertEqual(minos_of, ["arm64", "x86_64"])


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args, rest = ap.parse_known_args()
    ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
