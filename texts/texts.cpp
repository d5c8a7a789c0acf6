#include "texts/texts.hpp"

#include <atomic>

namespace texts {

namespace {
// Read from every thread (the signal thread logs too); written once, before any of them.
std::atomic<standard>& chosen() {
  static std::atomic<standard> s{standard::bokmaal};
  return s;
}
}  // namespace

void use(standard s) {
  chosen().store(s, std::memory_order_relaxed);
}

standard inUse() {
  return chosen().load(std::memory_order_relaxed);
}

std::string_view say(id name) {
  return formatOf(name, inUse());
}

}  // namespace texts
