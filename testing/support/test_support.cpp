#include "testing/support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/paths.hpp"

extern char** environ;

namespace testsupport {

std::string testingDir() {
  return FJT_TESTING_DIR;
}
std::string python() {
  return FJT_PYTHON;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fjt-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make directories unwritable on purpose; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void makeSupportDir() {
  std::error_code ec;
  std::filesystem::create_directories(runtime::supportDir(), ec);
  ASSERT_FALSE(ec) << runtime::supportDir() << ": " << ec.message();
}

std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

pid_t spawnProcess(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  return pid;
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

bool goneSoon(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string command = "ps -o stat= -p " + std::to_string(pid);
    if (FILE* ps = ::popen(command.c_str(), "r")) {
      char state[16] = {};
      bool zombie = std::fgets(state, sizeof state, ps) != nullptr && state[0] == 'Z';
      ::pclose(ps);
      if (zombie) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

StandInServer::StandInServer(const std::string& script, std::vector<std::string> args) {
  static int counter = 0;
  std::string portFile =
      (std::filesystem::temp_directory_path() /
       ("fjt-port-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
          .string();
  std::filesystem::remove(portFile);
  std::vector<std::string> argv = {
      python(), testingDir() + "/" + script, "--port", "0", "--port-file", portFile, "--lifetime",
      "300"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawnProcess(argv);
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::string text = readFile(portFile);
    if (!text.empty()) port_ = std::atoi(text.c_str());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove(portFile);
  if (port_ == 0) {
    killAndReap(pid_);
    throw std::runtime_error("stand-in did not start: " + script);
  }
}

StandInServer::~StandInServer() {
  killAndReap(pid_);
}

std::string StandInServer::baseUrl(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

namespace {

std::string publisherScenario(const TempDir& dir, const std::string& scenario) {
  std::string file = dir / "scenario.json";
  writeFile(file, scenario);
  return file;
}

std::vector<std::string> publisherArgs(const TestCa& ca, const std::string& scenarioFile,
                                       const std::string& record) {
  std::vector<std::string> args = {"--cert",     ca.certFile(), "--key",
                                   ca.keyFile(), "--scenario",  scenarioFile};
  if (!record.empty()) args.insert(args.end(), {"--record", record});
  return args;
}

}  // namespace

TestCa::TestCa(std::string dir, const std::vector<std::string>& hosts) : dir_(std::move(dir)) {
  std::vector<std::string> argv = {"sh", testingDir() + "/make_test_ca.sh", dir_};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  pid_t pid = spawnProcess(argv);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("make_test_ca.sh failed for " + dir_);
}

StandInPublisher::StandInPublisher(const TestCa& ca, const std::string& scenario,
                                   const std::string& record)
    : server_("fake_publisher.py", publisherArgs(ca, publisherScenario(dir_, scenario), record)) {}

std::string StandInPublisher::pageUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port()) +
         "/software/fjelltavlaren/fjelltavlaren.html";
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("no free loopback port");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ::close(fd_);
}

int freeLoopbackPort() {
  return LoopbackListener().port();
}

}  // namespace testsupport
