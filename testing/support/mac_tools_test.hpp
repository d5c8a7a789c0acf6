// A test with the Mac's desktop tools stood in: osascript, open and podman from
// testing/fake_tools first on PATH, their calls recorded in a scratch directory, the
// dialog answers queued there, and the run log open in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace testsupport {

class macToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime::openRunLog(dir_ / "log")); }
  void TearDown() override { runtime::closeRunLog(); }

  // Each call of a stand-in tool: {"tool": ..., "argv": [...]}.
  std::vector<nlohmann::json> calls() const { return readJsonLines(dir_ / "record"); }
  // The next dialogs' answers, one label a line.
  void answers(const std::string& lines) const { writeFile(dir_ / "answers", lines); }
  std::string log() const { return readFile(dir_ / "log"); }

  TempDir dir_;
  ScopedEnv path_{"PATH", testingDir() + "/fake_tools:/usr/bin:/bin"};
  ScopedEnv record_{"FAKE_RECORD", dir_ / "record"};
  ScopedEnv queue_{"FAKE_DIALOG_ANSWERS", dir_ / "answers"};
  ScopedEnv ui_{"FAKE_UI_SOCKET", std::nullopt};
};

}  // namespace testsupport
