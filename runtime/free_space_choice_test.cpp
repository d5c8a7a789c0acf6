#include "runtime/free_space_choice.hpp"

#include <gtest/gtest.h>

namespace {

using runtime::volumeSpaceFigures;

TEST(FreeSpaceChoice, TakesFindersFigureAndFallsBackWhereAVolumeGivesNone) {
  constexpr int64_t kGB = 1000000000;
  struct choiceCase {
    const char* name;
    volumeSpaceFigures figures;
    std::optional<uint64_t> chosen;
  };
  const choiceCase cases[] = {
      {"the Mac's own disk: purgeable space counts", {40 * kGB, 25 * kGB, 25 * kGB}, 40 * kGB},
      {"an exFAT stick: 0 for important use", {0, 30 * kGB, 30 * kGB}, 30 * kGB},
      {"a share: no figure for important use", {std::nullopt, 12 * kGB, 12 * kGB}, 12 * kGB},
      {"neither key: statfs", {std::nullopt, std::nullopt, 7 * kGB}, 7 * kGB},
      {"both keys 0: statfs", {0, 0, 5 * kGB}, 5 * kGB},
      {"a negative figure is none", {-1, std::nullopt, 3 * kGB}, 3 * kGB},
      // A share answering -1 for the available capacity: taken as a count it would be
      // 18 EB free, and the first start's 15 GB check would pass on a full disk.
      {"a share's -1 available capacity is none", {0, -1, 2 * kGB}, 2 * kGB},
      {"a full share answering -1 for both", {-1, -1, 0}, 0},
      {"-1 and no other figure", {std::nullopt, -1, std::nullopt}, std::nullopt},
      {"a full volume", {0, 0, 0}, 0},
      {"a full volume, one figure", {std::nullopt, std::nullopt, 0}, 0},
      {"nothing could be read", {}, std::nullopt},
  };
  for (const choiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime::chooseFreeSpace(c.figures), c.chosen);
  }
}

}  // namespace
