#include "classroom/package_search.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/paths.hpp"
#include "runtime/program_path.hpp"
#include "runtime/run_log.hpp"
#include "runtime/volume_owner.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The names in `dir` that are not hidden, in byte order (how a listing sorts them).
std::vector<std::string> volumeNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    // Hidden ones are the system's; a name with a control character is no volume a
    // teacher named, and would reach the log as a line of its own.
    std::string_view name(e->d_name);
    if (name[0] != '.' && std::none_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }))
      names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A volume this user or the system mounted. One that another account of this Mac mounted
// (a disk image it opened shows under /Volumes for everyone) could hold an image of its
// choosing, which the machine would then run: it is passed over, and said so where it
// holds a package.
bool mountedByUsOrTheSystem(const std::string& volume) {
  std::optional<uid_t> owner = runtime::volumeMountedBy(volume);
  if (owner && (*owner == ::getuid() || *owner == 0)) return true;
  const std::string package = runtime::joinPath({volume, kPackageFolderName});
  struct stat st {};
  if (::lstat(package.c_str(), &st) == 0) {
    runtime::logf(texts::packageFromOtherUser, package);
  }
  return false;
}

// Why IT's folder `path` (or the package folder in it) cannot be taken, or "" when it
// can; `absentOk` for the package folder in it, which may well not be there.
std::string refusalOf(const std::string& path, bool absentOk, bool& absent) {
  struct stat st {};
  absent = false;
  if (::lstat(path.c_str(), &st) != 0) {
    absent = true;
    return absentOk ? std::string() : texts::itFolderMissing(path);
  }
  if (S_ISLNK(st.st_mode)) return texts::itFolderRefused(path, texts::itFolderIsLink());
  if (!S_ISDIR(st.st_mode)) return texts::itFolderRefused(path, texts::itFolderNotFolder());
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return texts::itFolderRefused(path, texts::itFolderOtherOwner());
  std::optional<uid_t> mounter = runtime::volumeMountedBy(path);
  if (mounter && *mounter != ::getuid() && *mounter != 0)
    return texts::itFolderRefused(path, texts::itFolderOtherMount());
  return {};
}

}  // namespace

bool isItsPlace(const std::string& place, const std::string& managedDir,
                const std::optional<std::string>& itFolder) {
  if (place == runtime::joinPath({managedDir, kPackageFolderName})) return true;
  return itFolder &&
         (place == *itFolder || place == runtime::joinPath({*itFolder, kPackageFolderName}));
}

std::vector<std::string> itPackagePlaces(const std::string& folder) {
  bool absent = false;
  if (std::string why = refusalOf(folder, false, absent); !why.empty()) {
    runtime::logLine(why);
    return {};
  }
  std::vector<std::string> places;
  const std::string inside = runtime::joinPath({folder, kPackageFolderName});
  if (std::string why = refusalOf(inside, true, absent); !why.empty()) {
    runtime::logLine(why);
  } else if (!absent) {
    places.push_back(inside);
  }
  places.push_back(folder);
  return places;
}

std::string appFolder(const std::string& programPath) {
  std::string macos = runtime::parentDir(programPath);
  std::string contents = runtime::parentDir(macos);
  std::string bundle = runtime::parentDir(contents);
  if (endsWith(macos, "/Contents/MacOS") && endsWith(bundle, ".app")) {
    return runtime::parentDir(bundle);
  }
  return macos;
}

std::vector<std::string> packagePlaces(const std::string& programPath,
                                       const std::string& volumesDir, const std::string& managedDir,
                                       const std::optional<std::string>& itFolder) {
  std::vector<std::string> places;
  if (itFolder) places = itPackagePlaces(*itFolder);
  if (!programPath.empty()) {
    places.push_back(runtime::joinPath({appFolder(programPath), kPackageFolderName}));
  }
  for (const std::string& name : volumeNames(volumesDir)) {
    const std::string volume = runtime::joinPath({volumesDir, name});
    if (mountedByUsOrTheSystem(volume)) {
      places.push_back(runtime::joinPath({volume, kPackageFolderName}));
    }
  }
  places.push_back(runtime::joinPath({managedDir, kPackageFolderName}));
  // IT's folder may be a volume or the managed folder as well: each place once.
  std::vector<std::string> once;
  for (std::string& p : places)
    if (std::find(once.begin(), once.end(), p) == once.end()) once.push_back(std::move(p));
  return once;
}

std::optional<classroomPackage> findPackage(const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    readPackage r = readPackageAt(place);
    if (r.absent) continue;
    if (r.err) {
      runtime::logf(texts::packageNotUsedAt, place, r.err);
      continue;
    }
    runtime::logf(texts::packageFound, place);
    r.package.inItsPlace = isItsPlace(place);
    return std::move(r.package);
  }
  return std::nullopt;
}

const classroomPackage* packageSearch::get() {
  if (!searched_) {
    searched_ = true;
    if (!places_) places_ = packagePlaces(runtime::programPath());
    found_ = findPackage(*places_);
    if (found_ && itsPlaces_) found_->inItsPlace = true;
  }
  return found_ ? &*found_ : nullptr;
}

}  // namespace classroom
