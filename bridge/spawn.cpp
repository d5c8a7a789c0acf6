#include "bridge/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/spawn_flags.hpp"

extern char** environ;

namespace bridge {

namespace {

// RAII for the two posix_spawn attribute objects.
struct spawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

}  // namespace

base::error makeCloexecPipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return base::systemError("", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // Only the main flow starts processes, so no other spawn can slip in between.
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return base::systemError("", errno);
  }
  return {};
}

spawnedChild spawnCaptured(const std::string& path, const std::vector<std::string>& args,
                           stderrTo errors) {
  spawnedChild child;
  base::UniqueFd writeEnd;
  if (base::error e = makeCloexecPipe(child.output, writeEnd)) {
    child.err = e;
    return child;
  }

  spawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 1);
  if (errors == stderrTo::capture) {
    posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr,
                           static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF | platformSpawnFlags()));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) {
    child.output.reset();
    child.err = base::systemError("", rc);
    return child;
  }
  child.pid = pid;
  return child;
}

}  // namespace bridge
