// The server's list of installed models, decoded as the record it is: "models" (an
// array of objects) with a "name" each; keys without regard to case, others ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace modelserver {

struct modelEntry {
  std::string Name;
};

struct modelList {
  std::vector<modelEntry> Models;
};

struct [[nodiscard]] decodedModelList {
  modelList list;
  base::error err;
};

// Reads one JSON value from the start of `body`; what follows it is not looked at.
decodedModelList decodeModelList(std::string_view body);

// "llama3.2" itself, or any tag of it ("llama3.2:latest"); not "llama3.2-vision".
bool namesModel(std::string_view name, std::string_view model);

}  // namespace modelserver
