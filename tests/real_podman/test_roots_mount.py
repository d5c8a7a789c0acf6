#!/usr/bin/env python3
"""The container's view of the Mac's roots, against the Podman installed here: a
container run with the launcher's mount of the bundle sees it, byte for byte, at
/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem, and cannot write it.

No image can be pulled here, so the container's image is made from files: Debian's
busybox-static in a tarball, `podman import`ed, removed again at the end. Where
Podman cannot run a container (not installed, not root, no busybox, a kernel or
cgroup set-up it refuses), the test says why and exits 77, which ctest counts as
skipped: it never passes without having run."""
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SKIP = 77
IMAGE = "localhost/fjelltavlaren-roots-test:latest"
HERE = os.path.dirname(os.path.realpath(__file__))
ROOTS_HEADER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "modelserver", "roots_given.hpp")


def launcher_mount_point():
    """Where the launcher mounts the bundle (kRootsInContainer), read from its source so
    this test follows the launcher's own place."""
    with open(ROOTS_HEADER, encoding="utf-8") as f:
        found = re.search(r'kRootsInContainer\s*=\s*"([^"]+)"', f.read())
    return found.group(1)


IN_CONTAINER = launcher_mount_point()
BUSYBOX = "/bin/busybox"
# Ways to run a container, tried in order; the first that runs one is used. A machine
# that is itself a container may lack CAP_SYS_RESOURCE (Podman's rlimits then fail)
# and mount cgroups v1 beside v2, which crun refuses and runc takes.
WAYS = [
    ("Podman's defaults", [], []),
    ("runc, cgroupfs and this machine's own limits",
     ["--runtime", "runc", "--cgroup-manager", "cgroupfs"],
     ["--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]),
]
PEM = ("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUSkolenettRotCA\n"
       "-----END CERTIFICATE-----\n")


def podman(global_args, *args, stdin=None, timeout=120):
    return subprocess.run(["podman"] + global_args + list(args), capture_output=True, text=True,
                          timeout=timeout, input=stdin)


def image_tarball(folder):
    """A root file system of busybox alone: sh, cat and test are its applets."""
    path = os.path.join(folder, "rootfs.tar")
    with tarfile.open(path, "w") as tar:
        tar.add(BUSYBOX, arcname="bin/busybox")
        for applet in ("sh", "cat", "test", "echo"):
            link = tarfile.TarInfo("bin/" + applet)
            link.type, link.linkname = tarfile.SYMTYPE, "busybox"
            tar.addfile(link)
        for folder_name in ("etc/ssl/certs", "tmp"):
            entry = tarfile.TarInfo(folder_name)
            entry.type, entry.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(entry)
    return path


class ContainerSeesTheBundle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="fjt-real-podman-")
        done = podman([], "import", image_tarball(cls.work), IMAGE)
        if done.returncode != 0:
            raise unittest.SkipTest("podman import failed: " + done.stderr.strip())
        cls.way = None
        tried = []
        for name, global_args, run_args in WAYS:
            probe = podman(global_args, "run", "--rm", "--network", "none", *run_args, IMAGE,
                           "sh", "-c", "echo ready")
            if probe.returncode == 0 and probe.stdout.strip() == "ready":
                cls.way = (name, global_args, run_args)
                break
            tried.append("%s: %s" % (name, (probe.stderr.strip() or probe.stdout.strip())[-300:]))
        if cls.way is None:
            raise unittest.SkipTest("Podman cannot run a container here: " + "; ".join(tried))

    @classmethod
    def tearDownClass(cls):
        podman([], "rmi", "-f", IMAGE)
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_the_place_is_among_the_folders_go_reads(self):
        self.assertEqual(IN_CONTAINER, "/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem")

    def test_the_bundle_is_there_whole_and_read_only(self):
        _, global_args, run_args = self.way
        bundle = os.path.join(self.work, "rotsertifikater.pem")
        with open(bundle, "w", encoding="ascii") as f:
            f.write(PEM)
        os.chmod(bundle, 0o644)
        script = ('cat "$0"; if echo changed >> "$0" 2>/dev/null; then echo WRITTEN; '
                  'else echo REFUSED; fi')
        done = podman(global_args, "run", "--rm", "--network", "none", *run_args,
                      "-v", bundle + ":" + IN_CONTAINER + ":ro", IMAGE,
                      "sh", "-c", script, IN_CONTAINER)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, PEM + "REFUSED\n")
        with open(bundle, encoding="ascii") as f:
            self.assertEqual(f.read(), PEM)  # and the Mac's file is as it was

    def test_without_the_mount_the_file_is_not_there(self):
        _, global_args, run_args = self.way
        done = podman(global_args, "run", "--rm", "--network", "none", *run_args, IMAGE,
                      "sh", "-c", 'if test -e "$0"; then echo THERE; else echo ABSENT; fi',
                      IN_CONTAINER)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "ABSENT\n")


def main():
    if not shutil.which("podman"):
        print("skipped: podman is not installed (scripts/lib/deps.sh installs Debian's)")
        return SKIP
    if os.geteuid() != 0:
        print("skipped: the container is run rootful, and this is not root")
        return SKIP
    if not os.path.isfile(BUSYBOX):
        print("skipped: no %s to make the image from (Debian's busybox-static)" % BUSYBOX)
        return SKIP
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ContainerSeesTheBundle)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.skipped and result.testsRun == len(result.skipped):
        print("skipped: %s" % result.skipped[0][1])
        return SKIP
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
