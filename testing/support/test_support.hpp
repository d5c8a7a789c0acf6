// Shared by the C++ tests: scratch directories, environment changes that undo
// themselves, and the stand-in servers under testing/ started as real processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

std::string testingDir();  // the source folder testing/
std::string python();      // the Python 3 the stand-ins run with

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) a variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool exists(const std::string& path);
// One JSON value per line; lines that do not parse are skipped.
std::vector<nlohmann::json> readJsonLines(const std::string& path);

// A stand-in server (a Python script under testing/) on a free loopback port. It is
// stopped when this goes away.
class StandInServer {
 public:
  // `args` come after the script; "--port 0 --port-file F" are added.
  StandInServer(const std::string& script, std::vector<std::string> args);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;
  int port() const { return port_; }
  std::string baseUrl(const std::string& host = "127.0.0.1") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A process that stays alive until it goes away: for checks on inheritance.
pid_t spawnProcess(const std::vector<std::string>& argv);
void killAndReap(pid_t pid);

}  // namespace testsupport
