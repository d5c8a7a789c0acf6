#!/usr/bin/env python3
"""scripts/check-portability on a copy of fixtures/portable, broken on purpose,
and on the product itself.

    test_check_portability.py --root REPO
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures", "portable")


def run_checker(root):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-portability"), root],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.splitlines(), proc.stderr


class CheckPortability(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fjt-portability.")
        self.tree = os.path.join(self.tmp, "tree")
        shutil.copytree(FIXTURE, self.tree)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def insert_after_marker(self, rel, line_text, marker="// insertion point"):
        """Puts line_text after the marker line; returns its 1-based line number."""
        path = os.path.join(self.tree, rel)
        with open(path) as f:
            lines = f.read().split("\n")
        at = next(i for i, line in enumerate(lines) if marker in line) + 1
        lines.insert(at, line_text)
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return at + 1

    def write(self, rel, text):
        path = os.path.join(self.tree, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_fixture_is_clean(self):
        # The fixture has pipe2/epoll/accept4 in comments and strings, a
        # list::splice member call, Linux calls under #ifdef __linux__ and
        # #if 0, Linux-only code in *_test.cpp, testing/ and bench/, and
        # macOS-only names in __APPLE__ regions of allowed files.
        rc, out, err = run_checker(self.tree)
        self.assertEqual((rc, out), (0, []), err)
        self.assertIn("4 file(s) scanned", err)

    def test_added_pipe2_call_is_reported_at_its_line(self):
        line = self.insert_after_marker("launcher/spawn.cpp", "    pipe2(fds, O_CLOEXEC);")
        rc, out, _ = run_checker(self.tree)
        self.assertEqual(rc, 1)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith("launcher/spawn.cpp:%d: pipe2()" % line), out)

    def test_macos_only_name_must_be_in_an_apple_region(self):
        body = ("#include <fcntl.h>\n"                     # 1
                "int flush(int fd) {\n"                    # 2
                "%s"
                "}\n")
        inside = "#if defined(__APPLE__)\n    return fcntl(fd, F_FULLFSYNC);\n#endif\n    return 0;\n"
        outside = "    return fcntl(fd, F_FULLFSYNC);\n"
        in_else = ("#ifndef __APPLE__\n    return 0;\n#else\n"
                   "    return fcntl(fd, F_FULLFSYNC);\n#endif\n")
        in_linux = "#ifdef __linux__\n    return fcntl(fd, F_FULLFSYNC);\n#endif\n    return 0;\n"
        cases = [
            ("inside #if defined(__APPLE__)", inside, 0, None),
            ("#else of #ifndef __APPLE__", in_else, 0, None),
            ("outside any region", outside, 1, 3),
            ("inside #ifdef __linux__", in_linux, 1, 4),
        ]
        for name, snippet, want_rc, want_line in cases:
            with self.subTest(name):
                self.write("base/flush_apple.cpp", body % snippet)
                rc, out, err = run_checker(self.tree)
                self.assertEqual(rc, want_rc, out)
                if want_line:
                    self.assertEqual(out, ["base/flush_apple.cpp:%d: F_FULLFSYNC is macOS-only: "
                                           "keep it inside #ifdef __APPLE__" % want_line])

    def test_macos_only_name_outside_a_macos_file_is_reported(self):
        line = self.insert_after_marker(
            "launcher/spawn.cpp", "#ifdef __APPLE__\n    rc |= POSIX_SPAWN_CLOEXEC_DEFAULT;\n#endif")
        rc, out, _ = run_checker(self.tree)
        self.assertEqual(rc, 1)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith("launcher/spawn.cpp:%d: POSIX_SPAWN_CLOEXEC_DEFAULT belongs in a file "
                                          "for macOS code" % (line + 1)), out)

    def test_a_file_for_linux_only_may_use_linux_calls_but_no_macos_names(self):
        body = ("#include <spawn.h>\n"                                         # 1
                "int closeRest(posix_spawn_file_actions_t& a) {\n"             # 2
                "    return posix_spawn_file_actions_addclosefrom_np(&a, 3);\n"  # 3
                "}\n")
        apple = "#ifdef __APPLE__\nshort f = POSIX_SPAWN_CLOEXEC_DEFAULT;\n#endif\n"  # 5-7
        cases = [
            ("named *_linux.cpp", "bridge/close_linux.cpp", body, None),
            ("named otherwise", "bridge/close.cpp", body,
             "bridge/close.cpp:3: posix_spawn_file_actions_addclosefrom_np() is glibc-only"),
            ("with a macOS name", "bridge/close_linux.cpp", body + apple,
             "bridge/close_linux.cpp:6: POSIX_SPAWN_CLOEXEC_DEFAULT belongs in a file for macOS code"),
        ]
        for name, rel, text, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.tree)
                shutil.copytree(FIXTURE, self.tree)
                self.write(rel, text)
                rc, out, err = run_checker(self.tree)
                if want is None:
                    self.assertEqual((rc, out), (0, []), err)
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(len(out), 1, out)
                    self.assertTrue(out[0].startswith(want), out)

    def test_a_ca_file_for_libcurl_is_reported_where_a_mac_would_compile_it(self):
        """On a Mac the system's libcurl checks against the keychain; a CA file or folder
        would make it ignore the keychain, so only the tests' seam may set one there."""
        seam = "    if (!options_.caFile.empty()) o.set(CURLOPT_CAINFO, options_.caFile.c_str());\n"
        head = "void apply(optionList& o) {\n"  # line 1
        cases = [
            ("the tests' seam in the client", "base/http_client.cpp", seam, None),
            ("the seam's words in another file", "base/other_client.cpp", seam,
             "base/other_client.cpp:2: CURLOPT_CAINFO makes the Mac's libcurl ignore the keychain"),
            ("a bundle for the Mac alone", "base/http_client.cpp",
             '#ifdef __APPLE__\n    o.set(CURLOPT_CAINFO, "/etc/ssl/cert.pem");\n#endif\n',
             "base/http_client.cpp:3: CURLOPT_CAINFO makes the Mac's libcurl ignore the keychain"),
            ("a folder everywhere", "base/http_client.cpp",
             '    o.set(CURLOPT_CAPATH, "/etc/ssl/certs");\n',
             "base/http_client.cpp:2: CURLOPT_CAPATH makes the Mac's libcurl ignore the keychain"),
            ("the proxy's bundle in a file for the Mac", "base/trust_apple.cpp",
             '    o.set(CURLOPT_PROXY_CAINFO, "/etc/ssl/cert.pem");\n',
             "base/trust_apple.cpp:2: CURLOPT_PROXY_CAINFO makes the Mac's libcurl ignore the keychain"),
            ("a bundle for Linux alone", "base/http_client.cpp",
             '#ifndef __APPLE__\n    o.set(CURLOPT_CAINFO, "/etc/ssl/certs/ca-certificates.crt");\n'
             '#endif\n', None),
        ]
        for name, rel, snippet, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.tree)
                shutil.copytree(FIXTURE, self.tree)
                self.write(rel, head + snippet + "}\n")
                rc, out, err = run_checker(self.tree)
                if want is None:
                    self.assertEqual((rc, out), (0, []), err)
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(len(out), 1, out)
                    self.assertTrue(out[0].startswith(want), out)

    def test_other_linux_only_code_is_reported(self):
        cases = {
            "header": ("#include <sys/epoll.h>", "<sys/epoll.h>"),
            "flag in socket()": ("    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);", "SOCK_CLOEXEC"),
            "/proc path": ('    const char* exe = "/proc/self/exe";', "/proc"),
            "Linux sendfile": ("    sendfile(1, 0, nullptr, 4096);", "four arguments"),
            "std::format": ('    auto s = std::format("{}", rc);', "fmt"),
        }
        for name, (code, reason) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.tree)
                shutil.copytree(FIXTURE, self.tree)
                line = self.insert_after_marker("launcher/spawn.cpp", code)
                rc, out, _ = run_checker(self.tree)
                self.assertEqual(rc, 1)
                self.assertEqual(len(out), 1, out)
                self.assertTrue(out[0].startswith("launcher/spawn.cpp:%d: " % line), out)
                self.assertIn(reason, out[0])

    def test_product_is_clean(self):
        rc, out, err = run_checker(ROOT)
        self.assertEqual(rc, 0, "\n".join(out))
        self.assertEqual(out, [])
        if any(os.path.isdir(os.path.join(ROOT, d)) for d in ("base", "launcher")):
            self.assertNotIn(" 0 file(s) scanned", err)

    def test_bad_root_is_a_usage_error(self):
        rc, out, err = run_checker(os.path.join(self.tmp, "missing"))
        self.assertEqual(rc, 2)
        self.assertIn("not a directory", err)


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args, rest = ap.parse_known_args()
    ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
