// The Mac's proxy dictionary written as a JSON file: what the tests give in place of
// SystemConfiguration's, with the same keys, numbers as numbers and ExceptionsList an array
// of texts. Built on every platform, so the tests give their settings alike everywhere.
#pragma once

#include <string>

#include "runtime/mac_proxy_settings.hpp"

namespace runtime {

// The dictionary in the JSON object at `path`; an error when the file cannot be read or is
// no single JSON object.
macProxyDictionary readProxyDictionaryFile(const std::string& path);

}  // namespace runtime
