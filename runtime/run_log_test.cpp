#include "runtime/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "base/text.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;

TEST(RunLog, ARegularFileIsTheLogAndEveryLineIsAppended) {
  TempDir dir;
  testsupport::writeFile(dir / "log", "earlier run\n");
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  runtime::logf("Lagret {}", "siden");
  runtime::closeRunLog();
  std::string log = testsupport::readFile(dir / "log");
  ASSERT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
  EXPECT_EQ(log.substr(12 + 8), "  Lagret siden\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), -1);
  ASSERT_TRUE(runtime::openRunLog(dir / "fresh"));
  runtime::closeRunLog();
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Anything else at the path is no log: nothing is written there, and the start goes on
// at once without one.
TEST(RunLog, NothingButARegularFileIsTakenAsTheLog) {
  struct notALog {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  int reader = -1;
  const notALog cases[] = {
      {"a FIFO with a reader",
       [&reader](const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"a FIFO nobody reads",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"a link to /dev/null",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); }},
      {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const notALog& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "log";
    c.make(path);
    EXPECT_FALSE(runtime::openRunLog(path));
    EXPECT_FALSE(runtime::runLogOpen());
    EXPECT_EQ(runtime::runLogDescriptor(), -1);
    runtime::logf("Lagret {}", "siden");  // goes nowhere
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line reached the FIFO";
      ::close(reader);
      reader = -1;
    }
  }
}

// Every kind of argument a launcher line is made of, each holding a line break (and
// more) from outside: only the format is the program's own, and only a command's output
// keeps its lines. No argument can start a line that passes for the launcher's.
TEST(RunLog, NoArgumentCanForgeALineOnlyACommandsOutputKeepsItsLines) {
  TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  const std::string forged = "\n12:00:00  FORGED: Språkmodellen llama3.2 er klar.";
  const std::string path = "/Volumes/PINNE" + forged;
  const std::string nameText = "llama3.2.tar\r\x1b[2K";
  const std::string_view name = nameText;
  const char* const serverText = "feil\x7f\n12:00:00  FORGED";
  const base::error plain = base::newError("pakke.json sier «x" + forged + "»");
  const base::error wrapped = base::wrap(plain, "klarte ikke å bruke " + path);
  const base::error outside = base::fromOutside(base::newError("server: " + forged));
  // As the runner makes a failed command's error: a head that names the command (its
  // arguments from outside), then the command's own output.
  const std::string head = "«podman load -i " + path + "» avsluttet med feilkode 125";
  const std::string output = "Error: første linje\n\tandre linje\r\x1b[31m";
  const base::error failed =
      base::withCommandOutput(base::newError(head + "\n\n" + output), head.size(), 1000);
  const base::error wrappedFailed = base::wrap(failed, "klarte ikke å hente Ollama");

  runtime::logf("sti {}", path);
  runtime::logf("navn {}", name);
  runtime::logf("tekst {}", serverText);
  runtime::logf("tegn {} tall {}", '\n', 42);
  runtime::logf("FEIL: {}", plain);
  runtime::logf("FEIL: {}", wrapped);
  runtime::logf("FEIL: {}", outside);
  runtime::logf("$ {}", "podman load -i " + path);
  runtime::logf("{}", runtime::commandOutput{output});
  runtime::logf("FEIL: {}", failed);
  runtime::logf("FEIL: {}", wrappedFailed);
  runtime::closeRunLog();

  const std::string log = testsupport::readFile(dir / "log");
  std::vector<std::string> lines = base::split(log, '\n');
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  std::vector<std::string> texts, continuations;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("12:00:00  FORGED", 0), std::string::npos) << log;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;
    const bool stamped =
        line.size() > 10 && line[2] == ':' && line[5] == ':' && line.compare(8, 2, "  ") == 0;
    if (stamped) {
      texts.push_back(line.substr(10));
    } else {
      continuations.push_back(line);
    }
  }
  const std::string f = "\\n12:00:00  FORGED: Språkmodellen llama3.2 er klar.";
  const std::string p = "/Volumes/PINNE" + f;
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "sti " + p,
                       "navn llama3.2.tar\\r\\x1b[2K",
                       "tekst feil\\x7f\\n12:00:00  FORGED",
                       "tegn \\n tall 42",
                       "FEIL: pakke.json sier «x" + f + "»",
                       "FEIL: klarte ikke å bruke " + p + ": pakke.json sier «x" + f + "»",
                       "FEIL: server: " + f,
                       "$ podman load -i " + p,
                       "Error: første linje",
                       "FEIL: «podman load -i " + p + "» avsluttet med feilkode 125",
                       "FEIL: klarte ikke å hente Ollama: «podman load -i " + p +
                           "» avsluttet med feilkode 125",
                   }))
      << log;
  // The output's own lines, each time it was logged: its line breaks and tab kept, its
  // carriage return and escape sequence escaped.
  const std::string second = "\tandre linje\\r\\x1b[31m";
  EXPECT_EQ(continuations, (std::vector<std::string>{second, "", "Error: første linje", second, "",
                                                     "Error: første linje", second}))
      << log;
}

}  // namespace

namespace {

// A command's output with CR LF line ends keeps its carriage returns in the log, so the
// failure's line there is the message the dialog shows; a carriage return anywhere else,
// and every other control character, stays escaped.
TEST(RunLog, ACommandsCrLfLineEndsStayAsTheDialogShowsThem) {
  TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  const std::string head = "«podman volume create ollama_storage» avsluttet med feilkode 125";
  const std::string output = "Error: første linje\r\nandre linje\r\nsiste linje";
  const base::error failed =
      base::wrap(base::withCommandOutput(base::newError(head + "\n\n" + output), head.size(), 1000),
                 "klarte ikke å opprette volumet ollama_storage");
  runtime::logf("{}", runtime::commandOutput{"50 %\r100 %\r\nferdig\r\x1b[0m\r"});
  runtime::logf("FEIL: {}", failed);
  runtime::logf("navn {}", "a\r\nb");
  runtime::closeRunLog();

  const std::string log = testsupport::readFile(dir / "log");
  std::vector<std::string> lines = base::split(log, '\n');
  ASSERT_EQ(lines.size(), 9u) << log;
  for (size_t i : {0u, 2u, 7u}) {
    ASSERT_GT(lines[i].size(), 10u) << log;
    lines[i] = lines[i].substr(10);  // past "HH:MM:SS  "
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "50 %\\r100 %\r",
                       "ferdig\\r\\x1b[0m\\r",
                       "FEIL: klarte ikke å opprette volumet ollama_storage: " + head,
                       "",
                       "Error: første linje\r",
                       "andre linje\r",
                       "siste linje",
                       "navn a\\r\\nb",
                       "",
                   }))
      << log;
  // Read as a person reads the log, the failure is what the dialog shows.
  std::string entry = lines[2];
  for (size_t i = 3; i < 7; ++i) entry += "\n" + lines[i];
  EXPECT_EQ(entry, "FEIL: " + base::withoutControls(failed.message()));
}

}  // namespace
