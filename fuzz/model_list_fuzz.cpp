// The model server's list of installed models, from whatever answers on its port: the
// decoder must not crash, must keep its memory bounded (the run's RSS limit) and must
// give only what the text can hold: names in valid UTF-8 and no more entries than the
// text has room for.
//
// fuzz: -max_len=65536

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "modelserver/model_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  modelserver::decodedModelList d = modelserver::decodeModelList(body);
  if (d.err) {
    if (d.err.message().empty() || !d.list.Models.empty()) std::abort();
    if (base::toValidUtf8(d.err.message()) != d.err.message()) std::abort();
    return 0;
  }
  // Each entry takes at least "{}" or "null" and a comma.
  if (d.list.Models.size() > size / 2) std::abort();
  for (const modelserver::modelEntry& m : d.list.Models) {
    if (base::toValidUtf8(m.Name) != m.Name) std::abort();
    if (m.Name.size() > 3 * size) std::abort();  // U+FFFD for a byte is the most it grows
  }
  return 0;
}
