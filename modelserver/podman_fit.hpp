// Which Podman runs on which Mac. Podman 6 is built for Apple silicon only; 5.x and 6.x
// boot their machine through Apple's Virtualization framework with EFI, which needs
// macOS 13; on macOS 11 and 12 only 4.9 (QEMU) runs. The launcher names the one that
// fits where Podman is missing, and refuses one that cannot run before it creates a
// thing: otherwise the teacher downloads the machine's disk image (about 900 MB) only to
// meet "vfkit exited unexpectedly".
#pragma once

#include <string>

#include "modelserver/podman_release.hpp"
#include "runtime/mac_system.hpp"

namespace modelserver {

// "Podman 6", "Podman 5.8 (den siste versjonen for Mac med Intel-prosessor)" or
// "Podman 4.9 (den siste versjonen for macOS 11 og 12)".
std::string podmanForMac(const runtime::macSystem& mac);

// Whether `release` can run its machine on `mac`: 5.x and 6.x need macOS 13, and 6.x
// has no build for Intel. An unknown release is never refused.
bool podmanRunsOn(const podmanRelease& release, const runtime::macSystem& mac);

// The paragraph after the dialog for a missing Podman: which one, and that installing it
// takes an administrator.
std::string podmanForMacParagraph(const runtime::macSystem& mac);

// The refusal of an installed Podman that cannot run here.
std::string podmanCannotRunText(const podmanRelease& release, const runtime::macSystem& mac);

}  // namespace modelserver
