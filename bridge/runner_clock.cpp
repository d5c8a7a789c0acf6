#include "bridge/runner_clock.hpp"

#include <atomic>

namespace bridge {

namespace {

class steadyClock final : public runnerClock {
 public:
  clock::time_point now() override { return clock::now(); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 clock::time_point until, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, until, ready);
  }
};

steadyClock& steady() {
  static steadyClock c;
  return c;
}

std::atomic<runnerClock*>& chosen() {
  static std::atomic<runnerClock*> c{nullptr};
  return c;
}

}  // namespace

void useRunnerClock(runnerClock* clock) {
  chosen().store(clock);
}

runnerClock& currentRunnerClock() {
  runnerClock* c = chosen().load();
  return c ? *c : steady();
}

}  // namespace bridge
