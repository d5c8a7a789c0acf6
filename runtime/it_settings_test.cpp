#include "runtime/it_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using runtime::settingFault;
using testsupport::ScopedEnv;
using testsupport::TempDir;

runtime::itSettings fromSeamFile(const std::string& path) {
  ScopedEnv env(runtime::kManagedPreferencesSeam, path);
  return runtime::checkItSettings(runtime::readItValues());
}

runtime::itSettings fromJson(const std::string& json) {
  TempDir dir;
  testsupport::writeFile(dir / "settings.json", json);
  return fromSeamFile(dir / "settings.json");
}

// The log lines `s` makes, without their times.
std::string logged(const runtime::itSettings& s) {
  TempDir dir;
  EXPECT_TRUE(runtime::openRunLog(dir / "log"));
  runtime::logItSettings(s);
  runtime::closeRunLog();
  std::string out;
  std::string log = testsupport::readFile(dir / "log");
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    out += log.substr(at + 10, end - at - 10 + 1);  // "HH:MM:SS  "
    at = end + 1;
  }
  return out;
}

TEST(ItSettings, BothKeysAreTakenAndTheirSourceIsLoggedWithoutTheirValues) {
  SKIP_ON_A_MAC();
  runtime::itSettings s =
      fromJson(R"({"Language": "nn", "PackageFolder": "/Volumes/Skole", "Other": 1})");
  EXPECT_EQ(s.language, texts::standard::nynorsk);
  EXPECT_EQ(s.packageFolder, "/Volumes/Skole");
  EXPECT_TRUE(s.problems.empty());
  EXPECT_FALSE(s.unreadable);
  EXPECT_EQ(logged(s),
            "Innstillinger fra IT: Language (fra en konfigurasjonsprofil), PackageFolder (fra en "
            "konfigurasjonsprofil)\n");
  EXPECT_EQ(fromJson(R"({"Language": "nb"})").language, texts::standard::bokmaal);
}

// A key the user set with `defaults write` is read but is no profile's: it is logged as
// the user's own, and a profile's value for the same key wins over it.
TEST(ItSettings, AUsersOwnValueIsNeverLoggedAsForcedByAProfile) {
  struct layerCase {
    const char* name;
    runtime::keyLayers layers;
    std::optional<std::string> text;
    bool managed;
  };
  const runtime::itValue nn{.isText = true, .text = "nn"};
  const runtime::itValue nb{.isText = true, .text = "nb"};
  runtime::itValue claimed = nb;
  claimed.managed = true;  // whatever a reader marked
  const layerCase cases[] = {
      {"a profile's", {.forcedByProfile = nn}, "nn", true},
      {"the user's own", {.usersOwn = nb}, "nb", false},
      {"the user's own, marked managed by its reader", {.usersOwn = claimed}, "nb", false},
      {"a profile's over the user's", {.forcedByProfile = nn, .usersOwn = nb}, "nn", true},
      {"neither", {}, std::nullopt, false},
  };
  for (const layerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<runtime::itValue> v = runtime::valueOfKey(c.layers);
    ASSERT_EQ(v.has_value(), c.text.has_value());
    if (!v) continue;
    EXPECT_EQ(v->text, *c.text);
    EXPECT_EQ(v->managed, c.managed);
  }

  SKIP_ON_A_MAC();
  runtime::itSettings s =
      fromJson(R"({"PackageFolder": "/Volumes/Skole", "defaults write": {"Language": "nn"}})");
  EXPECT_EQ(s.language, texts::standard::nynorsk);
  EXPECT_EQ(logged(s),
            "Innstillinger fra IT: Language (satt av brukeren selv, ikke av en profil), "
            "PackageFolder (fra en konfigurasjonsprofil)\n");
  s = fromJson(R"({"Language": "nb", "defaults write": {"Language": "nn", "PackageFolder": 1}})");
  EXPECT_EQ(s.language, texts::standard::bokmaal);
  EXPECT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(logged(s),
            "Innstillingen PackageFolder fra IT er ugyldig: den er ikke en tekst\n"
            "Innstillinger fra IT: Language (fra en konfigurasjonsprofil)\n");
}

TEST(ItSettings, AKeyOfTheWrongTypeOrValueIsLoggedOnceAndIgnored) {
  SKIP_ON_A_MAC();
  struct row {
    const char* json;
    const char* line;
  };
  const row rows[] = {
      {R"({"Language": 1})", "Innstillingen Language fra IT er ugyldig: den er ikke en tekst\n"},
      {R"({"Language": "en"})",
       "Innstillingen Language fra IT er ugyldig: den er verken nb eller nn\n"},
      {R"({"Language": "NN "})",
       "Innstillingen Language fra IT er ugyldig: den er verken nb eller nn\n"},
      {R"({"Language": null})", "Innstillingen Language fra IT er ugyldig: den er ikke en tekst\n"},
      {R"({"PackageFolder": ["/Volumes/Skole"]})",
       "Innstillingen PackageFolder fra IT er ugyldig: den er ikke en tekst\n"},
      {R"({"PackageFolder": "Skole"})",
       "Innstillingen PackageFolder fra IT er ugyldig: den er ikke en absolutt sti til en mappe\n"},
      {R"({"PackageFolder": "/Volumes/Sko\nle"})",
       "Innstillingen PackageFolder fra IT er ugyldig: den er ikke en absolutt sti til en mappe\n"},
      {R"({"PackageFolder": ""})",
       "Innstillingen PackageFolder fra IT er ugyldig: den er ikke en absolutt sti til en mappe\n"},
  };
  for (const row& r : rows) {
    runtime::itSettings s = fromJson(r.json);
    EXPECT_FALSE(s.language) << r.json;
    EXPECT_FALSE(s.packageFolder) << r.json;
    EXPECT_EQ(s.problems.size(), 1u) << r.json;
    EXPECT_EQ(logged(s), r.line) << r.json;
  }
  // The other key still counts.
  runtime::itSettings s = fromJson(R"({"Language": 1, "PackageFolder": "/Volumes/Skole"})");
  EXPECT_EQ(s.packageFolder, "/Volumes/Skole");
  EXPECT_EQ(logged(s),
            "Innstillingen Language fra IT er ugyldig: den er ikke en tekst\n"
            "Innstillinger fra IT: PackageFolder (fra en konfigurasjonsprofil)\n");
}

TEST(ItSettings, BadInputIsIgnoredWithOneLogLine) {
  SKIP_ON_A_MAC();
  TempDir dir;
  const std::string big = dir / "big.json";
  {
    // 100 MB of a valid object: more than any settings, refused unread.
    std::string text = R"({"Language": "nn", "x": ")" + std::string(100 * 1000 * 1000, 'a') + "\"}";
    testsupport::writeFile(big, text);
  }
  const std::string deep = dir / "deep.json";
  testsupport::writeFile(
      deep, R"({"Language": )" + std::string(20000, '[') + std::string(20000, ']') + "}");
  testsupport::writeFile(dir / "empty.json", "");
  testsupport::writeFile(dir / "text.json", "Language = nn");
  testsupport::writeFile(dir / "list.json", R"(["Language", "nn"])");
  testsupport::writeFile(dir / "two.json", R"({"Language": "nn"} {})");
  const std::string cases[] = {dir / "missing.json",
                               dir / "empty.json",
                               dir / "text.json",
                               dir / "list.json",
                               dir / "two.json",
                               big,
                               deep,
                               dir.path()};
  for (const std::string& path : cases) {
    runtime::itSettings s = fromSeamFile(path);
    EXPECT_TRUE(s.unreadable) << path;
    EXPECT_FALSE(s.language) << path;
    std::string log = logged(s);
    EXPECT_EQ(log.rfind("Innstillingene fra IT kunne ikke leses: ", 0), 0u) << path << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << path << ": " << log;
  }
}

TEST(ItSettings, WithoutSettingsNothingIsLogged) {
  SKIP_ON_A_MAC();
  ScopedEnv unset(runtime::kManagedPreferencesSeam, std::nullopt);
  runtime::itSettings s = runtime::checkItSettings(runtime::readItValues());
  EXPECT_FALSE(s.language);
  EXPECT_FALSE(s.packageFolder);
  EXPECT_EQ(logged(s), "");
  EXPECT_EQ(logged(fromJson("{}")), "");
}

TEST(ItSettings, InNynorskTheLinesAreNynorsk) {
  SKIP_ON_A_MAC();
  texts::use(texts::standard::nynorsk);
  std::string log = logged(fromJson(R"({"Language": 1, "PackageFolder": "/Volumes/Skole"})"));
  texts::use(texts::standard::bokmaal);
  EXPECT_EQ(log,
            "Innstillinga Language frå IT er ugyldig: ho er ikkje ein tekst\n"
            "Innstillingar frå IT: PackageFolder (frå ein konfigurasjonsprofil)\n");
}

}  // namespace
