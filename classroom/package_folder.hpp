// A classroom package as it lies on a stick, a share or a managed folder: the folder
// opened once, and every file in it opened relative to that folder by a plain name, so
// nothing pakke.json says can reach a file outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "classroom/package_index.hpp"

namespace classroom {

struct [[nodiscard]] openedFile {
  base::UniqueFd fd;
  int64_t bytes = 0;
  base::error err;
};

// `name` in the folder `dirFd`, for reading: a regular file reached without following a
// link (a symbolic link is refused, and so is a file with a second hard link, which may
// be anywhere), never a FIFO or a device that could hang the launcher.
openedFile openInFolder(int dirFd, std::string_view name);

struct classroomPackage {
  std::string dir;       // the Fjelltavlaren-pakke folder
  base::UniqueFd dirFd;  // that folder, open: every file is looked up in it
  packageIndex index;
  // Where IT puts a package (its PackageFolder, the managed folder): set by the search.
  bool inItsPlace = false;
  // pakke.json was root's and writable by nobody else, as its open descriptor showed.
  bool indexOnlyRoots = false;

  // The path podman is given for a file the index names.
  std::string pathOf(std::string_view file) const { return dir + "/" + std::string(file); }
};

struct [[nodiscard]] readPackage {
  classroomPackage package;
  bool absent = false;  // no such folder: nothing to say about it
  base::error err;      // a folder whose pakke.json cannot be used, and why
};

// The package in `dir` (a Fjelltavlaren-pakke folder), with its pakke.json read and
// decoded; a folder without one is no package (`err` says so).
readPackage readPackageAt(const std::string& dir);
// The same for a folder already open (`dir` names it in messages).
readPackage readPackageIn(base::UniqueFd dirFd, const std::string& dir);

}  // namespace classroom
