#include "runtime/seam_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "texts/texts.hpp"

namespace runtime {

base::error readSeamFile(const std::string& path, std::string& out, const std::string& notSuch) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::systemError(texts::couldNotOpen(path), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::systemError(texts::couldNotReadPath(path), errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSeamBytes) return base::newError(notSuch);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError(texts::couldNotReadPath(path), errno);
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kMaxSeamBytes)) return base::newError(notSuch);
  }
}

base::error readSeamObject(
    const std::string& path, const std::string& notSuch,
    const std::function<void(base::jsonReader&, const std::string& key)>& member) {
  std::string text;
  if (base::error e = readSeamFile(path, text, notSuch)) return e;
  base::jsonReader r(text);
  if (!r.enterObject()) {
    r.skip();  // for the syntax error, when it is no JSON at all
    if (r.failed()) return r.err();
    return base::newError(texts::fileNotJsonObject(path));
  }
  std::string key;
  while (r.nextMember(key)) member(r, key);
  if (r.failed()) return r.err();
  if (!r.atEnd()) return base::newError(texts::fileHasMoreThanOneObject(path));
  return {};
}

}  // namespace runtime
