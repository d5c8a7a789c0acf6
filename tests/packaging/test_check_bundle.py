#!/usr/bin/env python3
"""Tests that check_bundle.py refuses a bundle that would send Apple silicon Macs to Rosetta:
copies of the built Fjelltavlaren.app whose Info.plist asks for x86_64 first fail, while the
built one (no LSArchitecturePriority) and one asking for arm64 first pass.

    test_check_bundle.py CHECK_BUNDLE_ARGS...   (the arguments check_bundle.py is given)

Exits 1 on the first case that does not hold.
"""

import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_bundle.py")
ROSETTA = "an Apple silicon Mac would run the universal program under Rosetta"


def main():
    args = sys.argv[1:]
    app = args[args.index("--app") + 1]
    cases = [
        ("the built bundle", None, True),
        ("arm64 first", ["arm64", "x86_64"], True),
        ("x86_64 first", ["x86_64", "arm64"], False),
        ("x86_64 alone", ["x86_64"], False),
        ("not a list", "arm64", False),
    ]
    failures = []
    with tempfile.TemporaryDirectory(prefix="fjt-bundle-") as work:
        for name, priority, want_ok in cases:
            copy = os.path.join(work, name.replace(" ", "-"), "Fjelltavlaren.app")
            shutil.copytree(app, copy, symlinks=True)
            if priority is not None:
                path = os.path.join(copy, "Contents", "Info.plist")
                with open(path, "rb") as f:
                    plist = plistlib.load(f)
                plist["LSArchitecturePriority"] = priority
                with open(path, "wb") as f:
                    plistlib.dump(plist, f, fmt=plistlib.FMT_XML)
            argv = list(args)
            argv[argv.index("--app") + 1] = copy
            done = subprocess.run([sys.executable, CHECK] + argv, capture_output=True, text=True)
            ok = done.returncode == 0
            if ok != want_ok or (not want_ok and ROSETTA not in done.stdout):
                failures.append("%s: check_bundle.py exited %d:\n%s"
                                % (name, done.returncode, done.stdout + done.stderr))
            else:
                print("ok   %s" % name)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
