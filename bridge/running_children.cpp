#include "bridge/running_children.hpp"
#include "texts/texts.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace bridge {

namespace {

struct registry {
  std::mutex lock;
  std::vector<pid_t> unreaped;  // guarded by lock
  bool ending = false;          // guarded by lock
};

registry& children() {
  static registry r;
  return r;
}

void forget(std::vector<pid_t>& pids, pid_t pid) {
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the whole group, with whatever it started
  ::kill(pid, SIGKILL);   // and the child, should it have left its group
}

}  // namespace

spawnedChild startChild(const std::function<spawnedChild()>& spawn) {
  registry& r = children();
  // Under the lock, so a signal that ends the launcher meanwhile finds the child here.
  std::lock_guard<std::mutex> g(r.lock);
  if (r.ending) {
    spawnedChild refused;
    refused.err = base::newError(texts::launcherEnding());
    return refused;
  }
  spawnedChild child = spawn();
  if (!child.err) r.unreaped.push_back(child.pid);
  return child;
}

bool reapIfExited(pid_t pid, int& status) {
  registry& r = children();
  std::lock_guard<std::mutex> g(r.lock);
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  forget(r.unreaped, pid);
  return true;
}

bool reapWhenExited(pid_t pid, int& status) {
  // Wait without reaping: the exited child stays a zombie, whose pid no other process
  // can take, until it is reaped under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      std::lock_guard<std::mutex> g(children().lock);
      forget(children().unreaped, pid);
      return false;
    }
  }
  return reapIfExited(pid, status);
}

bool killChildGroup(pid_t pid) {
  registry& r = children();
  std::lock_guard<std::mutex> g(r.lock);
  if (std::find(r.unreaped.begin(), r.unreaped.end(), pid) == r.unreaped.end()) return false;
  killGroup(pid);
  return true;
}

void endEveryChild() {
  registry& r = children();
  std::lock_guard<std::mutex> g(r.lock);
  r.ending = true;
  for (pid_t pid : r.unreaped) killGroup(pid);
}

}  // namespace bridge
