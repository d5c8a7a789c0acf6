#include "page/page_cache.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::exists;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kFirstStartError =
    "klarte ikke å laste ned fjelltavlaren.html. Internett trengs første gang Fjelltavlaren "
    "startes";
const std::string kFallBack = "Bruker lagret fjelltavlaren.html (fikk ikke oppdatert: ";
const std::string kOldCopy = "<html><body>Gammel side – æøå «lagret»</body></html>\n";

std::string systemText(int errnum) {
  return std::generic_category().message(errnum);
}

// A page with some Norwegian text, large enough to arrive in many pieces.
std::string bigBody(std::size_t lines) {
  std::string body = "<!DOCTYPE html>\n<html lang=\"nb\"><body>\n";
  for (std::size_t i = 0; i < lines; ++i)
    body += "<p>Linje " + std::to_string(i) + ": Galdhøpiggen er Norges høyeste fjell.</p>\n";
  return body + "</body></html>\n";
}

// A scratch home with the support folder, the run log open, and a stand-in publisher
// on demand, with certificates from a throwaway CA.
class PageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::makeSupportDir());
    ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
  }
  void TearDown() override { runtime::closeRunLog(); }

  // `scenario` is the stand-in's JSON; `certs` names the CA that signed its certificate:
  // "trusted", the one the launcher is told to trust, or "other".
  std::unique_ptr<testsupport::StandInPublisher> serve(const std::string& scenario,
                                                       const std::string& certs = "trusted") {
    if (certs != "trusted" && !other_) other_.emplace(dir_ / "other");
    return std::make_unique<testsupport::StandInPublisher>(certs == "trusted" ? trusted_ : *other_,
                                                           scenario, dir_ / "requests.jsonl");
  }

  page::pageSource source(const testsupport::StandInPublisher& server,
                          std::chrono::milliseconds withCopy = 10s,
                          std::chrono::milliseconds withoutCopy = 10s) {
    return {server.pageUrl(), trusted_.caFile(), withCopy, withoutCopy};
  }

  // Nothing listens on port 1 of the loopback address.
  page::pageSource offline() {
    return {"https://127.0.0.1:1/software/fjelltavlaren/fjelltavlaren.html", trusted_.caFile(), 5s,
            5s};
  }

  std::string html() { return runtime::htmlPath(); }
  std::string tmp() { return runtime::htmlPath() + ".tmp"; }
  std::string log() { return readFile(dir_ / "log"); }

  // The run log's texts, without the time stamps.
  std::vector<std::string> logTexts() {
    std::vector<std::string> out;
    std::string all = log(), line;
    for (char c : all) {
      if (c != '\n') {
        line += c;
        continue;
      }
      out.push_back(line.size() > 10 ? line.substr(10) : line);
      line.clear();
    }
    return out;
  }

  // Exactly one fall-back line, whose reason is returned.
  std::string fallBackReason() {
    std::vector<std::string> texts = logTexts();
    EXPECT_EQ(texts.size(), 1u) << log();
    if (texts.size() != 1 || texts[0].rfind(kFallBack, 0) != 0 || texts[0].back() != ')') {
      ADD_FAILURE() << "not a fall-back line: " << log();
      return {};
    }
    return texts[0].substr(kFallBack.size(), texts[0].size() - kFallBack.size() - 1);
  }

  void expectStored(const std::string& body) {
    EXPECT_EQ(readFile(html()), body);
    EXPECT_FALSE(exists(tmp()));
    EXPECT_EQ(logTexts(), std::vector<std::string>{"Lagret " + html()});
  }

  void expectOldCopyKept() {
    EXPECT_EQ(readFile(html()), kOldCopy);
    EXPECT_FALSE(exists(tmp()));
  }

  void expectFirstStartFailed(const base::error& err) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), kFirstStartError);
    EXPECT_FALSE(err.cause());
    EXPECT_FALSE(exists(html()));
    EXPECT_FALSE(exists(tmp()));
    // The dialog gets the plain words; the log keeps the reason.
    std::vector<std::string> lines = logTexts();
    ASSERT_EQ(lines.size(), 1u) << log();
    EXPECT_EQ(lines[0].rfind("Fikk ikke lastet ned fjelltavlaren.html: ", 0), 0u) << lines[0];
  }

  TempDir dir_;
  testsupport::TestCa trusted_{dir_ / "trusted"};
  std::optional<testsupport::TestCa> other_;
  ScopedEnv home_{"HOME", dir_ / "home"};
};

TEST_F(PageCache, TheProgramFetchesFromThePublisherWithLimitsOf8And20Seconds) {
  page::pageSource defaults;
  EXPECT_EQ(defaults.url, page::kPageUrl);
  EXPECT_EQ(defaults.url.rfind("https://", 0), 0u) << defaults.url;
  const std::string path = "/software/fjelltavlaren/fjelltavlaren.html";
  ASSERT_GT(defaults.url.size(), path.size());
  EXPECT_EQ(defaults.url.substr(defaults.url.size() - path.size()), path);
  EXPECT_EQ(defaults.caFile, "");
  EXPECT_EQ(defaults.limitWithCopy, 8s);
  EXPECT_EQ(defaults.limitWithoutCopy, 20s);
}

TEST_F(PageCache, FirstStartOfflineGivesThePlainError) {
  expectFirstStartFailed(page::ensurePage(offline()));
}

TEST_F(PageCache, FirstStartStoresThePageWithMode666LessTheMask) {
  const std::string body = bigBody(5000);  // a few hundred KiB: many pieces
  auto server = serve(nlohmann::json{{"body", body}}.dump());
  mode_t old = ::umask(027);
  base::error err = page::ensurePage(source(*server));
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  expectStored(body);
  struct stat st;
  ASSERT_EQ(::stat(html().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(PageCache, ARefreshReplacesTheOldCopy) {
  writeFile(html(), kOldCopy);
  const std::string body = "<html><body>Ny side</body></html>\n";
  auto server = serve(nlohmann::json{{"body", body}}.dump());
  base::error err = page::ensurePage(source(*server));
  ASSERT_FALSE(err) << err.message();
  expectStored(body);
}

TEST_F(PageCache, AGzippedPageIsStoredDecoded) {
  const std::string body = bigBody(2000);
  auto server = serve(nlohmann::json{{"body", body}, {"gzip", true}}.dump());
  base::error err = page::ensurePage(source(*server));
  ASSERT_FALSE(err) << err.message();
  expectStored(body);
  // The stand-in compresses only for a client that says it can decode.
  auto requests = testsupport::readJsonLines(dir_ / "requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0]["headers"].value("Accept-Encoding", "").find("gzip"), std::string::npos)
      << requests[0].dump();
}

TEST_F(PageCache, AStaleTemporaryFileIsOverwrittenAndGoneAfterwards) {
  const std::string body = "<html><body>Fersk</body></html>\n";
  auto server = serve(nlohmann::json{{"body", body}}.dump());
  for (bool withCopy : {false, true}) {
    SCOPED_TRACE(withCopy ? "with a copy" : "without a copy");
    writeFile(dir_ / "log", "");
    std::filesystem::remove(html());
    if (withCopy) writeFile(html(), kOldCopy);
    // Left by a crash, and longer than the page, so a missing truncation would show.
    writeFile(tmp(), std::string(100000, 'x'));
    base::error err = page::ensurePage(source(*server));
    ASSERT_FALSE(err) << err.message();
    expectStored(body);
  }
}

TEST_F(PageCache, AWebPageIsStoredWhateverMarksItsEnd) {
  // A well-behaved server may end a page by closing the connection; then the page's own
  // end tells that it is whole. Its type may be absent, or HTML in any spelling.
  const std::string big = bigBody(5000);
  struct acceptedPage {
    std::string name;
    nlohmann::json scenario;
    std::string body;
  };
  const acceptedPage pages[] = {
      {"close-delimited",
       {{"body", "<html><body>Ny side</body></html>\n"}, {"framing", "close"}},
       ""},
      {"close-delimited, many pieces", {{"body", big}, {"framing", "close"}}, big},
      {"close-delimited, compressed", {{"body", big}, {"framing", "close"}, {"gzip", true}}, big},
      {"close-delimited, capitals and white space after",
       {{"body", "<HTML><BODY>Stor</BODY></HTML> \r\n\t\f\n"}, {"framing", "close"}},
       ""},
      {"close-delimited, </html> broken up",
       {{"pieces", {"<html><body>Delt</body></ht", "ml", ">", "\n", " \r\n"}},
        {"framing", "close"}},
       "<html><body>Delt</body></html>\n \r\n"},
      {"chunked", {{"body", big}, {"framing", "chunked"}}, big},
      {"XHTML",
       {{"body", "<html>x</html>"}, {"content_type", "application/xhtml+xml"}},
       "<html>x</html>"},
      {"HTML in capitals",
       {{"body", "<html>x</html>"}, {"content_type", "TEXT/HTML;charset=UTF-8"}},
       "<html>x</html>"},
      {"no type", {{"body", "<html>x</html>"}, {"content_type", nullptr}}, "<html>x</html>"},
      {"close-delimited, only a doctype before the end tag",
       {{"body", "<!doctype HTML><title>x</title></html>\n"}, {"framing", "close"}},
       ""},
      {"close-delimited, the doctype broken up",
       {{"pieces", {"\n<!DOCTY", "PE h", "tml><p>Delt</p></html>"}}, {"framing", "close"}},
       "\n<!DOCTYPE html><p>Delt</p></html>"},
  };
  for (const acceptedPage& p : pages) {
    SCOPED_TRACE(p.name);
    writeFile(dir_ / "log", "");
    writeFile(html(), kOldCopy);
    std::string body = p.body.empty() ? std::string(p.scenario["body"]) : p.body;
    auto server = serve(p.scenario.dump());
    base::error err = page::ensurePage(source(*server));
    ASSERT_FALSE(err) << err.message();
    expectStored(body);
  }
}

struct failedExchange {
  std::string name;
  nlohmann::json scenario;   // null: nothing listens
  std::string certs;         // which CA signed the stand-in's certificate
  std::string reasonStart;   // how the logged reason begins; empty: the client's own words
  bool wholeReason = false;  // reasonStart is the whole reason
};

std::vector<failedExchange> failedExchanges() {
  // Cut off halfway through a page of a few hundred KiB, so part of it was written.
  const std::string body = bigBody(5000);
  const std::string cut = "siden ble avbrutt før slutten";
  return {
      {"not found", {{"status", 404}}, "trusted", "serveren svarte med status 404"},
      {"server error", {{"status", 503}}, "trusted", "serveren svarte med status 503"},
      {"offline", nullptr, "trusted", ""},
      {"untrusted certificate", {{"body", "<html>falsk</html>"}}, "other", ""},
      {"cut off, length", {{"body", body}, {"cut", "length"}}, "trusted", ""},
      {"cut off, chunked", {{"body", body}, {"cut", "chunked"}}, "trusted", ""},
      // A 200 that is no page: nothing, or an error from a maintenance page.
      {"empty", {{"body", ""}}, "trusted", "serveren sendte en tom side", true},
      {"empty, chunked",
       {{"body", ""}, {"framing", "chunked"}},
       "trusted",
       "serveren sendte en tom side",
       true},
      {"white space only",
       {{"body", " \r\n\t\f\n"}},
       "trusted",
       "serveren sendte en tom side",
       true},
      {"white space only, close-delimited",
       {{"pieces", {"\n", "  \n"}}, {"framing", "close"}},
       "trusted",
       "serveren sendte en tom side",
       true},
      {"JSON",
       {{"body", R"({"error": "vedlikehold"})"}, {"content_type", "application/json"}},
       "trusted",
       "serveren sendte application/json, ikke en nettside",
       true},
      {"plain text",
       {{"body", "<html>vedlikehold</html>\n"}, {"content_type", "Text/Plain; charset=utf-8"}},
       "trusted",
       "serveren sendte text/plain, ikke en nettside",
       true},
      {"a type that only begins like HTML",
       {{"body", "<html>x</html>\n"}, {"content_type", "text/html5"}},
       "trusted",
       "serveren sendte text/html5, ikke en nettside",
       true},
      // Only the connection's end marks the body's end; a TCP close without TLS
      // close_notify passes for that end in libcurl.
      {"cut off, close", {{"body", body}, {"cut", "close"}}, "trusted", cut, true},
      {"close-delimited, not ending in </html>",
       {{"body", "<html><body>uten slutt</body>\n"}, {"framing", "close"}},
       "trusted",
       cut,
       true},
      {"close-delimited, broken up inside </html>",
       {{"pieces", {"<html><body>Delt</body></ht", " ", "ml>\n"}}, {"framing", "close"}},
       "trusted",
       cut,
       true},
      {"close-delimited, only the end tag",
       {{"body", "  </HTML>\n"}, {"framing", "close"}},
       "trusted",
       "serveren sendte ikke en hel side",
       true},
      {"close-delimited, a start that is none",
       {{"body", "<htm><p>x</p></html>"}, {"framing", "close"}},
       "trusted",
       "serveren sendte ikke en hel side",
       true},
      {"close-delimited, text after </html>",
       {{"pieces", {"<html><body>Delt</body></html>", "\n", "x\n"}}, {"framing", "close"}},
       "trusted",
       cut,
       true},
  };
}

TEST_F(PageCache, AFailedExchangeKeepsTheOldCopyByteForByteAndSaysWhy) {
  for (const failedExchange& f : failedExchanges()) {
    SCOPED_TRACE(f.name);
    writeFile(dir_ / "log", "");
    writeFile(html(), kOldCopy);
    std::unique_ptr<testsupport::StandInPublisher> server;
    if (!f.scenario.is_null()) server = serve(f.scenario.dump(), f.certs);
    base::error err = page::ensurePage(server ? source(*server) : offline());
    EXPECT_FALSE(err) << err.message();
    expectOldCopyKept();
    std::string reason = fallBackReason();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.rfind(f.reasonStart, 0), 0u) << reason;
    if (f.wholeReason) {
      EXPECT_EQ(reason, f.reasonStart);
    }
    // A transport failure is told in the client's words, not as a status.
    if (f.reasonStart.empty()) {
      EXPECT_EQ(reason.find("status"), std::string::npos) << reason;
    }
  }
}

TEST_F(PageCache, AFailedExchangeWithoutACopyGivesThePlainError) {
  for (const failedExchange& f : failedExchanges()) {
    SCOPED_TRACE(f.name);
    writeFile(dir_ / "log", "");
    std::unique_ptr<testsupport::StandInPublisher> server;
    if (!f.scenario.is_null()) server = serve(f.scenario.dump(), f.certs);
    expectFirstStartFailed(page::ensurePage(server ? source(*server) : offline()));
  }
}

// While the test runs, the process may write no file beyond `bytes`: a write past it
// fails with EFBIG instead of growing the file.
class fileSizeBound {
 public:
  explicit fileSizeBound(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit bound = old_;
    bound.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &bound), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);
  }
  ~fileSizeBound() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  fileSizeBound(const fileSizeBound&) = delete;
  fileSizeBound& operator=(const fileSizeBound&) = delete;

 private:
  struct rlimit old_ {};
  struct sigaction oldAction_ {};
};

TEST_F(PageCache, APageOver128MiBIsRefusedWhileItStreamsAndNoMoreIsWritten) {
  // 2 GiB announced, as a server that would fill the disk; the refusal comes at 128 MiB.
  struct sizeCase {
    std::uint64_t bytes;
    std::string framing;
  };
  constexpr std::uint64_t kBound = 128ull * 1024 * 1024;
  for (const sizeCase& c : {sizeCase{2ull << 30, "length"}, sizeCase{kBound + 1, "chunked"}}) {
    SCOPED_TRACE(c.bytes);
    writeFile(dir_ / "log", "");
    writeFile(html(), kOldCopy);
    auto server = serve(nlohmann::json{{"big_bytes", c.bytes}, {"framing", c.framing}}.dump());
    base::error err;
    {
      fileSizeBound bound(kBound);
      err = page::ensurePage(source(*server, 60s, 60s));
    }
    EXPECT_FALSE(err) << err.message();
    expectOldCopyKept();
    EXPECT_EQ(fallBackReason(), "siden er større enn 128 MB");
  }
  // A page of exactly the bound is a page.
  writeFile(dir_ / "log", "");
  auto server = serve(nlohmann::json{{"big_bytes", kBound}}.dump());
  base::error err = page::ensurePage(source(*server, 60s, 60s));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::filesystem::file_size(html()), kBound);
  EXPECT_EQ(logTexts(), std::vector<std::string>{"Lagret " + html()});
  std::filesystem::remove(html());
}

TEST_F(PageCache, ASlowServerIsAbandonedAtTheShortLimitOnlyWhenThereIsACopy) {
  // The limits stand in for 8 s and 20 s: the shorter one expires before the server
  // answers, the longer one does not.
  const std::string body = "<html><body>Sakte</body></html>\n";
  auto server = serve(nlohmann::json{{"body", body}, {"delay", 2}}.dump());
  page::pageSource slow = source(*server, 500ms, 6s);

  writeFile(html(), kOldCopy);
  auto start = std::chrono::steady_clock::now();
  base::error err = page::ensurePage(slow);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err.message();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1800ms);
  expectOldCopyKept();
  EXPECT_NE(fallBackReason().find("timed out"), std::string::npos) << log();

  writeFile(dir_ / "log", "");
  std::filesystem::remove(html());
  start = std::chrono::steady_clock::now();
  err = page::ensurePage(slow);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err) << err.message();
  EXPECT_GE(took, 2s);
  expectStored(body);
}

TEST_F(PageCache, ATemporaryFileThatCannotBeCreatedLeavesTheOldCopy) {
  // A directory in the temporary file's place: refused even to root.
  auto server = serve(nlohmann::json{{"body", "<html>ny</html>"}}.dump());
  std::filesystem::create_directory(tmp());
  writeFile(html(), kOldCopy);
  base::error err = page::ensurePage(source(*server));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(html()), kOldCopy);
  EXPECT_EQ(fallBackReason(), "klarte ikke å opprette " + tmp() + ": " + systemText(EISDIR));

  std::filesystem::remove(html());
  err = page::ensurePage(source(*server));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kFirstStartError);
  EXPECT_FALSE(exists(html()));
  // Not ours to remove: only a temporary file this run created is.
  EXPECT_TRUE(std::filesystem::is_directory(tmp()));
}

TEST_F(PageCache, AFailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory where the page belongs cannot be renamed over.
  auto server = serve(nlohmann::json{{"body", "<html>ny</html>"}}.dump());
  std::filesystem::create_directory(html());
  writeFile(html() + "/inni", "x");
  base::error err = page::ensurePage(source(*server));
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(exists(tmp()));
  EXPECT_EQ(readFile(html() + "/inni"), "x");
  std::string reason = fallBackReason();
  EXPECT_EQ(reason.rfind("klarte ikke å flytte " + tmp() + " til " + html() + ": ", 0), 0u)
      << reason;
}

TEST_F(PageCache, AWriteFailureHalfwayRemovesTheTemporaryFile) {
  // A file-size limit makes writes past 64 KiB fail (first short, then EFBIG), as a
  // full disk would, and for root too.
  const std::string body = bigBody(10000);
  auto server = serve(nlohmann::json{{"body", body}}.dump());
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);

  for (bool withCopy : {true, false}) {
    SCOPED_TRACE(withCopy ? "with a copy" : "without a copy");
    writeFile(dir_ / "log", "");
    std::filesystem::remove(html());
    if (withCopy) writeFile(html(), kOldCopy);
    rlimit small = oldLimit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    base::error err = page::ensurePage(source(*server));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    if (withCopy) {
      EXPECT_FALSE(err) << err.message();
      expectOldCopyKept();
      EXPECT_EQ(fallBackReason(), "klarte ikke å skrive " + tmp() + ": " + systemText(EFBIG));
    } else {
      expectFirstStartFailed(err);
    }
  }
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
}

TEST_F(PageCache, TheTemporaryFileCannotBeAimedElsewhere) {
  // Whatever sits at the temporary path is replaced, never written through: a link to
  // a file of someone else's, a link to where a file could be made, a second name of
  // another file.
  const std::string body = "<html><body>Fersk</body></html>\n";
  const std::string theirs = "deres fil\n";
  auto server = serve(nlohmann::json{{"body", body}}.dump());
  struct aimedTmp {
    std::string name;
    std::function<void(const std::string& outside)> place;
    bool outsideExists;  // afterwards
  };
  const aimedTmp cases[] = {
      {"symbolic link to a file",
       [&](const std::string& outside) {
         writeFile(outside, theirs);
         std::filesystem::create_symlink(outside, tmp());
       },
       true},
      {"symbolic link to nothing",
       [&](const std::string& outside) { std::filesystem::create_symlink(outside, tmp()); }, false},
      {"hard link",
       [&](const std::string& outside) {
         writeFile(outside, theirs);
         std::filesystem::create_hard_link(outside, tmp());
       },
       true},
  };
  for (bool withCopy : {false, true}) {
    for (const aimedTmp& c : cases) {
      SCOPED_TRACE(c.name + (withCopy ? ", with a copy" : ", without a copy"));
      writeFile(dir_ / "log", "");
      std::filesystem::remove(html());
      if (withCopy) writeFile(html(), kOldCopy);
      const std::string outside = dir_ / "outside";
      std::filesystem::remove(outside);
      c.place(outside);
      base::error err = page::ensurePage(source(*server));
      ASSERT_FALSE(err) << err.message();
      expectStored(body);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(html())));
      EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(tmp())));
      EXPECT_EQ(exists(outside), c.outsideExists);
      if (c.outsideExists) {
        EXPECT_EQ(readFile(outside), theirs);
      }
    }
  }
}

}  // namespace
