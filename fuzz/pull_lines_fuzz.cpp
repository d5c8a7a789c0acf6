// The download stream's line splitter, fed the input in pieces of random sizes, must
// give exactly the lines a plain split of the whole input gives: every line feed ends a
// line, the last piece counts only when it is not empty, a line that reaches the limit
// ends the stream there, and a stop asked for by the reader of the lines ends it at once.
//
// Input: the stream, then five bytes (read from the end) that choose the line limit,
// where the reader stops and the seed of the piece sizes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modelserver/pull_progress.hpp"

namespace {

struct split {
  std::vector<std::string> lines;
  bool stopped = false;   // the reader of the lines said stop
  bool overlong = false;  // a line reached the limit: the stream ended there
};

// The plain split the splitter must agree with.
split reference(std::string_view stream, size_t maxLine, size_t stopAfter) {
  split out;
  for (;;) {
    size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (line.size() >= maxLine) {
      out.overlong = true;
      return out;
    }
    if (nl == std::string_view::npos && line.empty()) return out;
    out.lines.emplace_back(line);
    if (out.lines.size() == stopAfter) {
      out.stopped = true;
      return out;
    }
    if (nl == std::string_view::npos) return out;
    stream.remove_prefix(nl + 1);
  }
}

[[noreturn]] void disagree(const split& want, const split& got) {
  std::fprintf(stderr, "the splitter gave %zu lines, the plain split %zu\n", got.lines.size(),
               want.lines.size());
  for (size_t i = 0; i < want.lines.size() || i < got.lines.size(); ++i) {
    std::fprintf(stderr, "  %zu: want %s | got %s\n", i,
                 i < want.lines.size() ? want.lines[i].c_str() : "(none)",
                 i < got.lines.size() ? got.lines[i].c_str() : "(none)");
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t maxLine = in.ConsumeIntegralInRange<size_t>(1, 512);
  const size_t stopAfter = in.ConsumeIntegralInRange<size_t>(0, 16);  // 0: never
  uint32_t seed = in.ConsumeIntegral<uint16_t>();
  const std::string stream = in.ConsumeRemainingBytesAsString();

  split got;
  modelserver::lineSplitter splitter(maxLine);
  auto onLine = [&](std::string_view line) {
    got.lines.emplace_back(line);
    if (got.lines.size() == stopAfter) {
      got.stopped = true;
      return false;
    }
    return true;
  };
  // Pieces of 0 to 15 bytes, as a network delivers them, from a small generator.
  std::string_view rest = stream;
  bool goOn = true;
  while (goOn && !rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = (seed >> 16) % 16;
    if (n > rest.size()) n = rest.size();
    goOn = splitter.feed(rest.substr(0, n), onLine);
    rest.remove_prefix(n);
  }
  // As the download does: the last line counts unless the reader stopped.
  if (!got.stopped) splitter.finish(onLine);

  const split want = reference(stream, maxLine, stopAfter);
  if (got.lines != want.lines || got.stopped != want.stopped) disagree(want, got);
  // The stream is cut short only where the plain split ends it, and after an over-long
  // line nothing more comes out of it.
  if (!rest.empty() && !want.stopped && !want.overlong) std::abort();
  if (want.overlong && !want.stopped) {
    if (splitter.feed("more\n", onLine) || got.lines.size() != want.lines.size()) std::abort();
  }
  return 0;
}
