// Finding the classroom package: beside the app (a stick or a share with both), on a
// mounted volume, or where IT's management tools put it. Looked for only when a start
// needs the image or the model, and at most once per run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "classroom/package_folder.hpp"
#include "runtime/it_settings.hpp"

namespace classroom {

inline constexpr const char* kVolumesDir = "/Volumes";
inline constexpr const char* kManagedDir = "/Library/Application Support/Fjelltavlaren";

// The folder that holds the app: for ".../X.app/Contents/MacOS/program" the folder
// holding X.app; for a program outside a bundle, the folder holding the program.
std::string appFolder(const std::string& programPath);

// The candidate Fjelltavlaren-pakke folders, in the order they are tried: first those of
// IT's PackageFolder (itPackagePlaces), then beside the app, then on each volume under
// `volumesDir` in name order that this user or the system mounted, then in `managedDir`.
std::vector<std::string> packagePlaces(
    const std::string& programPath, const std::string& volumesDir = kVolumesDir,
    const std::string& managedDir = kManagedDir,
    const std::optional<std::string>& itFolder = runtime::itSettingsOfThisRun().packageFolder);

// The places of IT's PackageFolder, a folder that holds Fjelltavlaren-pakke or is one
// (a share mounted at /Volumes/Skole, say): Fjelltavlaren-pakke in it, then the folder
// itself. Held to what every other place is held to: a folder that is missing, a link,
// no folder, or another user's (or on a volume another user mounted) gives no place, and
// the log says why.
std::vector<std::string> itPackagePlaces(const std::string& folder);

// Whether `place` is one where IT puts a package: the managed folder's, or IT's
// PackageFolder's (never the one beside the app or on a volume found by name).
bool isItsPlace(
    const std::string& place, const std::string& managedDir = kManagedDir,
    const std::optional<std::string>& itFolder = runtime::itSettingsOfThisRun().packageFolder);

// The first place holding a usable pakke.json; logs what it found and every package it
// passed over, and why.
std::optional<classroomPackage> findPackage(const std::vector<std::string>& places);

// One search per run, made on the first ask.
class packageSearch {
 public:
  // Without places: those of this program's own path and the Mac's fixed folders.
  packageSearch() = default;
  // `itsPlaces`: every one of them counts as a place where IT puts a package (a test's
  // stand-in for the managed folder).
  explicit packageSearch(std::vector<std::string> places, bool itsPlaces = false)
      : places_(std::move(places)), itsPlaces_(itsPlaces) {}

  // The package, or nullptr when there is none.
  const classroomPackage* get();

 private:
  std::optional<std::vector<std::string>> places_;
  bool itsPlaces_ = false;
  bool searched_ = false;
  std::optional<classroomPackage> found_;
};

}  // namespace classroom
