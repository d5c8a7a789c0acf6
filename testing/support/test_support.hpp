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
// The launcher's support folder under the current HOME, as start-up makes it: where the
// page and the lock are kept. A test that cannot make it fails there.
void makeSupportDir();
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

// A throwaway certificate authority and a server certificate signed by it, made by
// testing/make_test_ca.sh in `dir` for `hosts` (localhost and 127.0.0.1 are always
// named too). Throws when the script fails.
class TestCa {
 public:
  explicit TestCa(std::string dir, const std::vector<std::string>& hosts = {"publisher.test"});
  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }  // what a client trusts
  std::string certFile() const { return dir_ + "/server.pem"; }
  std::string keyFile() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

// The publisher stand-in (fake_publisher.py) with `ca`'s server certificate, behaving as
// `scenario` (a JSON object, see the script) and appending every request it reads to
// `record` when one is named.
class StandInPublisher {
 public:
  StandInPublisher(const TestCa& ca, const std::string& scenario, const std::string& record = "");
  int port() const { return server_.port(); }
  // Where the page is on this server, by a name the certificate holds.
  std::string pageUrl(const std::string& host = "localhost") const;

 private:
  TempDir dir_;  // holds the scenario file
  StandInServer server_;
};

// A TCP socket listening on a free loopback port, closed when this goes away: for a
// test's own little server.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago, for a server that is told its port and
// started later (by a stand-in, say).
int freeLoopbackPort();

// A process that stays alive until it goes away: for checks on inheritance.
pid_t spawnProcess(const std::vector<std::string>& argv);
void killAndReap(pid_t pid);
// Whether a process that is not our child is gone within a second. A killed one is
// reaped by whoever inherits it, sometimes much later: a zombie counts as gone.
bool goneSoon(pid_t pid);

}  // namespace testsupport

// For a test of a test seam (FJT_TEST_…): the build off the Mac reads it, a Mac reads its
// own settings instead, so there the test has nothing to check.
#ifdef __APPLE__
#define SKIP_ON_A_MAC() GTEST_SKIP() << "the test seam is read only off the Mac"
#else
#define SKIP_ON_A_MAC() (void)0
#endif
