#include "runtime/program_path.hpp"

#include "base/text.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace runtime {

std::string untranslocated(const std::string& running,
                           const std::function<std::string(const std::string&)>& originalOf) {
  if (!isTranslocated(running)) return running;
  // An app with the quarantine flag, opened from a stick, a share or Downloads, runs from a
  // random read-only copy, so what lies beside the app is looked for beside the original.
  const std::string original = originalOf(running);
  if (original.empty()) {
    logLine(texts::appTranslocatedNoOriginal(base::escapeControls(running)));
    return running;
  }
  // Folder names are the user's own: escaped, they cannot break the log's lines.
  logLine(texts::appTranslocated(base::escapeControls(running), base::escapeControls(original)));
  return original;
}

}  // namespace runtime
