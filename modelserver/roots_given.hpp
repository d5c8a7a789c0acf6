// What the Podman machine and the container were given of the Mac's trusted roots: the
// bundle's SHA-256, kept in the support folder, so that the certificate cure is offered
// only where one of them lacks what the Mac trusts now.
#pragma once

#include <string>
#include <string_view>

#include "runtime/root_bundle.hpp"

namespace modelserver {

enum class rootsPart { machine, container };

// Where the container finds the bundle: Go on Linux reads every file in /etc/ssl/certs,
// so the school's roots join the image's own.
inline constexpr std::string_view kRootsInContainer =
    "/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem";
// What a 6.x machine's record holds: it reads the Mac's keychains at every start, and so
// never lacks what the Mac trusts once it has been started.
inline constexpr std::string_view kNativeCaRecord = "import-native-ca";

// The `run` volume that gives the container the bundle, read only.
std::string rootsMount(const runtime::rootBundle& bundle);

// The bundle's SHA-256, as the records hold it.
std::string bundleDigest(const runtime::rootBundle& bundle);

// Records that `part` was given `what` (a digest, or kNativeCaRecord). A record that
// cannot be written only means the cure may be offered once too often.
void noteRootsGiven(rootsPart part, std::string_view what);

// Whether `part` lacks this run's bundle: the bundle is used, and the part's record
// names another one (or none, for a part made before, or by hand).
bool lacksRoots(rootsPart part, const runtime::rootBundle& bundle);

}  // namespace modelserver
