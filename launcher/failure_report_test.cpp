#include "launcher/failure_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "runtime/paths.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

const std::string kManual = "\n\nSe også kapittel 9 Feilsøking i bruksanvisningen.";
const std::string kNoSpace = "Det er for lite ledig diskplass. Frigjør minst 15 GB og prøv igjen.";

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Characters (code points) in valid UTF-8: the bytes that do not continue one.
size_t characters(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A command that failed with one endless line, as a full disk's tool may print it.
base::error failedCommand(const std::string& output) {
  bridge::cmdError ce{.cmd = "podman pull docker.io/ollama/ollama", .code = 125, .output = output};
  std::string message = ce.message();
  return base::wrap(base::errorWithPayload(std::move(message), std::move(ce)),
                    "klarte ikke å laste ned Ollama");
}

TEST(FailureDialogText, ShowsAtMost2000CharactersOfTheMessageThenAdviceAndManualWhole) {
  const std::string head =
      "klarte ikke å laste ned Ollama: «podman pull docker.io/ollama/ollama» "
      "avsluttet med feilkode 125\n\n";
  struct textCase {
    const char* what;
    base::error err;
    std::string expected;
  };
  const textCase cases[] = {
      {"a short message stays whole", base::newError("klarte ikke å starte podman: æøå"),
       "klarte ikke å starte podman: æøå" + kManual},
      {"exactly 2000 characters stay whole", base::newError(repeated("ø", 2000)),
       repeated("ø", 2000) + kManual},
      {"a line of 200,000 characters", base::newError(repeated("ø", 200000)),
       repeated("ø", 2000) + " …" + kManual},
      {"the advice comes from the whole output and is shown whole",
       failedCommand(repeated("x", 300000) + " no space left on device"),
       head + repeated("x", 2000 - characters(head)) + " …\n\n" + kNoSpace + kManual},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launcher::failureDialogText(c.err), c.expected);
  }
}

TEST(FailureDialogText, ARepairsOfferComesAfterTheAdviceOrTheMessageBeforeTheManual) {
  const std::string offer = "Trykk «Reparer».";
  EXPECT_EQ(launcher::failureDialogText(failedCommand("no space left on device"), offer),
            "klarte ikke å laste ned Ollama: «podman pull docker.io/ollama/ollama» avsluttet med "
            "feilkode 125\n\nno space left on device\n\n" +
                kNoSpace + "\n\n" + offer + kManual);
  EXPECT_EQ(launcher::failureDialogText(base::newError("Ollama startet ikke"), offer),
            "Ollama startet ikke\n\n" + offer + kManual);
}

using FailureDialog = testsupport::macToolsTest;

TEST_F(FailureDialog, AMessageTooLongForOneArgumentStillGetsItsDialogAndTheLogKeepsItWhole) {
  const std::string message = "klarte ikke å starte Ollama: " + repeated("å", 200000);
  answers("Vis logg\n");
  launcher::reportFailure(base::newError(message));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);  // the dialog, then Console on "Vis logg"
  EXPECT_EQ(c[0]["tool"], "osascript");
  EXPECT_EQ(c[0]["argv"][2], base::boundedText(message, 2000) + kManual);
  EXPECT_EQ(c[1]["argv"], nlohmann::json::array({"-a", "Console", runtime::logPath()}));
  EXPECT_NE(log().find("  FEIL: " + message + "\n"), std::string::npos);
}

}  // namespace
