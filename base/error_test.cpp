#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

struct detail {
  int code;
};

TEST(Error, WrapPrefixesContextAndKeepsCause) {
  base::error inner = base::newError("disk full");
  base::error outer = base::wrap(inner, "klarte ikke å lagre");
  EXPECT_EQ(outer.message(), "klarte ikke å lagre: disk full");
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_FALSE(inner.cause());
}

TEST(Error, TextCopyCarriesNoCause) {
  base::error inner = base::newError("x");
  base::error copy = base::newError(fmt::format("klarte ikke: {}", inner));
  EXPECT_EQ(copy.message(), "klarte ikke: x");
  EXPECT_FALSE(copy.cause());
}

TEST(Error, AbortedIsKnownByIdentityOnly) {
  EXPECT_TRUE(base::errAborted);
  EXPECT_EQ(base::errAborted.message(), "");
  base::error lookalike = base::newError("");
  EXPECT_TRUE(lookalike);
  EXPECT_FALSE(lookalike == base::errAborted);
  base::error copy = base::errAborted;
  EXPECT_TRUE(copy == base::errAborted);
  EXPECT_FALSE(base::error());
}

TEST(Error, PayloadIsFoundAlongTheCauseChain) {
  base::error leaf = base::errorWithPayload("failed", detail{7});
  base::error top = base::wrap(base::wrap(leaf, "b"), "a");
  const detail* d = base::findPayload<detail>(top);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(top.message(), "a: b: failed");
  EXPECT_EQ(base::findPayload<detail>(base::newError("failed")), nullptr);
  EXPECT_EQ(base::findPayload<int>(top), nullptr);
}

TEST(Error, TextFromOutsideIsLoggedOnOneLineWrappedOrNot) {
  base::error server = base::fromOutside(base::newError("a\nb\r\x1b"));
  EXPECT_EQ(server.message(), "a\nb\r\x1b");
  EXPECT_EQ(fmt::format("{}", server), "a\\nb\\r\\x1b");
  base::error wrapped = base::wrap(server, "ctx");
  EXPECT_TRUE(wrapped.holdsOutsideText());
  EXPECT_EQ(fmt::format("{}", wrapped), "ctx: a\\nb\\r\\x1b");
  // Every message is escaped for the log, whoever wrote it: a path or a name in it may
  // hold a line break.
  base::error own = base::newError("klarte ikke å åpne /Volumes/A\n12:00:00  B");
  EXPECT_EQ(fmt::format("{}", own), "klarte ikke å åpne /Volumes/A\\n12:00:00  B");
  // Only a command's output keeps its lines, also under the contexts that wrap it; the
  // command's line in the head does not.
  const std::string head = "«x\ny» avsluttet med feilkode 1";
  // Its CR LF line ends stay, as the dialog shows them; a lone carriage return does not.
  base::error failed =
      base::withCommandOutput(base::newError(head + "\n\nlinje\r\nto\rtre"), head.size(), 100);
  EXPECT_EQ(fmt::format("{}", failed), "«x\\ny» avsluttet med feilkode 1\n\nlinje\r\nto\\rtre");
  EXPECT_EQ(fmt::format("{}", base::wrap(base::wrap(failed, "b\r\n"), "a")),
            "a: b\\r\\n: «x\\ny» avsluttet med feilkode 1\n\nlinje\r\nto\\rtre");
  // A message of its own over it does not repeat the output, and keeps no lines.
  EXPECT_EQ(fmt::format("{}", base::errorWithCause("mangler\n", failed)), "mangler\\n");
}

TEST(Error, ACauseTheMessageDoesNotRepeatStaysOnTheChain) {
  base::error cause = base::newError("Recv failure: Connection reset by peer");
  base::error err = base::errorWithCause("mangler", cause);
  EXPECT_EQ(err.message(), "mangler");
  EXPECT_EQ(err.cause(), cause);
}

}  // namespace
