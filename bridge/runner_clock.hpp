// The command runner's sense of time: when a command started, when its limit and its
// signs of life fall due. The program uses the steady clock. A test puts in a clock of
// its own to see what a command of many minutes gets without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace bridge {

class runnerClock {
 public:
  using clock = std::chrono::steady_clock;
  virtual ~runnerClock() = default;
  virtual clock::time_point now() = 0;
  // Waits on `cv`, with `lock` held, until `ready()` holds or this clock has reached
  // `until`; returns ready().
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         clock::time_point until, const std::function<bool()>& ready) = 0;
};

// The clock every run uses from now on; nullptr puts the steady clock back.
void useRunnerClock(runnerClock* clock);
runnerClock& currentRunnerClock();

}  // namespace bridge
