// Reading a list of small records from a peer's JSON (the model server's models, the
// container tool's machines) without letting the peer decide how much memory it takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace modelserver {

// The peers list a few dozen models or a machine or two, with short names; a list that
// takes more than this to keep is not one they would send, and keeping it would let
// whatever answers fill the memory with entries of two bytes each.
inline constexpr size_t kMaxKeptListBytes = 1024 * 1024;

// Keeps count of what a list's entries take, and the first type mismatch: Go reports a
// mismatch only when the JSON itself is sound, so it is told after the syntax.
class boundedListReader {
 public:
  explicit boundedListReader(base::jsonReader& r) : r_(r) {}

  // The first mismatch, in the decoder's words; later ones are dropped.
  void mismatch(std::string_view what) {
    if (mismatch_.empty()) mismatch_ = what;
  }
  const std::string& firstMismatch() const { return mismatch_; }

  // A later list member replaces an earlier one, and what it kept with it.
  void restart() { kept_ = 0; }

  // A text value within the room the list has left; a value of another type is the
  // mismatch `notText`. False when it does not fit: the list is too long.
  bool readText(std::string& out, std::string_view notText) {
    switch (r_.readAtMost(out, kMaxKeptListBytes - kept_)) {
      case base::jsonReader::fit::stored:
        return keep(out.size());
      case base::jsonReader::fit::wrongType:
        mismatch(notText);
        return true;
      case base::jsonReader::fit::tooLong:
        break;
    }
    return false;
  }

  // The elements of the array the reader has entered, appended to `out`: each an object
  // whose members go to `member(key, entry)` (false: the list is too long), or null;
  // anything else is the mismatch `notAnObject`. False when the list is too long.
  template <class Entry, class Member>
  bool readEntries(std::vector<Entry>& out, std::string_view notAnObject, Member&& member) {
    std::string key;
    while (r_.nextElement()) {
      Entry entry;
      if (!keep(sizeof(Entry))) return false;
      if (r_.enterObject()) {
        while (r_.nextMember(key)) {
          if (!member(key, entry)) return false;
        }
      } else {
        if (r_.peek() != base::jsonReader::kind::null) mismatch(notAnObject);
        r_.skip();
      }
      out.push_back(std::move(entry));
    }
    return true;
  }

 private:
  bool keep(size_t bytes) {
    if (bytes > kMaxKeptListBytes - kept_) return false;
    kept_ += bytes;
    return true;
  }

  base::jsonReader& r_;
  size_t kept_ = 0;
  std::string mismatch_;
};

}  // namespace modelserver
