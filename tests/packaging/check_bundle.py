#!/usr/bin/env python3
"""Checks the assembled Fjelltavlaren.app the way Finder, LaunchServices and
codesign will look at it, so a broken bundle is caught on Linux long before it
reaches a Mac.

    check_bundle.py --app DIR --built EXE --source-dir DIR --bundle-id ID
                    --bundle-version V --copyright TEXT

Prints one line per problem and exits 1 if there is any.
"""

import argparse
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import zlib

EXECUTABLE = "fjelltavlaren-installer"
ICON = "Fjelltavlaren.icns"

# Entries macOS knows in an .icns file. RLE icons (24-bit RGB, PackBits-like)
# come with a separate 8-bit mask; the newer slots hold a PNG or JPEG 2000.
RLE_TYPES = {b"is32": 16, b"il32": 32, b"ih32": 48, b"it32": 128}
MASK_TYPES = {b"s8mk": 16, b"l8mk": 32, b"h8mk": 48, b"t8mk": 128}
MASK_OF = {b"is32": b"s8mk", b"il32": b"l8mk", b"ih32": b"h8mk", b"it32": b"t8mk"}
IMAGE_TYPES = {
    b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256,
    b"ic09": 512, b"ic10": 1024, b"ic11": 32, b"ic12": 64, b"ic13": 256,
    b"ic14": 512,
}
META_TYPES = {b"TOC ", b"icnV", b"name", b"info"}

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
JP2_MAGIC = b"\x00\x00\x00\x0cjP  \r\n\x87\n"


class Problems:
    def __init__(self):
        self.items = []

    def add(self, text):
        self.items.append(text)

    def expect(self, cond, text):
        if not cond:
            self.add(text)
        return cond


def project_version(source_dir):
    """The version in the top-level project() call: the one place it is set."""
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"\bproject\s*\(\s*fjelltavlaren\b[^)]*?\bVERSION\s+([0-9][0-9.]*)",
                  text, re.IGNORECASE | re.DOTALL)
    if not m:
        raise SystemExit("check_bundle.py: no project(fjelltavlaren VERSION ...) in "
                         + os.path.join(source_dir, "CMakeLists.txt"))
    return m.group(1)


def unpack_rle(data, expected):
    """Decodes one channel run of the icns RLE scheme; returns (bytes, used)."""
    out = bytearray()
    i = 0
    while len(out) < expected:
        if i >= len(data):
            raise ValueError("RLE data ends early")
        n = data[i]
        i += 1
        if n < 0x80:
            count = n + 1
            if i + count > len(data):
                raise ValueError("RLE literal runs past the end")
            out += data[i:i + count]
            i += count
        else:
            if i >= len(data):
                raise ValueError("RLE repeat without a value")
            out += bytes([data[i]]) * (n - 0x80 + 3)
            i += 1
    if len(out) != expected:
        raise ValueError("RLE run overshoots the channel")
    return bytes(out), i


def png_size(data):
    if data[:8] != PNG_MAGIC or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    # Every chunk must carry a valid CRC, which catches truncation and bit rot.
    i = 8
    seen_end = False
    while i < len(data):
        if i + 8 > len(data):
            raise ValueError("PNG chunk header cut off")
        length, ctype = struct.unpack(">I4s", data[i:i + 8])
        body = data[i + 8:i + 8 + length]
        crc_at = i + 8 + length
        if crc_at + 4 > len(data):
            raise ValueError("PNG chunk cut off")
        (crc,) = struct.unpack(">I", data[crc_at:crc_at + 4])
        if zlib.crc32(ctype + body) & 0xFFFFFFFF != crc:
            raise ValueError("PNG chunk %r has a bad CRC" % ctype)
        i = crc_at + 4
        if ctype == b"IEND":
            seen_end = True
            break
    if not seen_end:
        raise ValueError("PNG has no IEND")
    return struct.unpack(">II", data[16:24])


def jp2_size(data):
    if data[:12] != JP2_MAGIC:
        raise ValueError("not JPEG 2000")

    def boxes(buf, start, end):
        i = start
        while i + 8 <= end:
            length, btype = struct.unpack(">I4s", buf[i:i + 8])
            header = 8
            if length == 1:
                (length,) = struct.unpack(">Q", buf[i + 8:i + 16])
                header = 16
            elif length == 0:
                length = end - i
            if length < header or i + length > end:
                raise ValueError("JPEG 2000 box %r has a bad length" % btype)
            yield btype, i + header, i + length
            i += length

    for btype, body, end in boxes(data, 0, len(data)):
        if btype == b"jp2h":
            for sub, sbody, _ in boxes(data, body, end):
                if sub == b"ihdr":
                    height, width = struct.unpack(">II", data[sbody:sbody + 8])
                    return width, height
    raise ValueError("JPEG 2000 without an image header")


def check_icns(path, problems):
    with open(path, "rb") as f:
        data = f.read()
    if not problems.expect(data[:4] == b"icns", "%s: does not start with 'icns'" % path):
        return
    (total,) = struct.unpack(">I", data[4:8])
    if not problems.expect(total == len(data),
                           "%s: header says %d bytes, file has %d" % (path, total, len(data))):
        return

    entries = {}
    i = 8
    while i < len(data):
        if i + 8 > len(data):
            problems.add("%s: entry header cut off at byte %d" % (path, i))
            return
        etype, length = struct.unpack(">4sI", data[i:i + 8])
        if length < 8 or i + length > len(data):
            problems.add("%s: entry %r at byte %d has a bad length %d" % (path, etype, i, length))
            return
        if etype in entries:
            problems.add("%s: entry %r appears twice" % (path, etype))
        entries[etype] = data[i + 8:i + length]
        i += length

    sizes = set()
    for etype, body in entries.items():
        name = etype.decode("latin-1")
        try:
            if etype in IMAGE_TYPES:
                want = IMAGE_TYPES[etype]
                if body.startswith(PNG_MAGIC):
                    w, h = png_size(body)
                elif body.startswith(JP2_MAGIC):
                    w, h = jp2_size(body)
                else:
                    raise ValueError("neither PNG nor JPEG 2000")
                if (w, h) != (want, want):
                    raise ValueError("is %dx%d, the slot is for %dx%d" % (w, h, want, want))
                sizes.add(want)
            elif etype in RLE_TYPES:
                px = RLE_TYPES[etype]
                pixels = px * px
                # it32 carries four zero bytes before the channels.
                rest = body[4:] if etype == b"it32" else body
                if etype == b"it32" and body[:4] != b"\0\0\0\0":
                    raise ValueError("it32 does not start with four zero bytes")
                for _ in range(3):
                    _, used = unpack_rle(rest, pixels)
                    rest = rest[used:]
                if rest:
                    raise ValueError("%d bytes after the three colour channels" % len(rest))
                mask = entries.get(MASK_OF[etype])
                if mask is None:
                    raise ValueError("has no %s mask" % MASK_OF[etype].decode())
                sizes.add(px)
            elif etype in MASK_TYPES:
                px = MASK_TYPES[etype]
                if len(body) != px * px:
                    raise ValueError("mask has %d bytes, wants %d" % (len(body), px * px))
                # The icon has rounded corners and an opaque middle: a mask
                # that is all one value means a blank or square picture.
                if min(body) != 0 or max(body) < 0xF0:
                    raise ValueError("mask is not transparent at the corners and opaque inside")
            elif etype not in META_TYPES:
                raise ValueError("unknown entry type")
        except ValueError as e:
            problems.add("%s: entry %s: %s" % (path, name, e))

    problems.expect(any(s <= 32 for s in sizes),
                    "%s: no small (16 or 32 px) image for Finder lists" % path)
    problems.expect(any(s >= 512 for s in sizes),
                    "%s: no 512 px or larger image for Retina and Quick Look" % path)


def native_slice_first(priority):
    """Whether LSArchitecturePriority lets each Mac run its own slice of the universal program.
    Apple: with x86_64 first, Apple silicon runs the app under Rosetta. Without the key each
    Mac runs its native slice; with it, arm64 must come first (an Intel Mac skips a slice it
    cannot run)."""
    if priority is None:
        return True
    return (isinstance(priority, list) and priority[:1] == ["arm64"]
            and all(a in ("arm64", "x86_64") for a in priority))


def check_plist(app, args, problems):
    path = os.path.join(app, "Contents", "Info.plist")
    with open(path, "rb") as f:
        raw = f.read()
    problems.expect(re.search(rb"\$\{|@[A-Za-z_][A-Za-z0-9_]*@", raw) is None,
                    "%s: a template placeholder was left unexpanded" % path)
    try:
        plist = plistlib.loads(raw, fmt=plistlib.FMT_XML)
    except Exception as e:  # plistlib raises several types for bad XML
        problems.add("%s: not a valid XML property list: %s" % (path, e))
        return None

    expected = {
        "CFBundleName": "Fjelltavlaren",
        "CFBundleDisplayName": "Fjelltavlaren",
        "CFBundleExecutable": EXECUTABLE,
        "CFBundleIdentifier": args.bundle_id,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": project_version(args.source_dir),
        "CFBundleVersion": args.bundle_version,
        "CFBundleIconFile": ICON,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleDevelopmentRegion": "nb",
        "LSMinimumSystemVersion": "11.0",
        "NSHumanReadableCopyright": args.copyright,
    }
    for key, want in expected.items():
        got = plist.get(key)
        problems.expect(got == want, "Info.plist: %s is %r, expected %r" % (key, got, want))

    problems.expect(native_slice_first(plist.get("LSArchitecturePriority")),
                    "Info.plist: LSArchitecturePriority is %r: an Apple silicon Mac would run the "
                    "universal program under Rosetta; leave the key out, or list arm64 first"
                    % plist.get("LSArchitecturePriority"))

    # Booleans must be real <true/>, not the strings "YES" or "1".
    for key in ("LSUIElement", "NSHighResolutionCapable"):
        got = plist.get(key)
        problems.expect(got is True, "Info.plist: %s is %r, expected <true/>" % (key, got))

    problems.expect(
        re.fullmatch(r"[0-9]+(\.[0-9]+){0,2}", str(plist.get("CFBundleVersion", ""))) is not None,
        "Info.plist: CFBundleVersion must be one to three dot-separated integers")
    problems.expect(
        re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", str(plist.get("CFBundleIdentifier", "")))
        is not None,
        "Info.plist: CFBundleIdentifier is not a reverse-DNS name")

    # Shown to the teacher in the consent dialog, so it must be real Norwegian
    # prose that says what the AppleScript is for.
    usage = plist.get("NSAppleEventsUsageDescription")
    if problems.expect(isinstance(usage, str) and len(usage) >= 30,
                       "Info.plist: NSAppleEventsUsageDescription is missing or too short"):
        lowered = usage.lower()
        problems.expect("fjelltavlaren" in lowered and "applescript" in lowered
                        and any(w in lowered for w in ("meldinger", "spørsmål", "varsler")),
                        "Info.plist: NSAppleEventsUsageDescription does not say, in Norwegian, "
                        "that Fjelltavlaren uses AppleScript for its messages: %r" % usage)

    if shutil.which("plutil") and sys.platform == "darwin":
        lint = subprocess.run(["plutil", "-lint", path], capture_output=True, text=True)
        problems.expect(lint.returncode == 0, "plutil -lint: " + lint.stdout.strip())
    return plist


def check_layout(app, built, problems):
    contents = os.path.join(app, "Contents")
    if not problems.expect(os.path.isdir(contents), "%s: no Contents directory" % app):
        return
    # codesign refuses files it cannot seal in the bundle's root and in
    # Contents/MacOS, so nothing but these may be there.
    top = set(os.listdir(app))
    problems.expect(top == {"Contents"}, "%s: unexpected entries %s" % (app, sorted(top - {"Contents"})))
    entries = set(os.listdir(contents))
    allowed = {"Info.plist", "PkgInfo", "MacOS", "Resources", "_CodeSignature"}
    problems.expect(entries <= allowed and {"Info.plist", "PkgInfo", "MacOS", "Resources"} <= entries,
                    "Contents/ holds %s, expected Info.plist, PkgInfo, MacOS, Resources"
                    % sorted(entries))

    macos_dir = os.path.join(contents, "MacOS")
    if os.path.isdir(macos_dir):
        problems.expect(os.listdir(macos_dir) == [EXECUTABLE],
                        "Contents/MacOS holds %s, expected only %s"
                        % (sorted(os.listdir(macos_dir)), EXECUTABLE))
    exe = os.path.join(macos_dir, EXECUTABLE)
    if problems.expect(os.path.isfile(exe) and not os.path.islink(exe),
                       "Contents/MacOS/%s is missing or not a regular file" % EXECUTABLE):
        problems.expect(os.access(exe, os.X_OK), "Contents/MacOS/%s is not executable" % EXECUTABLE)
        with open(exe, "rb") as a, open(built, "rb") as b:
            problems.expect(a.read() == b.read(),
                            "Contents/MacOS/%s differs from the built program %s" % (EXECUTABLE, built))

    pkginfo = os.path.join(contents, "PkgInfo")
    if os.path.isfile(pkginfo):
        with open(pkginfo, "rb") as f:
            got = f.read()
        problems.expect(got == b"APPL????", "Contents/PkgInfo is %r, expected b'APPL????'" % got)

    icon = os.path.join(contents, "Resources", ICON)
    if problems.expect(os.path.isfile(icon), "Contents/Resources/%s is missing" % ICON):
        check_icns(icon, problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--built", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--bundle-id", required=True)
    ap.add_argument("--bundle-version", required=True)
    ap.add_argument("--copyright", required=True)
    args = ap.parse_args()

    problems = Problems()
    if not os.path.isdir(args.app):
        print("%s: no bundle (was the 'bundle' target built?)" % args.app)
        return 1
    check_layout(args.app, args.built, problems)
    plist = check_plist(args.app, args, problems)
    if plist is not None:
        exe_name = plist.get("CFBundleExecutable", "")
        problems.expect(os.path.isfile(os.path.join(args.app, "Contents", "MacOS", exe_name)),
                        "CFBundleExecutable %r names no file in Contents/MacOS" % exe_name)
        icon_name = plist.get("CFBundleIconFile", "")
        problems.expect(os.path.isfile(os.path.join(args.app, "Contents", "Resources", icon_name)),
                        "CFBundleIconFile %r names no file in Contents/Resources" % icon_name)

    for p in problems.items:
        print(p)
    if problems.items:
        print("%d problem(s) in %s" % (len(problems.items), args.app))
        return 1
    print("%s: bundle is complete" % args.app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
