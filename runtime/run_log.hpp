// The run log: one append-only file shared by every launcher process. Each line goes
// out in a single write, so the file is complete up to the last line even if the
// process is killed, and two processes never interleave within a line.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace runtime {

// Opens (creating, mode 644) the log at `path` for appending; false when it cannot.
bool openRunLog(const std::string& path);
void closeRunLog();
bool runLogOpen();
// "\n===== Fjelltavlaren 1.2 – YYYY-MM-DD HH:MM:SS =====\n", written directly.
void writeRunHeader();
// One line: local HH:MM:SS, two blanks, the text, a line feed. Nothing when closed.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (!runLogOpen()) return;
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace runtime

namespace runtime {
// The open log's descriptor, or -1: lets tests check that no child inherits it.
int runLogDescriptor();
}  // namespace runtime
