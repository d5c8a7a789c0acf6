// Which Ollama answers, held against the newest release that closes a security hole the
// launcher knows of. The text comes from the server (GET /api/version), so it is read
// with suspicion: a version that cannot be read is "unknown", never old or current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modelserver {

// The newest Ollama release that fixes a known hole: 0.17.1 closes CVE-2026-7482
// ("Bleeding Llama", CVSS 9.1), by which anyone who reaches the API reads the server's
// heap through /api/blobs and /api/create and carries it away with /api/push; fixed in
// 0.17.1. Source: the CVE record, https://www.cve.org/CVERecord?id=CVE-2026-7482. Raise
// it when a later release fixes another hole.
inline constexpr const char* kNewestSecurityFix = "0.17.1";

// A release number as Ollama reports it: MAJOR.MINOR.PATCH, optionally followed by a
// pre-release label ("-rc2": before the release it names) or by what `git describe`
// adds to a build made after a tag ("-3-gabc1234", "-dirty"), which counts as that tag.
struct ollamaVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool preRelease = false;
};

// Nothing for a text that is no such number (a part with more than 9 digits included).
std::optional<ollamaVersion> parseOllamaVersion(std::string_view text);

// -1, 0 or 1 as `a` comes before, with or after `b`; a pre-release before its release.
// Pre-releases of one release rank alike: only the release they lead up to matters here.
int compareVersions(const ollamaVersion& a, const ollamaVersion& b);

enum class versionVerdict {
  older,    // has a known hole: older than kNewestSecurityFix
  current,  // kNewestSecurityFix or later
  unknown,  // not a release number, or 0.0.0: what a build from source without a
            // version reports, which says nothing about the code it runs
};

versionVerdict judgeVersion(std::string_view text);

// The version in the server's answer {"version":"0.17.1"}: nothing when the body is no
// such object or the text is empty or longer than 64 bytes (no release number is).
std::optional<std::string> decodeVersionAnswer(std::string_view body);

}  // namespace modelserver
