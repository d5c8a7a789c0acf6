// Small text helpers shared by every stage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Leading and trailing white space (blank, tab, CR, LF, VT, FF) removed.
std::string_view trim(std::string_view s);
// ASCII letters lowered; other bytes (UTF-8 sequences included) kept as they are.
std::string toLower(std::string_view s);
// Every piece between separators, empty ones included ("a::b" gives three).
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace base
