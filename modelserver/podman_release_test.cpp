#include "modelserver/podman_release.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

TEST(PodmanRelease, ReadsTheVersionLineAndNothingElse) {
  struct versionCase {
    const char* output;
    int major;
    int minor;
    const char* text;
  };
  const versionCase cases[] = {
      {"podman version 5.8.2\n", 5, 8, "5.8.2"},
      {"podman version 4.9.5", 4, 9, "4.9.5"},
      {"podman version 6.0.0-rc1\n", 6, 0, "6.0.0-rc1"},
      {"podman version 6.1\n", 6, 1, "6.1"},
      {"", 0, 0, ""},
      {"podman version\n", 0, 0, ""},
      {"podman version five\n", 0, 0, ""},
      {"podman version 5\n", 0, 0, ""},
      {"podman version 5.8.2 extra\n", 0, 0, ""},
      {"Podman Engine 5.8.2\n", 0, 0, ""},
      {"bash: podman: Bad CPU type in executable\n", 0, 0, ""},
  };
  for (const versionCase& c : cases) {
    modelserver::podmanRelease r = modelserver::parsePodmanVersion(c.output);
    EXPECT_EQ(r.major, c.major) << c.output;
    EXPECT_EQ(r.minor, c.minor) << c.output;
    EXPECT_EQ(r.text, c.text) << c.output;
    EXPECT_EQ(r.known(), c.major > 0) << c.output;
  }
}

// What the launcher relies on that differs between the releases a Mac may have.
TEST(PodmanRelease, EachReleaseGetsItsOwnForms) {
  struct formCase {
    const char* version;
    const char* list;
    const char* imageFlag;
    const char* disk;
    bool capsMemory;
  };
  const formCase cases[] = {
      {"4.9.5", "machine list --format json", "--image-path", "qemu", false},
      {"5.0.0", "machine list --format json", "--image", "applehv", false},
      {"5.2.5", "machine list --format json", "--image", "applehv", false},
      {"5.3.0", "machine list --format json --all-providers", "--image", "applehv", false},
      {"5.8.2", "machine list --format json --all-providers", "--image", "applehv", false},
      {"6.0.0", "machine list --format json", "--image", "applehv", true},
      {"6.1.0", "machine list --format json", "--image", "applehv", true},
      // `podman --version` did not answer: what every release takes, and no disk image.
      {"", "machine list --format json", "", "", false},
  };
  for (const formCase& c : cases) {
    modelserver::podmanRelease r =
        modelserver::parsePodmanVersion(std::string("podman version ") + c.version);
    EXPECT_EQ(base::join(modelserver::machineListArguments(r), " "), c.list) << c.version;
    EXPECT_EQ(modelserver::localImageFlag(r), c.imageFlag) << c.version;
    EXPECT_EQ(modelserver::machineDiskType(r), c.disk) << c.version;
    EXPECT_EQ(modelserver::refusesMemoryAboveHost(r), c.capsMemory) << c.version;
  }
  EXPECT_EQ(modelserver::parsePodmanVersion("podman version 5.8.2").majorMinor(), "5.8");
}

}  // namespace
