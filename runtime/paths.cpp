#include "runtime/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace runtime {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!first || p.front() == '/') out += '/';
    first = false;
    out += p;
  }
  // Collapse runs of "/" and drop a trailing one (but keep a lone root).
  std::string clean;
  for (char c : out) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string parentDir(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string supportDir() {
  return joinPath({homeDir(), "Library", "Application Support", "Fjelltavlaren"});
}
std::string logPath() {
  return joinPath({homeDir(), "Library", "Logs", "Fjelltavlaren.log"});
}
std::string htmlPath() {
  return joinPath({supportDir(), "fjelltavlaren.html"});
}
std::string lockPath() {
  return joinPath({supportDir(), ".lock"});
}

}  // namespace runtime
