// What IT sets once for every Mac: keys in the preference domain of the app's bundle
// identifier, pushed by device management as a configuration profile
// (com.apple.ManagedClient.preferences). Read once at start-up; unknown keys are
// ignored, and a key of the wrong type or value is logged and ignored.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "texts/texts.hpp"

namespace runtime {

inline constexpr const char* kItDomain = "no.fjelltavlaren.launcher";
inline constexpr const char* kLanguageKey = "Language";            // "nb" or "nn"
inline constexpr const char* kPackageFolderKey = "PackageFolder";  // searched first

// One key's value as the preferences hold it.
struct itValue {
  bool isText = false;
  std::string text;
  bool managed = false;  // forced by a configuration profile, not the user's own
};

// One key as the host's preferences hold it, by layer: the value a configuration profile
// forces, and the one the user left with `defaults write`; either may be absent. The host's
// reader only sorts what it read into the layers.
struct keyLayers {
  std::optional<itValue> forcedByProfile{};
  std::optional<itValue> usersOwn{};
};
// The key's value as the launcher takes it: a profile's value wins over the user's, as
// CFPreferences merges them, and it alone is managed, whatever the reader marked.
std::optional<itValue> valueOfKey(const keyLayers& layers);

struct [[nodiscard]] itValues {
  std::optional<itValue> language{};
  std::optional<itValue> packageFolder{};
  base::error err{};  // the settings could not be read at all
};
// CFPreferencesCopyAppValue for kItDomain on a Mac. Elsewhere, for tests only, the same
// keys from a JSON object in the file named by kManagedPreferencesSeam (none when unset):
// its keys are a profile's, and those of its object "defaults write" the user's own.
itValues readItValues();

// The test seam's variable; the Mac build never reads it.
inline constexpr const char* kManagedPreferencesSeam = "FJT_TEST_MANAGED_PREFERENCES";

enum class settingFault { notText, notNbOrNn, notAbsoluteFolder };
struct settingProblem {
  std::string key;
  settingFault fault;
};

struct itSettings {
  std::optional<texts::standard> language;
  std::optional<std::string> packageFolder;  // an absolute path
  std::vector<settingProblem> problems;
  std::vector<std::pair<std::string, bool>> used;  // each valid key, and whether managed
  base::error unreadable;
};

// The values, checked.
itSettings checkItSettings(const itValues& raw);

// This run's settings: read and checked on the first call, the same ever after.
const itSettings& itSettingsOfThisRun();

// Logs what the settings had that the log should tell: each bad key once, why the
// settings could not be read, and where the valid keys came from (never their values,
// which may name a share's server or an account). Nothing at all without settings.
void logItSettings(const itSettings& s);

}  // namespace runtime
