#!/usr/bin/env python3
"""Tests the Mach-O check (check_macho.py) on programs of the Mac cross-build: it passes the
universal program and fails, naming the fault, on

- a program importing a symbol that no library of macOS exports (planted_symbol.cpp);
- a program holding one slice where two are wanted (the arm64 one alone, or the universal
  program's x86_64 slice alone);
- a program whose minimum macOS is not the one asked for;
- a program loading a library outside /usr/lib and /System/Library (a copy of the thin
  program with its libc++ renamed to Homebrew's, under /opt/homebrew/lib and under
  /usr/local/lib);
- a symbol the program binds to a library whose stub no longer exports it (the SDK's stubs
  copied with _getenv taken out).

    test_check_macho.py --universal FILE --thin FILE --thin-arch ARCH --planted FILE
                        --sdk SDK --minos 11.0 --objdump ... --nm ... --lipo ...

Exits 1 on the first case that does not hold.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_macho.py")


def main():
    ap = argparse.ArgumentParser()
    for name in ("universal", "thin", "thin-arch", "planted", "sdk", "minos", "objdump", "nm",
                 "lipo"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    tools = ["--objdump", args.objdump, "--nm", args.nm, "--lipo", args.lipo]
    other_arch = "x86_64" if args.thin_arch == "arm64" else "arm64"
    both = ["--arch", "arm64", "--arch", "x86_64"]
    failures = []

    def check(name, program, archs, want_ok, want_text=(), sdk=None, minos=None):
        argv = [sys.executable, CHECK, "--program", program, "--sdk", sdk or args.sdk,
                "--minos", minos or args.minos] + archs + tools
        done = subprocess.run(argv, capture_output=True, text=True)
        out = done.stdout + done.stderr
        ok = done.returncode == 0
        if ok != want_ok:
            failures.append("%s: the check %s (exit %d):\n%s"
                            % (name, "passed" if ok else "failed", done.returncode, out))
            return
        missing = [text for text in want_text if text not in out]
        for text in missing:
            failures.append("%s: the check's report lacks %r:\n%s" % (name, text, out))
        if not missing:
            print("ok   %s" % name)

    check("the universal program passes", args.universal, both, True)
    check("a planted unknown symbol fails", args.planted, ["--arch", args.thin_arch], False,
          ["_fjt_planted_unknown_symbol is looked up when the program starts, and no loaded "
           "library's SDK stub exports it"])
    check("one slice where two are wanted fails", args.thin, both, False,
          ["no %s slice" % other_arch])
    check("another minimum macOS fails", args.thin, ["--arch", args.thin_arch], False,
          ["minos %s, expected 10.15" % args.minos], minos="10.15")

    with tempfile.TemporaryDirectory(prefix="fjt-macho-") as work:
        # The universal program without its Apple silicon half: the Intel slice alone, which
        # an Apple silicon Mac would run under Rosetta.
        intel_only = os.path.join(work, "intel-only")
        subprocess.run([args.lipo, args.universal, "-thin", "x86_64", "-output", intel_only],
                       check=True)
        check("the universal program without its arm64 slice fails", intel_only, both, False,
              ["no arm64 slice (it holds x86_64)"])

        install_name_tool = os.path.join(os.path.dirname(args.objdump), "llvm-install-name-tool")
        if not os.path.exists(install_name_tool):
            install_name_tool = shutil.which("llvm-install-name-tool") or "install_name_tool"
        # Homebrew's folder on Apple silicon, and on an Intel Mac, where it lies under /usr
        # beside the system's own /usr/lib.
        for prefix in ("/opt/homebrew/lib", "/usr/local/lib"):
            foreign = os.path.join(work, "foreign-libcxx")
            shutil.copyfile(args.thin, foreign)
            subprocess.run([install_name_tool, "-change", "/usr/lib/libc++.1.dylib",
                            prefix + "/libc++.1.dylib", foreign], check=True)
            check("a library in %s fails" % prefix, foreign, ["--arch", args.thin_arch], False,
                  ["loads %s/libc++.1.dylib, which is outside /usr/lib and /System/Library"
                   % prefix])

        # The same SDK with _getenv, which the launcher reads its variables with, no longer
        # exported by libSystem (libsystem_c).
        stubs = os.path.join(work, "sdk")
        for root, _, files in os.walk(args.sdk):
            for name in files:
                if not name.endswith(".tbd"):
                    continue
                src = os.path.join(root, name)
                dest = os.path.join(stubs, os.path.relpath(src, args.sdk))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with open(src, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                text = re.sub(r"(?<![\w$])_getenv(?=[\s,\]])", "_fjt_no_getenv", text)
                with open(dest, "w", encoding="utf-8") as f:
                    f.write(text)
        check("a symbol the bound library's stub does not export fails", args.thin,
              ["--arch", args.thin_arch], False,
              ["_getenv is bound to /usr/lib/libSystem.B.dylib, whose SDK stub does not export it"],
              sdk=stubs)

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
