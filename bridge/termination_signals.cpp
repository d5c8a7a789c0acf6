#include "bridge/termination_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/running_children.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace bridge {

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "?";
  }
}

std::mutex& cleanupsLock() {
  static std::mutex m;
  return m;
}

std::vector<const std::function<void()>*>& cleanups() {
  static std::vector<const std::function<void()>*> registered;
  return registered;
}

[[noreturn]] void endBy(int sig) {
  endEveryChild();
  runSignalCleanups();
  runtime::logf(texts::endedBySignal, signalName(sig));
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of each of them ends the process
}

}  // namespace

cleanupOnSignal::cleanupOnSignal(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  std::lock_guard<std::mutex> hold(cleanupsLock());
  cleanups().push_back(&cleanup_);
}

cleanupOnSignal::~cleanupOnSignal() {
  std::lock_guard<std::mutex> hold(cleanupsLock());
  auto& all = cleanups();
  all.erase(std::remove(all.begin(), all.end(), &cleanup_), all.end());
}

void runSignalCleanups() {
  std::lock_guard<std::mutex> hold(cleanupsLock());
  for (const std::function<void()>* c : cleanups()) (*c)();
}

void endCommandsWithTheLauncher() {
  sigset_t awaited;
  sigemptyset(&awaited);
  for (int sig : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&awaited, sig);
  }
  if (::pthread_sigmask(SIG_BLOCK, &awaited, nullptr) != 0) return;
  std::thread([awaited] {
    int sig = 0;
    while (::sigwait(&awaited, &sig) != 0) {
    }
    endBy(sig);
  }).detach();
}

}  // namespace bridge
