#include "modelserver/roots_given.hpp"

#include "base/replaced_file.hpp"
#include "classroom/sha256.hpp"
#include "runtime/paths.hpp"
#include "runtime/record_file.hpp"

namespace modelserver {

namespace {

std::string_view partName(rootsPart part) {
  return part == rootsPart::machine ? "maskin" : "container";
}

// A digest or kNativeCaRecord, and a line feed: a longer file is no record of ours.
constexpr size_t kMaxRecordBytes = 256;

std::string recordOf(rootsPart part) {
  // A record missing or unreadable names no bundle.
  std::string text =
      runtime::readRecordFile(runtime::rootsGivenRecordPath(partName(part)), kMaxRecordBytes)
          .value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string rootsMount(const runtime::rootBundle& bundle) {
  return bundle.path + ":" + std::string(kRootsInContainer) + ":ro";
}

std::string bundleDigest(const runtime::rootBundle& bundle) {
  return classroom::sha256Of(bundle.pem);
}

void noteRootsGiven(rootsPart part, std::string_view what) {
  // Only a cure offered once too often hangs on it: nothing to stop for.
  (void)base::replaceFile(runtime::rootsGivenRecordPath(partName(part)), std::string(what) + "\n",
                          0644);
}

bool lacksRoots(rootsPart part, const runtime::rootBundle& bundle) {
  if (!bundle.used()) return false;
  const std::string given = recordOf(part);
  if (part == rootsPart::machine && given == kNativeCaRecord) return false;
  return given != bundleDigest(bundle);
}

}  // namespace modelserver
