#include "modelserver/ollama_version.hpp"

#include "base/json_read.hpp"

namespace modelserver {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Up to 9 digits at `at`, moved past them; nothing when there is none or too many.
std::optional<int64_t> number(std::string_view text, size_t& at) {
  size_t start = at;
  int64_t n = 0;
  while (at < text.size() && isDigit(text[at])) {
    if (at - start == 9) return std::nullopt;
    n = n * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  return n;
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

// "-N-gHEX" with an optional "-dirty", or "-dirty" alone: what `git describe --long
// --dirty` adds to a build after a tag.
bool isDescribeSuffix(std::string_view rest) {
  constexpr std::string_view kDirty = "-dirty";
  if (rest.size() >= kDirty.size() && rest.substr(rest.size() - kDirty.size()) == kDirty)
    rest.remove_suffix(kDirty.size());
  if (rest.empty()) return true;
  size_t at = 0;
  if (rest[at++] != '-' || !number(rest, at)) return false;
  if (rest.substr(at, 2) != "-g" || at + 2 == rest.size()) return false;
  for (at += 2; at < rest.size(); ++at) {
    if (!isHexDigit(rest[at])) return false;
  }
  return true;
}

// Letters, digits, "." and "-" after the one sign that leads them: a pre-release label
// ("-rc2") or build metadata ("+abc"). Nothing else, so that a version that was read can
// stand in a dialog as it is.
bool isLabel(std::string_view rest, char sign) {
  if (rest.size() < 2 || rest[0] != sign) return false;
  for (char c : rest.substr(1)) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !isDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

int order(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<ollamaVersion> parseOllamaVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  ollamaVersion v;
  size_t at = 0;
  int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    std::optional<int64_t> n = number(text, at);
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  std::string_view rest = text.substr(at);
  // Build metadata ("+abc") says nothing about the order.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!isLabel(rest.substr(plus), '+')) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (isDescribeSuffix(rest)) return v;
  if (!isLabel(rest, '-')) return std::nullopt;
  v.preRelease = true;
  return v;
}

int compareVersions(const ollamaVersion& a, const ollamaVersion& b) {
  if (int o = order(a.major, b.major)) return o;
  if (int o = order(a.minor, b.minor)) return o;
  if (int o = order(a.patch, b.patch)) return o;
  return order(b.preRelease, a.preRelease);
}

versionVerdict judgeVersion(std::string_view text) {
  std::optional<ollamaVersion> v = parseOllamaVersion(text);
  if (!v || (v->major == 0 && v->minor == 0 && v->patch == 0)) return versionVerdict::unknown;
  const std::optional<ollamaVersion> fixed = parseOllamaVersion(kNewestSecurityFix);
  return compareVersions(*v, *fixed) < 0 ? versionVerdict::older : versionVerdict::current;
}

std::optional<std::string> decodeVersionAnswer(std::string_view body) {
  constexpr size_t kMaxVersionBytes = 64;
  base::jsonReader r(body, 16);
  std::string version;
  if (!r.enterObject()) return std::nullopt;
  std::string key;
  while (r.nextMember(key)) {
    if (!base::keyIs(key, "version")) {
      r.skip();
    } else if (r.readAtMost(version, kMaxVersionBytes) != base::jsonReader::fit::stored) {
      version.clear();
    }
  }
  if (r.failed() || version.empty()) return std::nullopt;
  return version;
}

}  // namespace modelserver
