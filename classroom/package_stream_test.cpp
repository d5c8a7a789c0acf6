// One read of a package file, checked as it is handed on: what the stream passes is the
// file's bytes, no more than pakke.json gives, the last only when the sum matches, and
// no byte of an entry the archive's walk refuses.
#include "classroom/package_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "classroom/sha256.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/leaping_clock.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

base::UniqueFd openForReading(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Everything the stream passes on, to its end or its error.
struct drained {
  std::string passed;
  base::error err;
};
// `beforeEach` runs before each piece is asked for (a writer feeding a pipe, say).
drained drain(classroom::packageStream& s, const std::function<void()>& beforeEach = {}) {
  drained d;
  for (;;) {
    if (beforeEach) beforeEach();
    bridge::inputSource::piece p = s.next();
    if (p.err) {
      d.err = p.err;
      return d;
    }
    if (p.end) return d;
    d.passed.append(p.bytes);
  }
}

TEST(PackageStream, PassesTheFileOnceAndItsLastPieceOnlyWhenTheSumMatches) {
  TempDir dir;
  const std::string good(600'000, 'm');  // more than two reads
  const std::string sum = classroom::sha256Of(good);
  std::string changed = good;
  changed[good.size() - 10] = 'n';  // in the last piece
  std::string early = good;
  early[10] = 'n';  // in the first
  const struct {
    const char* what;
    std::string content;
    const char* says;  // nullptr: it passes
  } cases[] = {
      {"as written", good, nullptr},
      // Only the bytes pakke.json gives are read: what follows is not the file it names.
      {"longer", good + "more", nullptr},
      {"shorter", good.substr(0, good.size() - 1), "ga 599999 byte, men pakke.json sier 600000"},
      {"one byte changed near its end", changed, "SHA-256 stemmer ikke"},
      {"one byte changed at its start", early, "SHA-256 stemmer ikke"},
      {"empty", "", "ga 0 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "m.tar", c.content);
    classroom::packageStream s(openForReading(dir / "m.tar"), "m.tar",
                               static_cast<int64_t>(good.size()), sum, false);
    drained d = drain(s);
    if (!c.says) {
      EXPECT_FALSE(d.err) << d.err.message();
      EXPECT_EQ(d.passed, good);
      EXPECT_TRUE(s.verified());
      EXPECT_EQ(s.bytesRead(), static_cast<int64_t>(good.size()));
      continue;
    }
    ASSERT_TRUE(d.err);
    EXPECT_NE(d.err.message().find(c.says), std::string::npos) << d.err.message();
    EXPECT_FALSE(s.verified());
    // Whatever was passed, never the whole: a command never has all of a file that is not
    // the one pakke.json names.
    EXPECT_LT(d.passed.size(), good.size());
    EXPECT_EQ(d.passed, c.content.substr(0, d.passed.size()));
  }
}

// A stick pulled out while it is read: the reads fail, and so does the stream.
TEST(PackageStream, FailsWhenReadingFails) {
  TempDir dir;
  base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  ASSERT_TRUE(folder);
  classroom::packageStream s(std::move(folder), "m.tar", 4096, std::string(64, '0'), false);
  drained d = drain(s);
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("klarte ikke å lese «m.tar»"), std::string::npos)
      << d.err.message();
  EXPECT_EQ(d.passed, "");
}

// The model's archive, walked as it streams, read from a pipe in pieces of an awkward
// size (as a share may answer), so that headers fall across the pieces.
class ArchiveStream : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ + "/models/blobs");
    fs::create_directories(fs::path(home_ + "/" + classroom::kManifestPath).parent_path());
    std::string manifest = R"({"config":{"digest":"sha256:)";
    for (const std::string& content : {std::string("{}"), std::string(70'000, 'w')}) {
      std::string hex = classroom::sha256Of(content);
      entries_.push_back("models/blobs/sha256-" + hex);
      writeFile(home_ + "/" + entries_.back(), content);
      manifest += entries_.size() == 1
                      ? hex + R"(","size":2},"layers":[)"
                      : fmt::format(R"({{"digest":"sha256:{}","size":{}}})", hex, content.size());
    }
    writeFile(home_ + "/" + classroom::kManifestPath, manifest + "]}");
    entries_.insert(entries_.begin(), classroom::kManifestPath);
  }

  std::string tarOf(const std::vector<std::string>& entries) {
    std::string cmd = "tar -C '" + home_ + "' -cf '" + dir_.path() + "/out.tar'";
    for (const auto& e : entries) cmd += " '" + e + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testsupport::readFile(dir_ / "out.tar");
  }

  // The archive through a pipe, `piece` bytes before each next(): what was passed.
  static drained throughPipe(const std::string& archive, size_t piece) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    classroom::packageStream s(std::move(readEnd), "llama3.2.tar",
                               static_cast<int64_t>(archive.size()), classroom::sha256Of(archive),
                               true);
    size_t at = 0;
    return drain(s, [&] {
      if (at == archive.size()) return;
      size_t n = std::min(piece, archive.size() - at);
      EXPECT_EQ(::write(writeEnd.get(), archive.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    });
  }

  TempDir dir_;
  std::string home_ = dir_ / "root/.ollama";
  std::vector<std::string> entries_;
};

TEST_F(ArchiveStream, PassesTheModelsArchiveWhole) {
  const std::string archive = tarOf(entries_);
  for (size_t piece : {size_t{777}, size_t{100}, size_t{65536}}) {
    drained d = throughPipe(archive, piece);
    ASSERT_FALSE(d.err) << piece << ": " << d.err.message();
    EXPECT_EQ(d.passed, archive) << piece;
  }
}

// The server's private key after the model: the walk refuses it at its header, and not
// a byte of that header (let alone the key) is passed on, however the pieces fall.
TEST_F(ArchiveStream, NoByteOfARefusedEntryIsPassedOn) {
  writeFile(home_ + "/id_ed25519", "PRIVATE KEY");
  std::vector<std::string> withKey = entries_;
  withKey.push_back("id_ed25519");
  const std::string archive = tarOf(withKey);
  const size_t keyHeader = archive.find("id_ed25519");
  ASSERT_NE(keyHeader, std::string::npos);
  ASSERT_EQ(keyHeader % 512, 0u);
  for (size_t piece : {size_t{777}, size_t{100}, size_t{512}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    drained d = throughPipe(archive, piece);
    ASSERT_TRUE(d.err);
    EXPECT_NE(d.err.message().find("«id_ed25519» hører ikke til språkmodellen"), std::string::npos)
        << d.err.message();
    EXPECT_LE(d.passed.size(), keyHeader);
    EXPECT_EQ(d.passed, archive.substr(0, d.passed.size()));
  }
}

// A share that stops answering: the command fed from it fails after two minutes without
// a byte, on the runner's clock, with the package's own words; a read that answers
// within them goes on.
TEST_F(ArchiveStream, AShareThatStopsAnsweringFailsAfterTwoMinutesWithoutAByte) {
  ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
  const std::string archive = tarOf(entries_);
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers after 1 min 40 s" : "never answers");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd writeEnd(fds[1]);
    auto stream = std::make_shared<classroom::packageStream>(base::UniqueFd(fds[0]), "llama3.2.tar",
                                                             static_cast<int64_t>(archive.size()),
                                                             classroom::sha256Of(archive), true);
    ASSERT_EQ(::write(writeEnd.get(), archive.data(), 1000), 1000);
    testsupport::leapingClock clock;
    const auto start = clock.now();
    std::atomic<bool> ended{false};
    std::thread share([&] {
      if (answers) {
        // However the reads fall, none can be two minutes old before the clock is at
        // 1 min 40 s; once it is there, the rest arrives.
        clock.leapUpTo(100s);
        while (clock.now() - start < 99s) std::this_thread::sleep_for(1ms);
        (void)!::write(writeEnd.get(), archive.data() + 1000, archive.size() - 1000);
        writeEnd.reset();
        return;
      }
      // All but the last 1000 bytes, then nothing: the read of the last is left waiting.
      const size_t most = archive.size() - 2000;
      for (size_t at = 1000; at < 1000 + most;) {
        ssize_t n = ::write(writeEnd.get(), archive.data() + at, 1000 + most - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
      // Time runs on, ten seconds a step, until the command has ended.
      while (!ended) {
        clock.leapUpTo(10s);
        std::this_thread::sleep_for(1ms);
      }
    });
    auto [out, err] =
        bridge::runStreaming(30min, "sh", {"-c", "cat > /dev/null"}, {.source = stream});
    ended = true;
    share.join();
    if (answers) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(stream->verified());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "klassepakken svarte ikke på 2 minutter");
      EXPECT_FALSE(stream->verified());
      // The read left waiting may still come to the end in the runner's feeder while
      // the launcher asks whether the stream was verified (to remove what Podman had):
      // the answer passes between the threads without a race (ThreadSanitizer runs
      // this), and is the feeder's.
      ASSERT_EQ(::write(writeEnd.get(), archive.data() + archive.size() - 1000, 1000), 1000);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!stream->verified() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(stream->verified());
    }
    // The read left waiting gets its end, and its thread lets go of the stream.
    writeEnd.reset();
  }
  runtime::closeRunLog();
}

}  // namespace
