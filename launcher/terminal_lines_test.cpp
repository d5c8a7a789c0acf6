// What IT's terminal is shown: the words, never a server's escape sequences.
#include "launcher/terminal_lines.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.hpp"

namespace {

TEST(TerminalLines, ALineReachesTheTerminalWithoutControlCharacters) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // As a server might answer in place of a version: a colour, a bell, a cursor move.
  launcher::writeLine(writeEnd.get(), "Ollama \x1b[31m0.17.1\a\x1b[2J svarer.\nneste linje");
  writeEnd.reset();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  EXPECT_EQ(got.find('\a'), std::string::npos) << got;
  EXPECT_NE(got.find("0.17.1"), std::string::npos) << got;
  EXPECT_NE(got.find(" svarer.\nneste linje\n"), std::string::npos) << got;
}

}  // namespace
