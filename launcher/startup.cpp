#include "launcher/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "runtime/it_settings.hpp"
#include "runtime/language_choice.hpp"
#include "runtime/paths.hpp"
#include "runtime/preferred_languages.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

runtime::languageChoice& chosenLanguage() {
  static runtime::languageChoice choice;
  return choice;
}

// mkdir -p with mode 755; errors are ignored by the caller.
void makeDirs(const std::string& path) {
  if (path.empty()) return;
  std::string sofar;
  for (const std::string& part : base::split(path, '/')) {
    sofar += part;
    if (!part.empty()) ::mkdir(sofar.c_str(), 0755);
    sofar += '/';
  }
}

}  // namespace

std::string widenedSearchPath(const char* oldPath) {
  // Finder starts apps with a bare PATH; Podman and the Mac tools live in these.
  static const char* const kToolDirs[] = {"/opt/local/bin",
                                          "/opt/local/sbin",
                                          "/opt/podman/bin",
                                          "/opt/homebrew/bin",
                                          "/usr/local/bin",
                                          "/usr/bin",
                                          "/bin",
                                          "/usr/sbin",
                                          "/sbin"};
  std::string out;
  for (const char* dir : kToolDirs) {
    out += dir;
    out += ':';
  }
  out += oldPath ? oldPath : "";
  return out;
}

void chooseStandard() {
  const std::vector<std::string> preferred = runtime::preferredLanguages();
  // The Mac's language first, so that what reading IT's settings may have to say (a file
  // that cannot be read, which then gives no language) is said in the standard chosen.
  texts::use(runtime::chooseLanguage(std::nullopt, preferred).standard);
  chosenLanguage() = runtime::chooseLanguage(runtime::itSettingsOfThisRun().language, preferred);
  texts::use(chosenLanguage().standard);
}

void prepareStartup() {
  std::string path = widenedSearchPath(std::getenv("PATH"));
  ::setenv("PATH", path.c_str(), 1);
  makeDirs(runtime::supportDir());
  makeDirs(runtime::parentDir(runtime::logPath()));
  if (!runtime::openRunLog(runtime::logPath())) return;
  runtime::writeRunHeader();
  const runtime::languageChoice& language = chosenLanguage();
  if (language.standard == texts::standard::nynorsk) {
    runtime::logLine(texts::languageInUse(language.source == runtime::languageSource::itSetting
                                              ? texts::languageFromIt()
                                              : texts::languageFromMac()));
  }
  runtime::logItSettings(runtime::itSettingsOfThisRun());
}

}  // namespace launcher
