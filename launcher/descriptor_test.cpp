// No descriptor of the launcher's reaches a child it starts: Podman's daemon, started
// by one of its commands, would hold it for days. Our own descriptors are all
// close-on-exec; the risk is what libraries open, such as the socket pair libcurl
// makes on its first transfer. So a child is looked at after each kind of transfer the
// launcher makes: a request to the model server, the page's download, the model's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "bridge/runner.hpp"
#include "modelserver/ollama_client.hpp"
#include "page/page_cache.hpp"
#include "runtime/paths.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;

// Prints each descriptor above 2 the child has open, with what it is where /proc says.
const char* const kListOpenDescriptors =
    "import os\n"
    "for fd in range(3, 1024):\n"
    "    try:\n"
    "        os.fstat(fd)\n"
    "    except OSError:\n"
    "        continue\n"
    "    try:\n"
    "        what = os.readlink('/proc/self/fd/%d' % fd)\n"
    "    except OSError:\n"
    "        what = '(no /proc here)'\n"
    "    print(fd, what)\n";

class Descriptors : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testsupport::makeSupportDir());
  }

  // Beyond 0, 1 and 2, what a child started now has open: nothing, one a line.
  std::string strayDescriptors() {
    auto [out, err] = bridge::runQuiet(30s, testsupport::python(), {"-c", kListOpenDescriptors});
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  testsupport::ScopedEnv home_{"HOME", dir_ / "home"};
  testsupport::TestCa ca_{dir_ / "ca"};
};

TEST_F(Descriptors, AChildStartedAfterEachKindOfTransferHasOnlyItsThree) {
  testsupport::writeFile(dir_ / "ollama.json", R"({"models": [], "pull": {"fixture": "success"}})");
  testsupport::StandInServer ollama("fake_ollama.py", {"--scenario", dir_ / "ollama.json"});
  testsupport::StandInPublisher publisher(ca_, R"({"body": "<html><body>Side</body></html>\n"})");
  modelserver::ollamaClient server(ollama.baseUrl());

  EXPECT_EQ(strayDescriptors(), "") << "before any transfer";

  ASSERT_TRUE(server.ollamaUp());
  EXPECT_EQ(strayDescriptors(), "") << "after a request to the model server";

  page::pageSource source{.url = publisher.pageUrl(), .caFile = ca_.caFile()};
  base::error pageErr = page::ensurePage(source);
  ASSERT_FALSE(pageErr) << pageErr.message();
  EXPECT_EQ(strayDescriptors(), "") << "after the page's download";

  base::error modelErr = server.ensureModel();
  ASSERT_FALSE(modelErr) << modelErr.message();
  EXPECT_EQ(strayDescriptors(), "") << "after the model's download";
}

}  // namespace
