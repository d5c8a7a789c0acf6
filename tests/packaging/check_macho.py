#!/usr/bin/env python3
"""Checks a Mac program built on Linux against Apple's SDK, as far as that can be done without a
Mac: that it holds every slice it must, that each slice runs on the oldest macOS the launcher
supports, loads only what every Mac has, and imports only symbols that the Mac's libraries export
(the SDK's .tbd link stubs list them, per architecture).

    check_macho.py --program FILE --sdk SDK --arch arm64 --arch x86_64 --minos 11.0
                   --objdump llvm-objdump --nm llvm-nm --lipo llvm-lipo

Prints one line per problem and exits 1 if there is any.
"""

import argparse
import os
import re
import subprocess
import sys

from check_bundle import Problems  # one line per problem, as the bundle's check reports

# A Mac program may load the system's own libraries and frameworks only: anything else (a
# Homebrew library, an @rpath name) is missing on the teacher's Mac, and dyld stops the program
# before main.
SYSTEM_PREFIXES = ("/usr/lib/", "/System/Library/")

LOAD_COMMANDS = ("LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB",
                 "LC_LAZY_LOAD_DYLIB", "LC_LOAD_UPWARD_DYLIB")

# One item of a YAML flow sequence in a .tbd file: a quoted or a bare name.
TBD_ITEM = re.compile(r"'((?:[^']|'')*)'|\"((?:[^\"\\]|\\.)*)\"|([^,\[\]\s]+)")

SYMBOL_LISTS = {
    "symbols": "",
    "weak-symbols": "",
    "thread-local-symbols": "",
    "objc-classes": None,  # each name stands for its class and metaclass symbols
    "objc-eh-types": "_OBJC_EHTYPE_$_",
    "objc-ivars": "_OBJC_IVAR_$_",
}


def run(argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("check_macho.py: %s failed (%d): %s"
                         % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


class Library:
    """What one library of the SDK exports, per target (arm64-macos, x86_64-macos)."""

    def __init__(self, install_name):
        self.install_name = install_name
        self.exports = {}  # target -> set of symbol names
        self.reexported = {}  # target -> list of install names


def tbd_items(text):
    return [next(g for g in m.groups() if g is not None).replace("''", "'")
            for m in TBD_ITEM.finditer(text)]


def parse_tbd_document(doc):
    """Reads the parts of one tbd-version 4 document this check needs."""
    lib = None
    section = None  # the top-level key whose list is being read
    entry = None  # the list item being read: key -> items
    entries = []
    key = None
    value = ""

    def finish_value():
        nonlocal key, value
        if key is not None and entry is not None:
            entry[key] = tbd_items(value)
        key, value = None, ""

    for line in doc.splitlines():
        if key is not None:
            value += " " + line
            if "]" in line:
                finish_value()
            continue
        top = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
        if top:
            section = top.group(1)
            if section == "install-name":
                lib = Library(tbd_items(top.group(2))[0])
            entry = None
            continue
        item = re.match(r"^\s*(-\s+)?([A-Za-z-]+):\s*(.*)$", line)
        if not item or section not in ("exports", "reexports", "reexported-libraries"):
            continue
        if item.group(1):
            entry = {"_section": section}
            entries.append(entry)
        key, value = item.group(2), item.group(3)
        if not value.startswith("[") or "]" in value:
            finish_value()
    if lib is None:
        return None
    for entry in entries:
        for target in entry.get("targets", []):
            if entry["_section"] == "reexported-libraries":
                lib.reexported.setdefault(target, []).extend(entry.get("libraries", []))
                continue
            names = lib.exports.setdefault(target, set())
            for list_key, prefix in SYMBOL_LISTS.items():
                for name in entry.get(list_key, []):
                    if prefix is None:
                        names.add("_OBJC_CLASS_$_" + name)
                        names.add("_OBJC_METACLASS_$_" + name)
                    else:
                        names.add(prefix + name)
    return lib


def read_sdk(sdk):
    """Every library the SDK has a stub for, by install name."""
    libraries = {}
    for root, _, files in os.walk(sdk):
        for name in files:
            if not name.endswith(".tbd"):
                continue
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for doc in re.split(r"^(?:---|\.\.\.)[^\n]*$", text, flags=re.MULTILINE):
                lib = parse_tbd_document(doc)
                if lib is not None:
                    libraries.setdefault(lib.install_name, lib)
    return libraries


def exported_by(libraries, install_name, target, seen=None):
    """The symbols a library exports for a target, with those of the libraries it re-exports."""
    seen = set() if seen is None else seen
    if install_name in seen or install_name not in libraries:
        return set()
    seen.add(install_name)
    lib = libraries[install_name]
    names = set(lib.exports.get(target, set()))
    for other in lib.reexported.get(target, []):
        names |= exported_by(libraries, other, target, seen)
    return names


def short_name(install_name):
    """The name llvm-nm -m gives a library: libSystem for /usr/lib/libSystem.B.dylib,
    CoreFoundation for the framework."""
    base = os.path.basename(install_name)
    return base.split(".")[0]


def check_slice(args, arch, libraries, problems):
    where = "%s (%s)" % (args.program, arch)
    headers = run([args.objdump, "--macho", "--private-headers", "--arch=" + arch, args.program])
    commands = re.split(r"^Load command \d+$", headers, flags=re.MULTILINE)[1:]
    loaded = []
    build_versions = []
    for command in commands:
        cmd = re.search(r"^\s*cmd (\S+)", command, re.MULTILINE)
        if not cmd:
            continue
        if cmd.group(1) in LOAD_COMMANDS:
            name = re.search(r"^\s*name (.*) \(offset \d+\)$", command, re.MULTILINE)
            loaded.append(name.group(1) if name else "?")
        elif cmd.group(1) == "LC_BUILD_VERSION":
            platform = re.search(r"^\s*platform (\S+)", command, re.MULTILINE)
            minos = re.search(r"^\s*minos (\S+)", command, re.MULTILINE)
            build_versions.append((platform.group(1) if platform else "?",
                                   minos.group(1) if minos else "?"))
        elif cmd.group(1) == "LC_VERSION_MIN_MACOSX":
            version = re.search(r"^\s*version (\S+)", command, re.MULTILINE)
            build_versions.append(("macos", version.group(1) if version else "?"))

    if problems.expect(len(build_versions) == 1,
                       "%s: %d build version load commands, expected one" % (where, len(build_versions))):
        platform, minos = build_versions[0]
        problems.expect(platform == "macos", "%s: built for platform %s, not macos" % (where, platform))
        problems.expect(minos == args.minos,
                        "%s: minos %s, expected %s (the oldest macOS the launcher runs on)"
                        % (where, minos, args.minos))

    for name in loaded:
        problems.expect(name.startswith(SYSTEM_PREFIXES),
                        "%s: loads %s, which is outside /usr/lib and /System/Library" % (where, name))
    problems.expect(loaded, "%s: loads no library at all" % where)

    target = arch + "-macos"
    by_short_name = {}
    everything = set()
    for name in loaded:
        if name not in libraries:
            problems.add("%s: loads %s, for which the SDK has no stub" % (where, name))
            by_short_name[short_name(name)] = (name, None)
            continue
        names = exported_by(libraries, name, target)
        by_short_name[short_name(name)] = (name, names)
        everything |= names

    undefined = run([args.nm, "-m", "--undefined-only", "--arch=" + arch, args.program])
    count = 0
    for line in undefined.splitlines():
        m = re.match(r"^\s*\(undefined\)(?: weak)? external (\S+)(?: \((.*)\))?\s*$", line)
        if not m:
            continue
        count += 1
        symbol, source = m.group(1), m.group(2) or ""
        bound = re.fullmatch(r"from (\S+)", source)
        if bound and bound.group(1) in by_short_name:
            install_name, names = by_short_name[bound.group(1)]
            problems.expect(names is None or symbol in names, "%s: %s is bound to %s, whose SDK stub does not export it"
                            % (where, symbol, install_name))
        elif bound:
            problems.add("%s: %s is bound to %s, which the program does not load"
                         % (where, symbol, bound.group(1)))
        else:
            # Looked up in every loaded library when the program starts (a flat namespace).
            problems.expect(symbol in everything, "%s: %s is looked up when the program starts, "
                            "and no loaded library's SDK stub exports it" % (where, symbol))
    problems.expect(count > 0, "%s: llvm-nm lists no undefined symbol, which no real program has"
                    % where)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--sdk", required=True)
    ap.add_argument("--arch", action="append", required=True)
    ap.add_argument("--minos", default="11.0")
    ap.add_argument("--objdump", default="llvm-objdump")
    ap.add_argument("--nm", default="llvm-nm")
    ap.add_argument("--lipo", default="llvm-lipo")
    args = ap.parse_args()

    problems = Problems()
    if not os.path.isfile(args.program):
        print("%s: no such program" % args.program)
        return 1
    archs = run([args.lipo, "-archs", args.program]).split()
    for arch in args.arch:
        problems.expect(arch in archs, "%s: no %s slice (it holds %s)"
                        % (args.program, arch, " ".join(archs) or "none"))
    for arch in archs:
        problems.expect(arch in args.arch, "%s: an unexpected %s slice" % (args.program, arch))

    libraries = read_sdk(args.sdk)
    if not problems.expect(libraries, "%s: no .tbd stubs found" % args.sdk):
        archs = []
    for arch in archs:
        if arch in args.arch:
            check_slice(args, arch, libraries, problems)

    for p in problems.items:
        print(p)
    if problems.items:
        print("%d problem(s) in %s" % (len(problems.items), args.program))
        return 1
    print("%s: slices %s for macOS %s, system libraries only, every import exported by the SDK"
          % (args.program, " ".join(args.arch), args.minos))
    return 0


if __name__ == "__main__":
    sys.exit(main())
