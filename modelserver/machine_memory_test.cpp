#include "modelserver/machine_memory.hpp"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr uint64_t kMiB = 1024ull * 1024;

TEST(MachineMemory, FourGiBWhereThereIsRoomHalfOnSmallerMacs) {
  struct sizeCase {
    uint64_t physical;
    int64_t machine;
  };
  const sizeCase cases[] = {
      {64 * kGiB, 4096}, {16 * kGiB, 4096},
      {8 * kGiB, 4096},  {8 * kGiB - kMiB, 3584},  // half is 4095.5 MiB, down to a multiple of 512
      {6 * kGiB, 3072},  {5 * kGiB + 700 * kMiB, 2560},
      {4 * kGiB, 2048},  {3 * kGiB, 2048},  // half is 1536: Podman's least
      {0, 2048},
  };
  for (const sizeCase& c : cases) {
    EXPECT_EQ(modelserver::machineMemoryMiB(c.physical), c.machine) << c.physical / kMiB << " MiB";
  }
}

}  // namespace
