// A clock for the command runner on which minutes pass at once: while a run waits for
// its next sign of life or its time limit, the clock leaps there, up to the point a test
// allows; from there on it runs as the steady clock does. A command then "takes" as long
// as the test says, and what the program does at its own pace of minutes shows in a
// moment. It stays in use, through bridge::useRunnerClock, for as long as it lives.
#pragma once

#include <atomic>
#include <chrono>

#include "bridge/runner_clock.hpp"

namespace testsupport {

class leapingClock final : public bridge::runnerClock {
 public:
  leapingClock() { bridge::useRunnerClock(this); }
  ~leapingClock() override { bridge::useRunnerClock(nullptr); }
  leapingClock(const leapingClock&) = delete;
  leapingClock& operator=(const leapingClock&) = delete;

  // Lets waits leap as far as `now() + span` from now on.
  void leapUpTo(clock::duration span) { limit_ = now() + span; }

  clock::time_point now() override { return clock::now() + offset_.load(); }

  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 clock::time_point until, const std::function<bool()>& ready) override {
    for (;;) {
      if (ready()) return true;
      const clock::time_point at = now();
      if (at >= until) return false;
      const clock::time_point limit = limit_.load();
      if (limit > at) {
        offset_ = offset_.load() + ((until < limit ? until : limit) - at);
        continue;
      }
      // A leap allowed from another thread is seen within a few milliseconds.
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

 private:
  std::atomic<clock::duration> offset_{clock::duration::zero()};
  std::atomic<clock::time_point> limit_{clock::time_point::min()};
};

}  // namespace testsupport
