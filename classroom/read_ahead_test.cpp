// A file read ahead of its taker: the reading goes on while the taker is busy, no
// further than its pieces, never past the bytes asked for, and a read that never
// returns holds nobody up.
#include "classroom/read_ahead.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

struct pipeEnds {
  base::UniqueFd read, write;
};
pipeEnds makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

size_t unread(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return static_cast<size_t>(n);
}

// Polls `done` for up to 10 s.
bool within10s(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string takeAll(classroom::readAhead& r, int& err) {
  std::string got;
  for (;;) {
    classroom::readAhead::taken t = r.next();
    if (t.err || t.end) {
      err = t.err;
      return got;
    }
    got.append(t.bytes);
  }
}

TEST(ReadAhead, ReadsOnWhileTheTakerIsBusyUpToItsPiecesAndNoFurther) {
  pipeEnds p = makePipe();
  const int source = p.read.get();
  std::string content;
  for (int i = 0; i < 6000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(::write(p.write.get(), content.data(), content.size()), 6000);
  // Four pieces of 1000 bytes; nothing taken yet.
  classroom::readAhead r(std::move(p.read), 6000, 1000, 4);
  EXPECT_TRUE(within10s([&] { return unread(source) == 2000; })) << unread(source);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unread(source), 2000u) << "read past its four pieces";
  // The first piece is the taker's until it asks again: one more read, then full again.
  classroom::readAhead::taken first = r.next();
  EXPECT_EQ(first.bytes, content.substr(0, 1000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unread(source), 2000u) << "read into the piece the taker holds";
  int err = -1;
  std::string rest = takeAll(r, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(rest, content.substr(1000));
}

TEST(ReadAhead, NeverReadsPastTheBytesAskedFor) {
  testsupport::TempDir dir;
  const std::string content(10'000, 'x');
  testsupport::writeFile(dir / "f", content + "what follows is not ours");
  for (int64_t bytes : {int64_t{10'000}, int64_t{1}, int64_t{0}}) {
    SCOPED_TRACE(bytes);
    base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd sameOffset(::dup(fd.get()));
    int err = -1;
    std::string got;
    {
      classroom::readAhead r(std::move(fd), bytes, 3000, 3);
      got = takeAll(r, err);
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, content.substr(0, static_cast<size_t>(bytes)));
    EXPECT_EQ(::lseek(sameOffset.get(), 0, SEEK_CUR), bytes);
  }
  // A file that ends sooner: what it has, then the end.
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  classroom::readAhead r(std::move(fd), 1'000'000, 4096, 2);
  int err = -1;
  EXPECT_EQ(takeAll(r, err), content + "what follows is not ours");
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(r.next().end) << "says so again";
}

TEST(ReadAhead, AFailedReadIsSaidAtThatCallAndEveryLaterOne) {
  testsupport::TempDir dir;
  base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  classroom::readAhead r(std::move(folder), 4096, 1024, 2);
  EXPECT_EQ(r.next().err, EISDIR);
  EXPECT_EQ(r.next().err, EISDIR);
}

// A share that stops answering: the taker may give up and go while the read waits; the
// reading thread lets go of the descriptor once its read returns.
TEST(ReadAhead, LettingGoWhileAReadNeverReturnsHoldsNobodyUp) {
  // A write to a pipe nobody reads then fails with EPIPE rather than end the test.
  struct ignoredSigpipe {
    struct sigaction was {};
    ignoredSigpipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &was);
    }
    ~ignoredSigpipe() { ::sigaction(SIGPIPE, &was, nullptr); }
  } quiet;
  pipeEnds p = makePipe();
  ASSERT_EQ(::write(p.write.get(), "abc", 3), 3);
  {
    classroom::readAhead r(std::move(p.read), 100, 10, 4);
    EXPECT_EQ(r.next().bytes, "abc");
    // The reader now waits in a read that has nothing to return.
    std::this_thread::sleep_for(20ms);
  }  // gone, without waiting for the read (a wait would hang here)
  // The read returns; its bytes go nowhere, and the pipe's reading end is closed.
  (void)!::write(p.write.get(), "d", 1);
  EXPECT_TRUE(within10s([&] { return ::write(p.write.get(), "e", 1) < 0 && errno == EPIPE; }));
}

}  // namespace
