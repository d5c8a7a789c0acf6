// Every text a person reads, in both written standards of Norwegian: Bokmål in
// bokmaal.inc and Nynorsk in nynorsk.inc, one entry per text, the same names in the same
// order, so a translator reads the two tables side by side.
//
// A developer who adds a text:
//   1. adds `FJT_TEXT(someName, "Bokmål, with {} for each value")` to bokmaal.inc,
//   2. adds the entry of the same name, at the same place, to nynorsk.inc,
//   3. says it where it is needed: `texts::someName(value)` gives the text, formatted,
//      in the standard chosen at start-up.
// Each text is an fmt format; both forms are checked against the values at compile time,
// the build stops when nynorsk.inc lacks a name or has them in another order, and
// texts_test checks that both forms take the same values in the same order.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace texts {

enum class standard { bokmaal, nynorsk };

// Chosen once at start-up, before the first text; Bokmål until then.
void use(standard s);
standard inUse();

enum class id : std::size_t {
#define FJT_TEXT(name, text) name,
#include "texts/bokmaal.inc"
#undef FJT_TEXT
};

struct entry {
  id name;
  std::string_view format;
};

inline constexpr entry kBokmaal[] = {
#define FJT_TEXT(name, text) {id::name, text},
#include "texts/bokmaal.inc"
#undef FJT_TEXT
};

inline constexpr entry kNynorsk[] = {
#define FJT_TEXT(name, text) {id::name, text},
#include "texts/nynorsk.inc"
#undef FJT_TEXT
};

inline constexpr std::size_t kCount = std::size(kBokmaal);

// The names, for a test or a translator's tool that says which text it means.
inline constexpr std::string_view kNames[] = {
#define FJT_TEXT(name, text) #name,
#include "texts/bokmaal.inc"
#undef FJT_TEXT
};

// Entry i of a table is the text named i: then a text is found by its place.
template <std::size_t N>
constexpr bool inNameOrder(const entry (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].name) != i) return false;
  }
  return true;
}
static_assert(inNameOrder(kBokmaal));
static_assert(std::size(kNynorsk) == kCount && inNameOrder(kNynorsk),
              "nynorsk.inc must have every text of bokmaal.inc, by the same names in the same "
              "order");

// The unformatted text in a standard (for tests, and for the few places that compare).
constexpr std::string_view formatOf(id name, standard s) {
  const entry* table = s == standard::nynorsk ? kNynorsk : kBokmaal;
  return table[static_cast<std::size_t>(name)].format;
}

// A text that takes no values, in the chosen standard, for a table that names texts by
// their ids (texts_test checks that no such text holds a brace).
std::string_view say(id name);

// One text: call it with its values to have it in the chosen standard.
template <id Name>
struct text {
  static constexpr std::size_t kIndex = static_cast<std::size_t>(Name);

  template <class... Args>
  std::string operator()(Args&&... args) const {
    if (inUse() == standard::nynorsk) {
      return fmt::format(fmt::format_string<Args...>(kNynorsk[kIndex].format),
                         std::forward<Args>(args)...);
    }
    return fmt::format(fmt::format_string<Args...>(kBokmaal[kIndex].format),
                       std::forward<Args>(args)...);
  }
};

#define FJT_TEXT(name, text_) inline constexpr text<id::name> name{};
#include "texts/bokmaal.inc"
#undef FJT_TEXT

}  // namespace texts
