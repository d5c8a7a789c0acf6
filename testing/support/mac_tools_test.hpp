// A test with the Mac's desktop tools stood in: osascript and open run from
// testing/fake_tools in place of /usr/bin, podman from there first on PATH, their calls recorded in
// a scratch directory, the dialog answers and the open calls that fail set there, and the run log
// open in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/desktop.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace testsupport {

class macToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::runDesktopToolsFrom(testingDir() + "/fake_tools");
    ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
  }
  void TearDown() override {
    runtime::closeRunLog();
    bridge::runDesktopToolsFrom("");
  }

  // Each call of a stand-in tool: {"tool": ..., "argv": [...]}.
  std::vector<nlohmann::json> calls() const { return readJsonLines(dir_ / "record"); }
  // The next dialogs' answers, one label a line.
  void answers(const std::string& lines) const { writeFile(dir_ / "answers", lines); }
  std::string log() const { return readFile(dir_ / "log"); }
  // The open calls whose space-joined arguments contain one of `fragments` fail, as
  // when an application cannot take the document.
  void failOpenFor(const std::vector<std::string>& fragments) const {
    std::string lines;
    for (const auto& f : fragments) lines += f + "\n";
    writeFile(dir_ / "open-fail", lines);
  }

  TempDir dir_;
  ScopedEnv path_{"PATH", testingDir() + "/fake_tools:/usr/bin:/bin"};
  ScopedEnv record_{"FAKE_RECORD", dir_ / "record"};
  ScopedEnv queue_{"FAKE_DIALOG_ANSWERS", dir_ / "answers"};
  ScopedEnv openFail_{"FAKE_OPEN_FAIL", dir_ / "open-fail"};
  ScopedEnv ui_{"FAKE_UI_SOCKET", std::nullopt};
};

}  // namespace testsupport
