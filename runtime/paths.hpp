// Where the launcher keeps its files. Every call derives the path from HOME afresh,
// so nothing stale survives a change of the environment.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace runtime {

// HOME; when it is unset or empty, the home directory of the user database's entry for
// this user; the empty text only when neither has one (paths then become relative).
std::string homeDir();
// Joins with "/" and normalises: no doubled or trailing separators.
std::string joinPath(std::initializer_list<std::string_view> parts);
// The directory holding `path`: "/" for a name in the root, "." for a bare name.
std::string parentDir(const std::string& path);

std::string supportDir();  // ~/Library/Application Support/Fjelltavlaren
std::string logPath();     // ~/Library/Logs/Fjelltavlaren.log
std::string htmlPath();    // <supportDir>/fjelltavlaren.html
std::string lockPath();    // <supportDir>/.lock
// <supportDir>/.fjelltavlaren-inn: there while the model's staging folder may stand in
// the container's volume (a launcher ended during a copy leaves it for the next start).
std::string stagingRecordPath();
// <supportDir>/rotsertifikater.pem: the roots the Mac trusts, for the machine and the
// container, where the Mac adds any (see runtime/root_bundle.hpp).
std::string rootBundlePath();
// <supportDir>/.rotsertifikater-<part>: which bundle the machine or the container was
// given (its SHA-256), so a cure is offered only where it can help.
std::string rootsGivenRecordPath(std::string_view part);

}  // namespace runtime
