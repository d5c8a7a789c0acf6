// The model server's answer to GET /api/version, from whatever answers on its port, and
// the verdict on the version it gives: the decoder must not crash, must give at most 64
// bytes of valid UTF-8, and a version judged old or current must be plain enough to
// stand in a dialog as it is; the order it is judged by must be a real order.
//
// fuzz: -max_len=4096

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "modelserver/ollama_version.hpp"

namespace {

bool plain(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void judge(std::string_view text) {
  const modelserver::versionVerdict verdict = modelserver::judgeVersion(text);
  std::optional<modelserver::ollamaVersion> v = modelserver::parseOllamaVersion(text);
  if (verdict != modelserver::versionVerdict::unknown && (!v || !plain(text))) std::abort();
  if (!v) return;
  auto fixed = modelserver::parseOllamaVersion(modelserver::kNewestSecurityFix);
  const int ab = modelserver::compareVersions(*v, *fixed);
  if (ab != -modelserver::compareVersions(*fixed, *v)) std::abort();
  if (modelserver::compareVersions(*v, *v) != 0) std::abort();
  if (verdict == modelserver::versionVerdict::older && ab >= 0) std::abort();
  if (verdict == modelserver::versionVerdict::current && ab < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  judge(body);  // the text itself, as if it were the version
  std::optional<std::string> version = modelserver::decodeVersionAnswer(body);
  if (!version) return 0;
  if (version->empty() || version->size() > 64) std::abort();
  if (base::toValidUtf8(*version) != *version) std::abort();
  judge(*version);
  return 0;
}
