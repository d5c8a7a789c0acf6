#include "base/punycode.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AsciiHostName, WritesInternationalLabelsInPunycode) {
  struct hostCase {
    const char* host;
    const char* expected;
  };
  // The expected forms are what Python's "idna" codec writes for the same names (it
  // refuses the empty label in front of ".bücher.de", which NO_PROXY entries have).
  const hostCase cases[] = {
      {"bücher.de", "xn--bcher-kva.de"},
      {"blåbær.no", "xn--blbr-roah.no"},
      {"ÆØÅ.NO", "xn--5cab8c.no"},
      {"møte.Skole.no", "xn--mte-0na.skole.no"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"Publisher.Test", "publisher.test"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {".bücher.de", ".xn--bcher-kva.de"},
      {"", ""},
      // Not UTF-8: only lowered, never guessed at.
      {"B\xFF.no", "b\xFF.no"},
  };
  for (const hostCase& c : cases) EXPECT_EQ(base::asciiHostName(c.host), c.expected) << c.host;
}

}  // namespace
