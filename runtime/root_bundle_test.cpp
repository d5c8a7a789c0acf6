#include "runtime/root_bundle.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;

// The seam as the end-to-end tests set it; unset again at the end.
class seamFile {
 public:
  explicit seamFile(const std::string& path) {
    if (path.empty()) {
      ::unsetenv(runtime::kTrustedRootsSeam);
    } else {
      ::setenv(runtime::kTrustedRootsSeam, path.c_str(), 1);
    }
  }
  ~seamFile() { ::unsetenv(runtime::kTrustedRootsSeam); }
  seamFile(const seamFile&) = delete;
  seamFile& operator=(const seamFile&) = delete;
};

// The lines a call wrote to a fresh log, without their times.
std::vector<std::string> loggedBy(const std::string& log, const std::function<void()>& call) {
  EXPECT_TRUE(runtime::openRunLog(log));
  call();
  runtime::closeRunLog();
  std::vector<std::string> lines;
  std::string text = testsupport::readFile(log);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at + 10, end - at - 10));  // "HH:MM:SS  "
    at = end + 1;
  }
  return lines;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RootBundle, TheRootsTheMacAddsBecomeOneFileForEveryReaderAndTheLogNamesThem) {
  TempDir dir;
  testsupport::TestCa ca(dir / "ca");
  const std::string pem = testsupport::readFile(ca.caFile()) + testsupport::readFile(ca.certFile());
  testsupport::writeFile(dir / "school.pem", pem);
  const std::string bundle = dir / "rotsertifikater.pem";
  testsupport::writeFile(bundle, "an older bundle\n");
  seamFile seam(dir / "school.pem");

  mode_t before = ::umask(077);  // a teacher's strict umask must not hide the file
  runtime::rootBundle given;
  std::vector<std::string> lines =
      loggedBy(dir / "log", [&] { given = runtime::passOnRoots(runtime::readMacRoots(), bundle); });
  ::umask(before);

  ASSERT_TRUE(given.used());
  EXPECT_EQ(given.path, bundle);
  EXPECT_EQ(given.pem, pem);
  EXPECT_EQ(testsupport::readFile(bundle), pem);
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(bundle + ".tmp"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Mac-en stoler på 2 rotsertifikater fra skolen eller IT: Fjelltavlaren "
                       "test CA (throwaway), publisher.test"}));
}

// Without a root of the school's no bundle is used, and one an earlier run left goes,
// whether the Mac adds none or its roots cannot be read.
TEST(RootBundle, WithoutAnAddedRootNoBundleIsUsedAndAnOldOneIsRemoved) {
  struct noRoots {
    const char* what;
    const char* seamText;  // nullptr: the seam unset
    std::vector<std::string> lines;
  };
  const noRoots cases[] = {
      {"no root added", nullptr, {}},
      {"a file without a certificate",
       "-----BEGIN NOTHING-----\n",
       {"Rotsertifikatene til Mac-en kunne ikke leses: SEAM inneholder ingen sertifikater"}},
  };
  for (const noRoots& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string seamPath = dir / "school.pem";
    if (c.seamText) testsupport::writeFile(seamPath, c.seamText);
    seamFile seam(c.seamText ? seamPath : "");
    const std::string bundle = dir / "rotsertifikater.pem";
    testsupport::writeFile(bundle, "an older bundle\n");
    runtime::rootBundle given;
    std::vector<std::string> lines = loggedBy(
        dir / "log", [&] { given = runtime::passOnRoots(runtime::readMacRoots(), bundle); });
    EXPECT_FALSE(given.used());
    EXPECT_FALSE(exists(bundle));
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      if (size_t at = line.find("SEAM"); at != std::string::npos) line.replace(at, 4, seamPath);
      expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
