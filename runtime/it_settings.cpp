#include "runtime/it_settings.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "runtime/run_log.hpp"

namespace runtime {

namespace {

std::optional<texts::standard> languageOf(const itValue& v) {
  if (v.text == "nb") return texts::standard::bokmaal;
  if (v.text == "nn") return texts::standard::nynorsk;
  return std::nullopt;
}

// An absolute path without control characters: a folder or a share's mount point.
bool usableFolder(const std::string& path) {
  return path.size() > 1 && path[0] == '/' && std::none_of(path.begin(), path.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

std::string faultText(settingFault f) {
  switch (f) {
    case settingFault::notText:
      return texts::itSettingNotText();
    case settingFault::notNbOrNn:
      return texts::itSettingNotNbOrNn();
    case settingFault::notAbsoluteFolder:
      return texts::itSettingNotAFolder();
  }
  return {};
}

}  // namespace

std::optional<itValue> valueOfKey(const keyLayers& layers) {
  std::optional<itValue> v = layers.forcedByProfile ? layers.forcedByProfile : layers.usersOwn;
  if (v) v->managed = layers.forcedByProfile.has_value();
  return v;
}

itSettings checkItSettings(const itValues& raw) {
  itSettings s;
  s.unreadable = raw.err;
  if (raw.language) {
    std::optional<texts::standard> l =
        raw.language->isText ? languageOf(*raw.language) : std::nullopt;
    if (l) {
      s.language = l;
      s.used.emplace_back(kLanguageKey, raw.language->managed);
    } else {
      s.problems.push_back(
          {kLanguageKey, raw.language->isText ? settingFault::notNbOrNn : settingFault::notText});
    }
  }
  if (raw.packageFolder) {
    if (raw.packageFolder->isText && usableFolder(raw.packageFolder->text)) {
      s.packageFolder = raw.packageFolder->text;
      s.used.emplace_back(kPackageFolderKey, raw.packageFolder->managed);
    } else {
      s.problems.push_back({kPackageFolderKey, raw.packageFolder->isText
                                                   ? settingFault::notAbsoluteFolder
                                                   : settingFault::notText});
    }
  }
  return s;
}

const itSettings& itSettingsOfThisRun() {
  static const itSettings settings = checkItSettings(readItValues());
  return settings;
}

void logItSettings(const itSettings& s) {
  if (s.unreadable) logLine(texts::itSettingsUnreadable(s.unreadable));
  for (const settingProblem& p : s.problems)
    logLine(texts::itSettingInvalid(p.key, faultText(p.fault)));
  if (s.used.empty()) return;
  std::vector<std::string> keys;
  for (const auto& [key, managed] : s.used)
    keys.push_back(
        texts::itSettingFrom(key, managed ? texts::itFromProfile() : texts::itFromUsersOwn()));
  logLine(texts::itSettingsUsed(base::join(keys, ", ")));
}

}  // namespace runtime
