// The run log: one append-only file shared by every launcher process. Each line goes
// out in a single write, so the file is complete up to the last line even if the
// process is killed, and two processes never interleave within a line.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "texts/texts.hpp"

namespace runtime {

// Opens (creating, mode 644) the log at `path` for appending; false when it cannot.
bool openRunLog(const std::string& path);
void closeRunLog();
bool runLogOpen();
// "\n===== Fjelltavlaren 1.2 – YYYY-MM-DD HH:MM:SS =====\n", written directly.
void writeRunHeader();
// One line: local HH:MM:SS, two blanks, the text, a line feed. Nothing when closed. The
// whole text is one line, its control characters escaped (base::escapeControls), since
// it may hold a path or an error's message; logf keeps the program's own format apart.
void logLine(std::string_view text);
namespace logged {
// The line as it is, for logf, which has escaped each argument already.
void writeLine(std::string_view text);
}  // namespace logged

// A command's output as an argument of logf: the one text whose lines stay lines in the
// log (continuation lines without a time), as the runner logs what a command printed.
struct commandOutput {
  std::string_view text;
};

namespace logged {
// An argument of logf as the line shows it. Only the format is the program's own
// literal; every argument (a path, a name, a server's or a package's text, a command
// line, an error's message) may hold a line break or an escape sequence from outside,
// and is escaped here, the one place every launcher line passes.
template <class T>
auto asLogged(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, commandOutput>) {
    return base::escapeControlsKeepingLines(v.text);
  } else if constexpr (std::is_same_v<U, base::error>) {
    return base::logText(v);
  } else if constexpr (std::is_arithmetic_v<U> && !std::is_same_v<U, char> &&
                       !std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return base::escapeControls(std::string_view(v));
  } else {
    return base::escapeControls(fmt::format("{}", v));
  }
}
}  // namespace logged

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  if (!runLogOpen()) return;
  // The format was checked against the arguments when this was compiled; each argument
  // keeps its kind (a number stays a number, a text a text), so it holds for the
  // escaped ones too.
  logged::writeLine(
      fmt::format(fmt::runtime(static_cast<fmt::string_view>(format)), logged::asLogged(args)...));
}

// The same for one of the program's texts (texts/): `runtime::logf(texts::packageFound,
// place)`. The text is the program's own; each value is escaped before it goes in.
template <texts::id Name, class... Args>
void logf(const texts::text<Name>& text, Args&&... args) {
  if (!runLogOpen()) return;
  logged::writeLine(text(logged::asLogged(args)...));
}

}  // namespace runtime

template <>
struct fmt::formatter<runtime::commandOutput> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const runtime::commandOutput& o, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(o.text, ctx);
  }
};

namespace runtime {
// The open log's descriptor, or -1: lets tests check that no child inherits it.
int runLogDescriptor();
}  // namespace runtime
