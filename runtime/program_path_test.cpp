#include "runtime/program_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;

constexpr const char* kCopy =
    "/private/var/folders/xy/T/AppTranslocation/0A1B2C3D-4E5F/d/Fjelltavlaren.app/Contents/"
    "MacOS/fjelltavlaren-installer";
constexpr const char* kOriginal =
    "/Volumes/ELEVPINNE/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer";

// The path the package is looked for beside, what the system was asked, and the log's
// lines without their times.
struct decided {
  std::string path;
  std::vector<std::string> asked;
  std::string log;
};

decided decide(const std::string& running, const std::string& systemSays) {
  TempDir dir;
  EXPECT_TRUE(runtime::openRunLog(dir / "log"));
  decided d;
  d.path = runtime::untranslocated(running, [&](const std::string& copy) {
    d.asked.push_back(copy);
    return systemSays;
  });
  runtime::closeRunLog();
  for (const std::string& line : base::split(testsupport::readFile(dir / "log"), '\n'))
    if (line.size() > 10) d.log += line.substr(10) + "\n";  // "HH:MM:SS  text"
  return d;
}

TEST(ProgramPath, ATranslocatedCopyCountsAsRunningFromItsOriginal) {
  const std::string original = kOriginal;
  struct pathCase {
    const char* name;
    std::string running;
    std::string systemSays;
    std::string path;
    std::vector<std::string> asked;
    std::string log;
  };
  const pathCase cases[] = {
      {"an app where it lies: the system is not asked", original, "/anything", original, {}, ""},
      {"a translocated copy: its original",
       kCopy,
       original,
       original,
       {kCopy},
       std::string("Fjelltavlaren kjører fra en kopi macOS har laget (App Translocation): ") +
           kCopy + "; originalen er " + kOriginal + "\n"},
      {"a copy whose original the system will not name: the copy",
       kCopy,
       "",
       kCopy,
       {kCopy},
       std::string("Fjelltavlaren kjører fra en kopi macOS har laget (App Translocation), og "
                   "originalen kunne ikke finnes: ") +
           kCopy + "\n"},
      {"an original whose folder name holds a line feed: escaped in the log",
       kCopy,
       "/Volumes/PINNE\n12:00:00  Falsk/Fjelltavlaren.app",
       "/Volumes/PINNE\n12:00:00  Falsk/Fjelltavlaren.app",
       {kCopy},
       std::string("Fjelltavlaren kjører fra en kopi macOS har laget (App Translocation): ") +
           kCopy + "; originalen er /Volumes/PINNE\\n12:00:00  Falsk/Fjelltavlaren.app\n"},
  };
  for (const pathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const decided d = decide(c.running, c.systemSays);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.asked, c.asked);
    EXPECT_EQ(d.log, c.log);
  }
}

}  // namespace
