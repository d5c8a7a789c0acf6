#include "runtime/language_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/preferred_languages.hpp"
#include "testing/support/test_support.hpp"

namespace {

using runtime::languageSource;
using texts::standard;

TEST(LanguageChoice, ITsSettingThenTheFirstNorwegianOfTheMacsLanguagesThenBokmaal) {
  struct row {
    std::optional<standard> fromIt;
    std::vector<std::string> preferred;
    standard want;
    languageSource from;
  };
  const row rows[] = {
      {std::nullopt, {"nn-NO"}, standard::nynorsk, languageSource::macLanguages},
      {std::nullopt, {"nb-NO"}, standard::bokmaal, languageSource::macLanguages},
      {std::nullopt, {"no"}, standard::bokmaal, languageSource::macLanguages},
      {std::nullopt, {"en-US", "nb-NO"}, standard::bokmaal, languageSource::macLanguages},
      {std::nullopt,
       {"en-NO", "de-DE", "nn_NO", "nb-NO"},
       standard::nynorsk,
       languageSource::macLanguages},
      {std::nullopt, {"nb-NO", "nn-NO"}, standard::bokmaal, languageSource::macLanguages},
      {std::nullopt, {"NN-no"}, standard::nynorsk, languageSource::macLanguages},
      {std::nullopt, {"nn"}, standard::nynorsk, languageSource::macLanguages},
      // Not Norwegian, however it begins: "nno", "non" (Old Norse), "nob-x".
      {std::nullopt, {"nno", "non", "en"}, standard::bokmaal, languageSource::fallback},
      {std::nullopt, {}, standard::bokmaal, languageSource::fallback},
      {std::nullopt, {"en-US", "sv-SE"}, standard::bokmaal, languageSource::fallback},
      {standard::nynorsk, {"nb-NO"}, standard::nynorsk, languageSource::itSetting},
      {standard::bokmaal, {"nn-NO"}, standard::bokmaal, languageSource::itSetting},
      {standard::nynorsk, {}, standard::nynorsk, languageSource::itSetting},
  };
  for (const row& r : rows) {
    runtime::languageChoice c = runtime::chooseLanguage(r.fromIt, r.preferred);
    std::string shown = testing::PrintToString(r.preferred);
    EXPECT_EQ(c.standard, r.want) << shown;
    EXPECT_EQ(c.source, r.from) << shown;
  }
}

TEST(LanguageChoice, TheSeamGivesTheListInItsOrderWithoutBlanks) {
  SKIP_ON_A_MAC();
  {
    testsupport::ScopedEnv env(runtime::kPreferredLanguagesSeam, " nn-NO, en-US ,,nb-NO");
    EXPECT_EQ(runtime::preferredLanguages(), (std::vector<std::string>{"nn-NO", "en-US", "nb-NO"}));
  }
  testsupport::ScopedEnv unset(runtime::kPreferredLanguagesSeam, std::nullopt);
  EXPECT_TRUE(runtime::preferredLanguages().empty());
}

}  // namespace
