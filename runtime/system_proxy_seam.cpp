// Built everywhere but on a Mac (see runtime/CMakeLists.txt), where the settings come
// from SystemConfiguration instead. A test seam: the tests run on Linux, which has no
// such settings, so they give the dictionary SCDynamicStoreCopyProxies would give as a
// JSON file, same keys, numbers as numbers, ExceptionsList an array of texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/json_read.hpp"
#include "base/unique_fd.hpp"
#include "runtime/mac_proxy_settings.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

// Far more than any settings; a bigger file is no such dictionary.
constexpr off_t kMaxSeamBytes = 16 * 1024 * 1024;

base::error readWhole(const std::string& path, std::string& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::systemError(texts::couldNotOpen(path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::systemError(texts::couldNotReadPath(path), errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSeamBytes)
    return base::newError(texts::notAProxySettingsFile(path));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError(texts::couldNotReadPath(path), errno);
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kMaxSeamBytes))
      return base::newError(texts::notAProxySettingsFile(path));
  }
}

base::proxySettingValue readValue(base::jsonReader& r) {
  using kind = base::proxySettingValue::kind;
  base::proxySettingValue v;
  switch (r.peek()) {
    case base::jsonReader::kind::number:
      v.type = r.read(v.number) ? kind::number : kind::other;
      break;
    case base::jsonReader::kind::text:
      v.type = r.read(v.text) ? kind::text : kind::other;
      break;
    case base::jsonReader::kind::array:
      v.type = kind::list;
      r.enterArray();
      while (r.nextElement()) {
        std::string element;
        if (r.peek() == base::jsonReader::kind::text && r.read(element)) {
          v.list.push_back(std::move(element));
        } else {
          r.skip();
          ++v.otherElements;
        }
      }
      break;
    default:
      r.skip();
  }
  return v;
}

}  // namespace

macProxyDictionary readMacProxyDictionary() {
  const char* path = std::getenv(kSystemProxySeam);
  if (!path || !*path) return {};
  std::string text;
  if (base::error e = readWhole(path, text)) return {std::nullopt, e};
  base::jsonReader r(text);
  base::proxyDictionary d;
  if (!r.enterObject()) {
    r.skip();  // for the syntax error, when it is no JSON at all
    if (r.failed()) return {std::nullopt, r.err()};
    return {std::nullopt, base::newError(texts::fileNotJsonObject(path))};
  }
  std::string key;
  // The Mac's keys are matched exactly, as a CFDictionary matches them.
  while (r.nextMember(key)) d[key] = readValue(r);
  if (r.failed()) return {std::nullopt, r.err()};
  if (!r.atEnd()) return {std::nullopt, base::newError(texts::fileHasMoreThanOneObject(path))};
  return {std::move(d), {}};
}

autoConfigAnswer autoConfigProxy(const base::systemProxySettings&, std::string_view) {
  return {"", base::newError(texts::pacOnlyOnMac())};
}

}  // namespace runtime
