// What the Mac trusts: the root certificates of its System Roots (Apple's own) and those
// the admin and user trust-settings domains mark as trusted, the way device management
// installs a school's root that re-signs encrypted traffic. Each platform answers in its
// own file; off a Mac the test seam FJT_TEST_TRUSTED_ROOTS names a PEM file that stands
// for the roots the school adds.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace runtime {

inline constexpr const char* kTrustedRootsSeam = "FJT_TEST_TRUSTED_ROOTS";

struct [[nodiscard]] macRoots {
  // Every root the Mac trusts, Apple's own and the added ones, as one PEM bundle: a Linux
  // program given it as SSL_CERT_FILE takes it instead of its own bundle.
  std::string pem;
  // The subjects' common names of the roots the admin or user domain adds, in the order
  // found; empty when the Mac adds none (then the bundle is not used).
  std::vector<std::string> addedNames;
  base::error err;
};

// Read afresh on each call.
macRoots readMacRoots();

}  // namespace runtime
