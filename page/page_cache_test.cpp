#include "page/page_cache.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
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
    std::error_code ec;
    std::filesystem::create_directories(runtime::supportDir(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
    makeCa("trusted");
  }
  void TearDown() override { runtime::closeRunLog(); }

  void makeCa(const std::string& name) {
    ASSERT_EQ(std::system(("sh " + testsupport::testingDir() + "/make_test_ca.sh " + dir_ / name +
                           " publisher.test")
                              .c_str()),
              0);
  }

  // `scenario` is the stand-in's JSON; `certs` names the CA that signed its certificate.
  std::unique_ptr<testsupport::StandInServer> serve(const std::string& scenario,
                                                    const std::string& certs = "trusted") {
    std::string file = dir_ / ("scenario-" + std::to_string(++servers_) + ".json");
    writeFile(file, scenario);
    return std::make_unique<testsupport::StandInServer>(
        "fake_publisher.py",
        std::vector<std::string>{"--cert", dir_ / (certs + "/server.pem"), "--key",
                                 dir_ / (certs + "/server.key"), "--scenario", file, "--record",
                                 dir_ / "requests.jsonl"});
  }

  page::pageSource source(const testsupport::StandInServer& server,
                          std::chrono::milliseconds withCopy = 10s,
                          std::chrono::milliseconds withoutCopy = 10s) {
    return {"https://localhost:" + std::to_string(server.port()) +
                "/software/fjelltavlaren/fjelltavlaren.html",
            dir_ / "trusted/ca.pem", withCopy, withoutCopy};
  }

  // Nothing listens on port 1 of the loopback address.
  page::pageSource offline() {
    return {"https://127.0.0.1:1/software/fjelltavlaren/fjelltavlaren.html",
            dir_ / "trusted/ca.pem", 5s, 5s};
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
  ScopedEnv home_{"HOME", dir_ / "home"};
  int servers_ = 0;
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

struct failedExchange {
  std::string name;
  nlohmann::json scenario;  // null: nothing listens
  std::string certs;        // which CA signed the stand-in's certificate
  std::string reasonStart;  // how the logged reason begins; empty: the client's own words
};

std::vector<failedExchange> failedExchanges() {
  // Cut off halfway through a page of a few hundred KiB, so part of it was written.
  const std::string body = bigBody(5000);
  return {
      {"not found", {{"status", 404}}, "trusted", "serveren svarte med status 404"},
      {"server error", {{"status", 503}}, "trusted", "serveren svarte med status 503"},
      {"offline", nullptr, "trusted", ""},
      {"untrusted certificate", {{"body", "<html>falsk</html>"}}, "other", ""},
      {"cut off, length", {{"body", body}, {"cut", "length"}}, "trusted", ""},
      {"cut off, chunked", {{"body", body}, {"cut", "chunked"}}, "trusted", ""},
  };
}

TEST_F(PageCache, AFailedExchangeKeepsTheOldCopyByteForByteAndSaysWhy) {
  makeCa("other");
  for (const failedExchange& f : failedExchanges()) {
    SCOPED_TRACE(f.name);
    writeFile(dir_ / "log", "");
    writeFile(html(), kOldCopy);
    std::unique_ptr<testsupport::StandInServer> server;
    if (!f.scenario.is_null()) server = serve(f.scenario.dump(), f.certs);
    base::error err = page::ensurePage(server ? source(*server) : offline());
    EXPECT_FALSE(err) << err.message();
    expectOldCopyKept();
    std::string reason = fallBackReason();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.rfind(f.reasonStart, 0), 0u) << reason;
    // A transport failure is told in the client's words, not as a status.
    if (f.reasonStart.empty()) {
      EXPECT_EQ(reason.find("status"), std::string::npos) << reason;
    }
  }
}

TEST_F(PageCache, AFailedExchangeWithoutACopyGivesThePlainError) {
  makeCa("other");
  for (const failedExchange& f : failedExchanges()) {
    SCOPED_TRACE(f.name);
    writeFile(dir_ / "log", "");
    std::unique_ptr<testsupport::StandInServer> server;
    if (!f.scenario.is_null()) server = serve(f.scenario.dump(), f.certs);
    expectFirstStartFailed(page::ensurePage(server ? source(*server) : offline()));
  }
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

}  // namespace
