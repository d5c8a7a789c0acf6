#include "bridge/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/proxy.hpp"
#include "base/text.hpp"
#include "bridge/path_lookup.hpp"
#include "bridge/runner_clock.hpp"
#include "bridge/running_children.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace bridge {

namespace {

using clock = std::chrono::steady_clock;

// The end of a command's output, as much as kOutputKeptBytes of it, in memory that
// never grows beyond twice that however much the command prints.
class outputTail {
 public:
  void append(const char* data, size_t n) {
    // Making room a whole kept's worth at a time moves each byte at most once.
    if (kept_.size() + n > 2 * kOutputKeptBytes) {
      leaveOut(std::min(kept_.size(), kept_.size() + n - kOutputKeptBytes));
    }
    kept_.append(data, n);
  }
  // The last kOutputKeptBytes at most, from the start of a character: a UTF-8 sequence
  // the cut went through is left out whole.
  std::string finish() {
    if (kept_.size() > kOutputKeptBytes) leaveOut(kept_.size() - kOutputKeptBytes);
    if (omitted_ > 0) {
      size_t continuation = 0;
      while (continuation < 3 && continuation < kept_.size() &&
             (static_cast<unsigned char>(kept_[continuation]) & 0xC0) == 0x80) {
        ++continuation;
      }
      leaveOut(continuation);
    }
    return std::move(kept_);
  }
  size_t omitted() const { return omitted_; }

 private:
  void leaveOut(size_t n) {
    kept_.erase(0, n);
    omitted_ += n;
  }
  std::string kept_;
  size_t omitted_ = 0;
};

struct waitResult {
  std::string output;
  size_t omitted = 0;  // bytes printed before `output` that were not kept
  int status = 0;
  bool reaped = false;
  bool dataRefused = false;  // the data's receiver said stop, and the command was killed
  bool dataCut = false;      // the data had not ended when the drain bound ran out
};

// Where a streaming command's stdout goes (see commandStreams).
struct dataSink {
  int fd = -1;
  const std::function<bool(std::string_view)>* onData = nullptr;
};

// What the runner, the thread that drains and reaps its child, and the thread that feeds
// its stdin from an inputSource share. The feeder holds it (and the source) by a shared
// pointer: should the source stop answering, the runner ends the command without it, and
// the feeder lets go of both whenever its read returns.
struct childWatch {
  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;                 // the exit status is known
  std::optional<waitResult> finished;  // and the output has ended

  std::optional<clock::time_point> readingSince;  // the source's next() runs since then
  unsigned feedChanges = 0;  // counts each start and end of a read: the runner looks again
  bool feedDone = false;     // the feeder has ended
  bool childGone = false;    // the command has ended: nobody reads the pipe any more
  bool stopFeed = false;     // nothing more is read either: the bytes are no longer wanted
  base::error feedErr;       // the source's own error

  // When the read under way counts as silent, if the source has such a bound.
  std::optional<clock::time_point> silentAt(clock::duration limit) const {
    if (!readingSince || limit <= clock::duration::zero()) return std::nullopt;
    return *readingSince + limit;
  }
};

// What the runner writes to the drain's wake-up pipe.
constexpr char kKilled = 'k';  // the child was killed: its output gets the drain bound to end
constexpr char kEndNow = 'e';  // the time limit has come after the child exited: stop now

int msUntil(clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Drains the child's output (and a streaming command's data) and reaps it, telling
// `watch` the moment it is reaped. Once the child has exited, or the runner has killed
// it, the output gets kOutputDrainBound more to end: a descendant that keeps the pipe
// open must not hold the launcher.
waitResult drainAndReap(pid_t pid, int outFd, int wakeFd, childWatch& watch, dataSink data = {}) {
  waitResult r;
  outputTail tail;
  std::optional<clock::time_point> giveUpAt;
  auto reaped = [&] {
    r.reaped = true;
    {
      std::lock_guard<std::mutex> g(watch.m);
      watch.reaped = true;
    }
    watch.cv.notify_all();
  };
  char buf[16384];
  std::vector<char> dataBuf(data.fd >= 0 ? 256 * 1024 : 0);
  bool woken = false;  // killed at the time limit: no more waiting for anything
  for (;;) {
    if (!r.reaped && reapIfExited(pid, r.status)) {
      reaped();
      if (!giveUpAt) giveUpAt = clock::now() + kOutputDrainBound;
    }
    if (giveUpAt && clock::now() >= *giveUpAt) break;
    // While the child runs, look at it again every so often; otherwise sleep until
    // output, the wake-up, or the bound.
    int timeout = 100;
    if (giveUpAt) timeout = std::min(timeout, msUntil(*giveUpAt));
    // A descriptor of -1 is left out by poll: an output that has ended.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {data.fd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents != 0) {
      ssize_t got = ::read(wakeFd, buf, sizeof buf);
      if (got > 0 && std::find(buf, buf + got, kEndNow) != buf + got) break;
      woken = true;
      if (!giveUpAt) giveUpAt = clock::now() + kOutputDrainBound;
    }
    if (fds[2].revents != 0) {
      ssize_t got = ::read(data.fd, dataBuf.data(), dataBuf.size());
      // Data still flowing after the exit is the last of it on its way through a slow
      // receiver (a USB stick), not a descendant holding the pipe: give it the time.
      if (got > 0 && giveUpAt && !woken) giveUpAt = clock::now() + kOutputDrainBound;
      if (got > 0 && !r.dataRefused &&
          !(*data.onData)(std::string_view(dataBuf.data(), static_cast<size_t>(got)))) {
        // Nowhere to put it (a full disk, say): the rest is worthless, so stop the command
        // now rather than let it write for an hour.
        r.dataRefused = true;
        (void)killChildGroup(pid);  // one that exited meanwhile needs no kill
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        data.fd = -1;
      }
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got > 0) {
        tail.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        outFd = -1;  // end of output
      }
    }
    if (outFd < 0 && data.fd < 0) break;
  }
  r.dataCut = data.fd >= 0;
  // A status that cannot be had stays reported as a failure with code -1.
  if (!r.reaped && reapWhenExited(pid, r.status)) reaped();
  r.output = tail.finish();
  r.omitted = tail.omitted();
  return r;
}

// Writes all of `bytes` to the non-blocking pipe `fd`; false once nobody reads it.
bool writeAll(int fd, std::string_view bytes, childWatch& st) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // EPIPE: it ended
    {
      // A descendant of the command may hold the pipe without reading: look again at
      // whether the command has ended every so often.
      std::lock_guard<std::mutex> g(st.m);
      if (st.childGone || st.stopFeed) return false;
    }
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 100);
  }
  return true;
}

// Where the feeder puts each piece: false once nothing more can be taken, after which the
// pieces are read on (to the end, unless told to stop) and dropped. Dropped itself before
// the feeder says it is done: a pipe it owns is then closed.
using feedSink = std::function<bool(std::string_view piece)>;

// The feeder: every piece of `source` into `sink`, then the sink let go. Reads on to the
// source's end after the sink stopped taking, unless told to stop. A source's error kills
// the command `pid` (none for a source read without a command: 0).
void feedInput(const std::shared_ptr<inputSource>& source, const std::shared_ptr<childWatch>& st,
               feedSink sink, pid_t pid, runnerClock& time) {
  // A write to a pipe whose reader has gone then fails with EPIPE rather than end the
  // process; the signal stays pending for this thread and goes with it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(st->m);
      if (st->stopFeed) break;
      st->readingSince = time.now();
      ++st->feedChanges;
    }
    st->cv.notify_all();  // the runner now has a bound to wait by
    inputSource::piece p = source->next();
    bool stop = false;
    {
      std::lock_guard<std::mutex> g(st->m);
      st->readingSince.reset();
      ++st->feedChanges;
      if (p.err) st->feedErr = p.err;
      stop = st->stopFeed;
    }
    st->cv.notify_all();
    if (p.err) {
      if (pid > 0) (void)killChildGroup(pid);  // one already reaped is not signalled
      break;
    }
    if (p.end || stop) break;
    if (sink && !sink(p.bytes)) sink = nullptr;
  }
  sink = nullptr;  // a command sees the end of its input
  {
    std::lock_guard<std::mutex> g(st->m);
    st->feedDone = true;
  }
  st->cv.notify_all();
}

base::error startFailure(std::string_view program, std::string_view why) {
  return base::newError(texts::couldNotStartProgram(program, why));
}

std::string cmdHead(const cmdError& e) {
  return texts::commandFailed(e.cmd, e.code);
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  return fmt::format("{} {}", program, base::join(args, " "));
}

// A command's result, and how much of its output was left out before the kept end.
struct ranCommand {
  cmdResult result;
  size_t omitted = 0;
  std::string shown{};  // the output as the log may show it: no proxy credentials
};

ranCommand runCommand(std::optional<timeLimit> limit, std::string_view program,
                      const std::vector<std::string>& args, stderrTo errors,
                      const progressTick& tick, const environmentAdditions& additions = {},
                      const commandStreams* streams = nullptr) {
  auto path = lookPath(program);
  if (!path) {
    // A tool run by its full path is not looked for in PATH, and the text says so.
    bool byPath = program.find('/') != std::string_view::npos;
    return {
        {"", startFailure(program, byPath ? texts::programMissing() : texts::programNotInPath())}};
  }
  base::UniqueFd wakeRead, wakeWrite;
  if (base::error e = makeCloexecPipe(wakeRead, wakeWrite)) {
    return {{"", startFailure(program, e.message())}};
  }
  // A source's bytes reach the command through a pipe whose write end the feeder holds,
  // non-blocking, so that a command that stops reading never holds the feeder.
  const std::shared_ptr<inputSource> source = streams ? streams->source : nullptr;
  base::UniqueFd inputRead, inputWrite;
  if (source) {
    if (base::error e = makeCloexecPipe(inputRead, inputWrite)) {
      return {{"", startFailure(program, e.message())}};
    }
    int flags = ::fcntl(inputWrite.get(), F_GETFL);
    if (flags < 0 || ::fcntl(inputWrite.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return {{"", startFailure(program, base::systemError("", errno).message())}};
    }
  }
  spawnedChild child = startChild([&] {
    return streams ? spawnStreaming(*path, args, source ? inputRead.get() : streams->input,
                                    static_cast<bool>(streams->onData))
                   : spawnCaptured(*path, args, errors, additions);
  });
  inputRead.reset();  // the child's now: only its end of the pipe may keep it open
  if (child.err) {
    return {{"", startFailure(program, child.err.message())}};
  }

  runnerClock& time = currentRunnerClock();
  const clock::time_point started = time.now();
  std::optional<clock::time_point> deadline;
  if (limit) deadline = started + *limit;
  const bool ticking = tick.onTick && tick.interval > clock::duration::zero();
  clock::time_point nextTick = started + tick.interval;

  const auto shared = std::make_shared<childWatch>();
  childWatch& watch = *shared;
  dataSink data;
  if (streams && streams->onData) data = {child.data.get(), &streams->onData};
  std::thread waiter(
      [&watch, pid = child.pid, out = child.output.get(), wake = wakeRead.get(), data] {
        waitResult r = drainAndReap(pid, out, wake, watch, data);
        {
          std::lock_guard<std::mutex> g(watch.m);
          watch.finished = std::move(r);
        }
        watch.cv.notify_all();
      });
  auto wakeDrain = [&wakeWrite](char why) { (void)!::write(wakeWrite.get(), &why, 1); };
  std::thread feeder;
  const clock::duration silenceLimit = source ? source->silenceLimit() : clock::duration::zero();
  if (source) {
    // The pipe is the sink's, shared so that the sink can be copied into the thread.
    auto pipe = std::make_shared<base::UniqueFd>(std::move(inputWrite));
    feedSink toPipe = [pipe, st = shared.get()](std::string_view bytes) {
      return writeAll(pipe->get(), bytes, *st);
    };
    feeder = std::thread(feedInput, source, shared, std::move(toPipe), child.pid, std::ref(time));
  }

  // Wait for the child to be reaped, the limit or the next tick, whichever comes first;
  // after a tick, wait again. Once the child is reaped, its exit status decides. A
  // source that gives nothing for its bound ends the command too: each read's start and
  // end wakes this wait, so the bound it waits by is always the read's under way.
  bool timedOut = false;
  bool silenced = false;
  std::unique_lock<std::mutex> held(watch.m);
  unsigned feedSeen = watch.feedChanges;
  auto reapedOrFeedMoved = [&] { return watch.reaped || watch.feedChanges != feedSeen; };
  auto earliest = [](std::optional<clock::time_point>& a, std::optional<clock::time_point> b) {
    if (b && (!a || *b < *a)) a = b;
  };
  for (;;) {
    feedSeen = watch.feedChanges;
    std::optional<clock::time_point> wakeAt = deadline;
    if (ticking) earliest(wakeAt, nextTick);
    const std::optional<clock::time_point> silentAt = watch.silentAt(silenceLimit);
    earliest(wakeAt, silentAt);
    if (!wakeAt) {
      watch.cv.wait(held, reapedOrFeedMoved);
      if (watch.reaped) break;
      continue;
    }
    if (time.waitUntil(watch.cv, held, *wakeAt, reapedOrFeedMoved)) {
      if (watch.reaped) break;
      continue;  // a read began or ended: the bound moves
    }
    held.unlock();
    const clock::time_point now = time.now();
    if (deadline && now >= *deadline) {
      // Only a child not yet reaped is killed; one reaped meanwhile has its status.
      timedOut = killChildGroup(child.pid);
      if (timedOut) wakeDrain(kKilled);
      held.lock();
      break;
    }
    if (silentAt && now >= *silentAt) {
      silenced = true;
      if (killChildGroup(child.pid)) wakeDrain(kKilled);
      held.lock();
      break;
    }
    if (ticking && now >= nextTick) {
      tick.onTick(now - started);
      // Ticks stay on the grid from the start; one the call itself outlasted is skipped.
      nextTick = started + ((time.now() - started) / tick.interval + 1) * tick.interval;
    }
    held.lock();
  }
  auto isFinished = [&watch] { return watch.finished.has_value(); };
  // Output that a descendant keeps coming is read until the limit, and no longer.
  if (!timedOut && deadline && !time.waitUntil(watch.cv, held, *deadline, isFinished)) {
    wakeDrain(kEndNow);
  }
  watch.cv.wait(held, isFinished);  // bounded by the waiter's drain bound
  std::optional<waitResult> result = std::move(watch.finished);

  const size_t omitted = result->omitted;
  int status = result->status;
  bool exited = result->reaped && WIFEXITED(status);
  base::error fed;  // the source's error, or its silence
  if (source) {
    // A command that succeeded leaves the rest of its input to be read to the end; one
    // that failed needs none of it. A read that outlasts the source's bound is left to
    // its thread, which lets go of everything once it returns.
    const bool succeeded = exited && WEXITSTATUS(status) == 0 && !timedOut && !silenced;
    watch.childGone = true;
    if (!succeeded) watch.stopFeed = true;
    auto isDone = [&watch] { return watch.feedDone; };
    while (!watch.feedDone && !silenced) {
      const std::optional<clock::time_point> silentAt = watch.silentAt(silenceLimit);
      if (!silentAt) {
        watch.cv.wait(held, [&] { return watch.feedDone || watch.silentAt(silenceLimit); });
      } else if (!time.waitUntil(watch.cv, held, *silentAt, isDone) &&
                 watch.silentAt(silenceLimit) == silentAt) {
        silenced = true;  // the same read, still under way
      }
    }
    const bool done = watch.feedDone;
    watch.stopFeed = true;
    fed = watch.feedErr;
    held.unlock();
    if (done) {
      feeder.join();
    } else {
      feeder.detach();
    }
    if (!fed && silenced) fed = source->silenceError();
  } else {
    held.unlock();
  }
  waiter.join();
  // A command may repeat a proxy value it was given (Go's "invalid proxy address" does):
  // its output is logged and becomes part of an error only without the credentials. The
  // caller reads the output as the command wrote it.
  std::string shown =
      base::withoutProxyCredentials(result->output, base::proxyValuesOfChild(additions));

  if (timedOut) {
    return {{std::move(result->output),
             base::newError(texts::commandTookTooLong(commandLine(program, args)))},
            omitted,
            shown};
  }
  if (fed) return {{std::move(result->output), fed}, omitted, shown};
  if (exited && WEXITSTATUS(status) == 0 && !result->dataRefused && !result->dataCut) {
    return {{std::move(result->output), {}}, omitted, shown};
  }
  if (result->dataCut && !result->dataRefused) {
    // Success would pass half the data for all of it.
    return {{std::move(result->output),
             base::newError(texts::commandEndedEarly(commandLine(program, args)))},
            omitted,
            shown};
  }
  if (result->dataRefused) {
    return {{std::move(result->output),
             base::newError(texts::commandOutputRefused(commandLine(program, args)))},
            omitted,
            shown};
  }

  cmdError ce;
  ce.cmd = commandLine(program, args);
  ce.code = exited ? WEXITSTATUS(status) : -1;
  ce.output = shown;
  std::string message = ce.message();
  // The head names the command, whose arguments may come from outside; only what follows
  // it (the blank line, then the command's own output) keeps its lines in the log.
  const size_t outputAt = std::min(message.size(), cmdHead(ce).size());
  base::error err = base::withCommandOutput(
      base::errorWithPayload(std::move(message), std::move(ce)), outputAt, std::string::npos);
  return {{std::move(result->output), std::move(err)}, omitted, std::move(shown)};
}

}  // namespace

base::error drainSource(const std::shared_ptr<inputSource>& source,
                        const std::function<base::error(std::string_view piece)>& onPiece,
                        const progressTick& tick) {
  runnerClock& time = currentRunnerClock();
  const auto shared = std::make_shared<childWatch>();
  childWatch& watch = *shared;
  // Set by the sink, which runs only while this waits: once a read has outlasted the
  // bound, the feeder stops before it would hand anything on.
  base::error taken;
  feedSink sink = [&taken, &onPiece, &watch](std::string_view bytes) {
    if (base::error e = onPiece(bytes)) {
      std::lock_guard<std::mutex> g(watch.m);
      taken = e;
      watch.stopFeed = true;  // what cannot be kept is not read on either
      return false;
    }
    return true;
  };
  const clock::duration silenceLimit = source->silenceLimit();
  const clock::time_point started = time.now();
  const bool ticking = tick.onTick && tick.interval > clock::duration::zero();
  clock::time_point nextTick = started + tick.interval;
  std::thread feeder(feedInput, source, shared, std::move(sink), 0, std::ref(time));

  // The feeder's end, the read's bound or the next tick, whichever comes first; each
  // read's start and end wakes the wait, as the runner's does.
  bool silenced = false;
  std::unique_lock<std::mutex> held(watch.m);
  while (!watch.feedDone) {
    const unsigned seen = watch.feedChanges;
    auto moved = [&] { return watch.feedDone || watch.feedChanges != seen; };
    std::optional<clock::time_point> wakeAt = watch.silentAt(silenceLimit);
    if (ticking && (!wakeAt || nextTick < *wakeAt)) wakeAt = nextTick;
    if (!wakeAt) {
      watch.cv.wait(held, moved);
      continue;
    }
    if (time.waitUntil(watch.cv, held, *wakeAt, moved)) continue;
    const clock::time_point now = time.now();
    if (const std::optional<clock::time_point> silentAt = watch.silentAt(silenceLimit);
        silentAt && now >= *silentAt) {
      silenced = true;
      break;
    }
    if (ticking && now >= nextTick) {
      held.unlock();
      tick.onTick(now - started);
      held.lock();
      nextTick = started + ((time.now() - started) / tick.interval + 1) * tick.interval;
    }
  }
  watch.stopFeed = true;
  const bool done = watch.feedDone;
  base::error fed = watch.feedErr;
  base::error kept = taken;
  held.unlock();
  // A read that outlasts the bound is left to its thread, which lets go of the source
  // once it returns, and hands nothing on.
  if (done) {
    feeder.join();
  } else {
    feeder.detach();
  }
  if (silenced) return source->silenceError();
  if (kept) return kept;
  return fed;
}

base::error inputSource::silenceError() const {
  return base::newError(texts::inputStalled());
}

std::string cmdError::message() const {
  std::string head = cmdHead(*this);
  std::string_view trimmed = base::trim(output);
  if (trimmed.empty()) return head;
  std::vector<std::string> lines = base::split(trimmed, '\n');
  if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
  return head + "\n\n" + base::join(lines, "\n");
}

cmdResult runQuiet(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
                   const progressTick& tick) {
  return runCommand(limit, program, args, stderrTo::capture, tick).result;
}

namespace {

cmdResult runLogged(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
                    const progressTick& tick, const environmentAdditions& additions,
                    const commandStreams* streams) {
  runtime::logf("$ {}", commandLine(program, args));
  ranCommand ran = runCommand(limit, program, args, stderrTo::capture, tick, additions, streams);
  if (ran.omitted > 0) {
    runtime::logf(texts::outputOmitted, ran.omitted);
  }
  std::string_view trimmed = base::trim(ran.shown);
  if (!trimmed.empty()) runtime::logf("{}", runtime::commandOutput{trimmed});
  return std::move(ran.result);
}

}  // namespace

cmdResult run(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
              const progressTick& tick) {
  return runLogged(limit, program, args, tick, {}, nullptr);
}

cmdResult runWith(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
                  const environmentAdditions& additions, const progressTick& tick) {
  return runLogged(limit, program, args, tick, additions, nullptr);
}

cmdResult runStreaming(timeLimit limit, std::string_view program,
                       const std::vector<std::string>& args, const commandStreams& streams,
                       const progressTick& tick) {
  return runLogged(limit, program, args, tick, {}, &streams);
}

cmdResult runUnlimited(std::string_view program, const std::vector<std::string>& args,
                       stderrTo errors) {
  return runCommand(std::nullopt, program, args, errors, {}).result;
}

}  // namespace bridge
