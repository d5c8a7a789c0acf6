// Which Podman is installed, and the forms of its command line that differ between the
// releases a Mac may have: 4.9 (macOS 11 and 12), 5.x (the last for Intel) and 6.x.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace modelserver {

struct podmanRelease {
  int major = 0;
  int minor = 0;
  std::string text;  // "5.8.2", as `podman --version` prints it

  // `podman --version` answered with a version.
  bool known() const { return major > 0; }
  // "5.8": the machine's disk image follows the client's major.minor.
  std::string majorMinor() const;
};

// "podman version 5.8.2" (one line); nothing known for any other text.
podmanRelease parsePodmanVersion(std::string_view output);

// `podman --version`, asked once per run before anything is created; unknown (and the
// reason logged) when it does not answer, and then the forms every release accepts.
podmanRelease readPodmanVersion();

// "machine list --format json": 5.3 to 5.8 list the other providers' machines only when
// asked (`--all-providers`); 6.x always lists them all and has no such flag any more.
std::vector<std::string> machineListArguments(const podmanRelease& release);

// The `machine init` flag for a disk image on this Mac: `--image-path` in 4.9, `--image`
// from 5.0. Empty for an unknown release, which is then given none.
std::string_view localImageFlag(const podmanRelease& release);

// The disk a machine boots: "qemu" for 4.9, "applehv" for 5.x and 6.x (libkrun boots the
// same disk as applehv). Empty for an unknown release.
std::string_view machineDiskType(const podmanRelease& release);

// 6.x refuses `--memory` above the host's memory, whether or not it was asked for.
bool refusesMemoryAboveHost(const podmanRelease& release);

// 6.x reads the Mac's keychains itself at every start of a machine made (or set) with
// `--import-native-ca`, and no longer copies the file SSL_CERT_FILE names at init, as
// 4.9 and 5.x do.
bool importsNativeCa(const podmanRelease& release);

}  // namespace modelserver
