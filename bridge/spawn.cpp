#include "bridge/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "bridge/spawn_flags.hpp"

extern char** environ;

namespace bridge {

namespace {

// RAII for posix_spawn's two attribute objects; each is destroyed only if it was made.
struct fileActions {
  posix_spawn_file_actions_t value{};
  int initError = posix_spawn_file_actions_init(&value);
  fileActions() = default;
  ~fileActions() {
    if (initError == 0) posix_spawn_file_actions_destroy(&value);
  }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
};

struct spawnAttributes {
  posix_spawnattr_t value{};
  int initError = posix_spawnattr_init(&value);
  spawnAttributes() = default;
  ~spawnAttributes() {
    if (initError == 0) posix_spawnattr_destroy(&value);
  }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
};

// stdin from /dev/null (or `inputFd`), stdout into the pipe (or `dataFd`), stderr into
// the pipe (or /dev/null), nothing else. Returns 0 or the first failure's errno value.
int prepareDescriptors(posix_spawn_file_actions_t& actions, short& flags, int outputFd,
                       stderrTo errors, int inputFd = -1, int dataFd = -1) {
  int rc = inputFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, inputFd, 0)
                        : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&actions, dataFd >= 0 ? dataFd : outputFd, 1)) != 0)
    return rc;
  rc = errors == stderrTo::capture
           ? posix_spawn_file_actions_adddup2(&actions, outputFd, 2)
           : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc != 0) return rc;
  return closeInheritedDescriptors(actions, flags);
}

// Its own process group (so a time-out can kill all it started), default signal
// handling and an empty mask, whatever the launcher has.
int prepareAttributes(posix_spawnattr_t& attr, short flags) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&attr, &all)) != 0) return rc;
  if ((rc = posix_spawnattr_setpgroup(&attr, 0)) != 0) return rc;
  return posix_spawnattr_setflags(
      &attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                POSIX_SPAWN_SETSIGDEF));
}

// The launcher's environment with `additions` in place of the variables they name.
// `storage` owns the added texts; the result points into it and into environ.
std::vector<char*> environmentWith(const environmentAdditions& additions,
                                   std::vector<std::string>& storage) {
  auto usable = [](const std::pair<std::string, std::string>& v) {
    return !v.first.empty() &&
           v.first.find_first_of(std::string_view("=\n\r\0", 4)) == std::string::npos &&
           v.second.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
  };
  for (const auto& v : additions)
    if (usable(v)) storage.push_back(v.first + "=" + v.second);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& added : storage) {
      const size_t nameEnd = added.find('=') + 1;
      replaced = replaced || entry.substr(0, nameEnd) == std::string_view(added).substr(0, nameEnd);
    }
    if (!replaced) env.push_back(*e);
  }
  for (std::string& added : storage) env.push_back(added.data());
  env.push_back(nullptr);
  return env;
}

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

namespace {

spawnedChild spawnWith(const std::string& path, const std::vector<std::string>& args,
                       stderrTo errors, int inputFd, bool ownDataPipe,
                       const environmentAdditions& additions) {
  spawnedChild child;
  auto fail = [&child](int rc) {
    child.output.reset();
    child.data.reset();
    child.err = base::systemError("", rc);
    return std::move(child);
  };
  base::UniqueFd writeEnd;
  if (base::error e = makeCloexecPipe(child.output, writeEnd)) {
    child.err = e;
    return child;
  }
  base::UniqueFd dataWriteEnd;
  if (ownDataPipe) {
    if (base::error e = makeCloexecPipe(child.data, dataWriteEnd)) {
      child.output.reset();
      child.err = e;
      return child;
    }
  }

  fileActions actions;
  if (actions.initError != 0) return fail(actions.initError);
  spawnAttributes attr;
  if (attr.initError != 0) return fail(attr.initError);
  short flags = 0;
  if (int rc = prepareDescriptors(actions.value, flags, writeEnd.get(), errors, inputFd,
                                  dataWriteEnd.get());
      rc != 0) {
    return fail(rc);
  }
  if (int rc = prepareAttributes(attr.value, flags); rc != 0) return fail(rc);

  // A C string ends at its first NUL: an argument holding one would reach the child cut
  // short without a word. It gets U+FFFD in the NUL's place instead.
  std::vector<std::string> repaired;
  repaired.reserve(args.size());  // never reallocated: argv points into it
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) {
    if (a.find('\0') == std::string::npos) {
      argv.push_back(const_cast<char*>(a.c_str()));
      continue;
    }
    std::string& r = repaired.emplace_back();
    for (char c : a) {
      if (c == '\0') {
        r += base::kReplacementCharacter;
      } else {
        r += c;
      }
    }
    argv.push_back(r.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> added;
  std::vector<char*> env;
  if (!additions.empty()) env = environmentWith(additions, added);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions.value, &attr.value, argv.data(),
                       additions.empty() ? environ : env.data());
  if (rc != 0) return fail(rc);
  child.pid = pid;
  return child;
}

}  // namespace

spawnedChild spawnCaptured(const std::string& path, const std::vector<std::string>& args,
                           stderrTo errors, const environmentAdditions& additions) {
  return spawnWith(path, args, errors, -1, false, additions);
}

spawnedChild spawnStreaming(const std::string& path, const std::vector<std::string>& args,
                            int input, bool ownDataPipe) {
  return spawnWith(path, args, stderrTo::capture, input, ownDataPipe, {});
}

}  // namespace bridge
