// A record is read only when it is what it should be: a small regular file of ours.
#include "runtime/record_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testing/support/test_support.hpp"

namespace {

TEST(RecordFile, OnlyASmallRegularFileNotReachedThroughALinkIsRead) {
  testsupport::TempDir dir;
  const std::string record = dir / "record";
  testsupport::writeFile(dir / "target", "2026-12-18\n");
  const struct {
    const char* what;
    std::function<void()> place;
    std::optional<std::string> read;
  } cases[] = {
      {"a record", [&] { testsupport::writeFile(record, "2026-12-18\n"); }, "2026-12-18\n"},
      {"as long as allowed", [&] { testsupport::writeFile(record, std::string(16, 'x')); },
       std::string(16, 'x')},
      {"longer", [&] { testsupport::writeFile(record, std::string(17, 'x')); }, std::nullopt},
      {"empty", [&] { testsupport::writeFile(record, ""); }, ""},
      {"missing", [] {}, std::nullopt},
      {"a link", [&] { std::filesystem::create_symlink(dir / "target", record); }, std::nullopt},
      // Not waited on: a read of it would wait for a writer that never comes.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, std::nullopt},
      {"a folder", [&] { std::filesystem::create_directory(record); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(record);
    c.place();
    EXPECT_EQ(runtime::readRecordFile(record, 16), c.read);
  }
}

}  // namespace
