#include "modelserver/roots_given.hpp"

#include <gtest/gtest.h>

#include <string>

#include "classroom/sha256.hpp"
#include "testing/support/test_support.hpp"

namespace {

using modelserver::rootsPart;
using testsupport::TempDir;

TEST(RootsGiven, APartLacksTheBundleUnlessItsRecordNamesThisOne) {
  const runtime::rootBundle bundle{"/Users/laerer/rotsertifikater.pem", "the roots\n"};
  const std::string digest = classroom::sha256Of("the roots\n");
  struct recordCase {
    const char* what;
    rootsPart part;
    const char* record;  // nullptr: none written
    bool lacks;
  };
  const recordCase cases[] = {
      {"a machine made before", rootsPart::machine, nullptr, true},
      {"a container made before", rootsPart::container, nullptr, true},
      {"a machine given this bundle", rootsPart::machine, "DIGEST", false},
      {"a container given this bundle", rootsPart::container, "DIGEST", false},
      {"a container given an earlier bundle", rootsPart::container, "0123", true},
      {"a 6.x machine that reads the keychains", rootsPart::machine, "import-native-ca", false},
      {"a container is no machine", rootsPart::container, "import-native-ca", true},
  };
  for (const recordCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    testsupport::ScopedEnv scoped("HOME", home.path());
    if (c.record) {
      std::string what = c.record == std::string("DIGEST") ? digest : c.record;
      testsupport::makeSupportDir();
      modelserver::noteRootsGiven(c.part, what);
    }
    EXPECT_EQ(modelserver::lacksRoots(c.part, bundle), c.lacks);
    // Without a bundle nothing can lack one.
    EXPECT_FALSE(modelserver::lacksRoots(c.part, runtime::rootBundle{}));
  }
}

TEST(RootsGiven, TheMountIsReadOnlyAtTheFolderGoReads) {
  EXPECT_EQ(modelserver::rootsMount({"/Users/laerer/Library/Application Support/Fjelltavlaren/"
                                     "rotsertifikater.pem",
                                     "x"}),
            "/Users/laerer/Library/Application Support/Fjelltavlaren/rotsertifikater.pem:"
            "/etc/ssl/certs/fjelltavlaren-rotsertifikater.pem:ro");
}

}  // namespace
