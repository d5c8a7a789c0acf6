#include "modelserver/ollama_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/run_log.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// A stand-in Ollama with a scenario, plus the notification stand-in, all recorded.
class OllamaClient : public testsupport::macToolsTest {
 protected:
  void serve(const std::string& scenario) {
    testsupport::writeFile(dir_ / "scenario.json", scenario);
    testsupport::writeFile(dir_ / "requests", "");
    server_.reset();
    server_ = std::make_unique<testsupport::StandInServer>(
        "fake_ollama.py", std::vector<std::string>{"--scenario", dir_ / "scenario.json", "--record",
                                                   dir_ / "requests"});
  }
  modelserver::ollamaClient client() { return modelserver::ollamaClient(server_->baseUrl()); }

  std::vector<nlohmann::json> requests() { return testsupport::readJsonLines(dir_ / "requests"); }
  int requestsTo(const std::string& path) {
    int n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c["argv"][2]);
    return out;
  }

  std::unique_ptr<testsupport::StandInServer> server_;
};

TEST_F(OllamaClient, ProbesAnswerTrueOrFalseAndNeverFail) {
  serve(R"({"refuse_origin": true})");
  auto refusing = client();
  EXPECT_TRUE(refusing.ollamaUp());
  EXPECT_FALSE(refusing.originsOK());
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["path"], "/");
  EXPECT_EQ(r[1]["path"], "/api/tags");
  EXPECT_EQ(r[1]["headers"]["Origin"], "null");

  serve(R"({"refuse_origin": false, "tags_status": 500})");
  EXPECT_TRUE(client().originsOK());  // only a 403 is a refusal

  serve(R"({"root_status": 503})");
  EXPECT_FALSE(client().ollamaUp());

  modelserver::ollamaClient nobody("http://127.0.0.1:1");
  EXPECT_FALSE(nobody.ollamaUp());
  EXPECT_FALSE(nobody.originsOK());
}

TEST_F(OllamaClient, TheVersionIsReadOrWhyNot) {
  serve(R"({"version": "0.5.7"})");
  modelserver::serverVersion v = client().version();
  ASSERT_FALSE(v.err) << v.err.message();
  EXPECT_EQ(v.text, "0.5.7");
  EXPECT_EQ(requests().back()["path"], "/api/version");

  serve(R"({"version": null})");  // a server from before the endpoint: 404
  v = client().version();
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err.message(), "Ollama svarte med status 404");
  EXPECT_EQ(v.text, "");

  modelserver::ollamaClient nobody("http://127.0.0.1:1");
  EXPECT_TRUE(nobody.version().err);
}

TEST_F(OllamaClient, AServerThatNeverAnswersIsDownAfterFiveSeconds) {
  serve(R"({"hang": true})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client().ollamaUp());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST_F(OllamaClient, PresentModelNeedsNoDownload) {
  serve(R"({"models": ["qwen3:1.7b", "llama3.2:latest"]})");
  EXPECT_FALSE(client().ensureModel());
  EXPECT_EQ(requestsTo("/api/pull"), 0);
  EXPECT_TRUE(notices().empty());
}

TEST_F(OllamaClient, DownloadGivesNoticesAtTheThresholdsAndEndsWithThePresenceCheck) {
  serve(R"({"models": ["llama3.2-vision:11b"], "pull": {"fixture": "success"}})");
  EXPECT_FALSE(client().ensureModel());
  auto n = notices();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0], "Laster ned språkmodellen llama3.2 (om lag 2 GB) …");
  EXPECT_EQ(n[1], "Språkmodellen er 25 % nedlastet …");
  EXPECT_EQ(n[2], "Språkmodellen er 50 % nedlastet …");
  EXPECT_EQ(n[3], "Språkmodellen er 75 % nedlastet …");

  auto pulls = requests();
  auto pull = std::find_if(pulls.begin(), pulls.end(),
                           [](const auto& r) { return r["path"] == "/api/pull"; });
  ASSERT_NE(pull, pulls.end());
  EXPECT_EQ((*pull)["method"], "POST");
  EXPECT_EQ((*pull)["body"], R"({"model":"llama3.2","stream":true})");
  EXPECT_EQ((*pull)["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requestsTo("/api/tags"), 2);

  std::string l = log();
  for (const char* line : {"  Laster ned llama3.2\n", "  llama3.2: 25 %\n", "  llama3.2: 75 %\n",
                           "  Språkmodellen llama3.2 er klar.\n"}) {
    EXPECT_NE(l.find(line), std::string::npos) << line;
  }
}

TEST_F(OllamaClient, FailuresAreWordedByWhereTheyHappened) {
  const std::string missing =
      "språkmodellen llama3.2 mangler og kunne ikke lastes ned. Kontroller internettforbindelsen "
      "og prøv igjen";
  struct failureCase {
    const char* name;
    const char* scenario;
    std::string messageStart;
    int tagsRequests;
  };
  const failureCase cases[] = {
      {"list is not JSON", R"({"tags_raw": "<html>Bad Gateway</html>"})",
       "fikk ikke kontakt med Ollama: ", 1},
      {"list of 100 MB", R"({"tags_big_bytes": 100000000})", "fikk ikke kontakt med Ollama: ", 1},
      {"error line", R"({"pull": {"fixture": "offline"}})",
       "språkmodellen llama3.2 kunne ikke lastes ned: pull model manifest: Get "
       "\"https://registry.ollama.ai/v2/library/llama3.2/manifests/latest\": dial tcp: lookup "
       "registry.ollama.ai on 192.168.127.1:53: no such host",
       1},
      {"dropped mid-stream", R"({"pull": {"fixture": "success", "drop_after": 20}})", missing, 2},
      {"line of 2 MiB hides what follows",
       R"({"pull": {"raw": [{"text": "x", "repeat": 2097152},
                            {"text": "\n{\"error\":\"never read\"}\n", "repeat": 1}]}})",
       missing, 2},
      {"no line feed at all", R"({"pull": {"raw": {"text": "{\"status\":", "repeat": 50000}}})",
       missing, 2},
      {"wrong types and bad bytes",
       R"({"pull": {"lines": ["{\"total\":\"3000000000\",\"completed\":\"2000000000\"}",
                              "{\"status\":\"\u00ff\",\"total\":3000000000.5,\"completed\":1}"]}})",
       missing, 2},
  };
  for (const failureCase& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.scenario);
    base::error err = client().ensureModel();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.messageStart.size()), c.messageStart) << err.message();
    EXPECT_EQ(requestsTo("/api/tags"), c.tagsRequests);
  }
  auto n = notices();
  // One download notice per case that got that far.
  EXPECT_EQ(std::count(n.begin(), n.end(), "Laster ned språkmodellen llama3.2 (om lag 2 GB) …"), 5);
}

TEST_F(OllamaClient, ADownloadThatBrokeOffKeepsItsCauseInTheLogAndUnderTheError) {
  serve(R"({"pull": {"fixture": "success", "drop_after": 20}})");
  base::error err = client().ensureModel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "språkmodellen llama3.2 mangler og kunne ikke lastes ned. Kontroller "
            "internettforbindelsen og prøv igjen");
  ASSERT_TRUE(err.cause());
  const std::string stopped = "  Nedlastingen av språkmodellen stoppet: " + err.cause().message();
  EXPECT_NE(log().find(stopped + "\n"), std::string::npos) << log();
}

TEST_F(OllamaClient, AServersWordsAreLoggedOnOneLineAndShownWithTheirLineFeedsOnly) {
  // An error that would forge the launcher's own line, and one with a terminal's escapes.
  serve(R"({"pull": {"lines": [{"status": "pulling manifest"},
            {"error": "ugyldig\n12:00:00  Språkmodellen llama3.2 er klar.\r\u001b[2K"}]}})");
  base::error err = client().ensureModel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "språkmodellen llama3.2 kunne ikke lastes ned: ugyldig\n12:00:00  Språkmodellen "
            "llama3.2 er klar.\r\x1b[2K");
  runtime::logf("FEIL: {}", err);
  EXPECT_NE(log().find("  FEIL: språkmodellen llama3.2 kunne ikke lastes ned: ugyldig\\n12:00:00 "
                       " Språkmodellen llama3.2 er klar.\\r\\x1b[2K\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("\n12:00:00  Språkmodellen"), std::string::npos) << log();
  // Wrapped, it is still the server's text.
  EXPECT_EQ(fmt::format("{}", base::wrap(err, "x")), "x: " + fmt::format("{}", err));

  serve(R"({"models": ["llama3.2:latest"], "load": {"error": "tom\nlinje\u0007"}})");
  base::error refusal = client().loadModel();
  EXPECT_EQ(fmt::format("{}", refusal),
            "språkmodellen llama3.2 kunne ikke startes: tom\\nlinje\\x07");
}

TEST_F(OllamaClient, UnreachableServerBeforeTheDownload) {
  modelserver::ollamaClient nobody("http://127.0.0.1:1");
  base::error err = nobody.ensureModel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("fikk ikke kontakt med Ollama: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
}

// The load request once the model is there: its exact body, and what each answer means.
TEST_F(OllamaClient, LoadingTheModelTellsARefusalFromNoAnswer) {
  serve(R"({"models": ["llama3.2:latest"]})");
  EXPECT_FALSE(client().loadModel());
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["method"], "POST");
  EXPECT_EQ(r[0]["path"], "/api/generate");
  EXPECT_EQ(r[0]["body"], R"({"keep_alive":"10m","model":"llama3.2"})");
  EXPECT_NE(log().find("  Språkmodellen er lastet inn.\n"), std::string::npos) << log();

  struct refusalCase {
    const char* name;
    std::string scenario;
    std::string message;
  };
  const refusalCase refusals[] = {
      {"a 2 GiB machine", R"({"models": ["llama3.2:latest"], "machine_memory": 2147483648})",
       "språkmodellen llama3.2 kunne ikke startes: model requires more system memory (3.1 GiB) "
       "than is available (1.9 GiB)"},
      {"another failure",
       R"({"models": ["llama3.2:latest"], "load": {"error": "llama runner process has terminated: signal: killed"}})",
       "språkmodellen llama3.2 kunne ikke startes: llama runner process has terminated: signal: "
       "killed"},
      {"an error even with status 200",
       R"({"models": ["llama3.2:latest"], "load": {"error": "unable to load model", "status": 200}})",
       "språkmodellen llama3.2 kunne ikke startes: unable to load model"},
      {"the model is gone", R"({"models": []})",
       "språkmodellen llama3.2 kunne ikke startes: model 'llama3.2' not found"},
  };
  for (const refusalCase& c : refusals) {
    serve(c.scenario);
    base::error err = client().loadModel();
    EXPECT_EQ(err.message(), c.message) << c.name;
    const auto* refusal = base::findPayload<modelserver::modelLoadRefusal>(err);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_EQ("språkmodellen llama3.2 kunne ikke startes: " + refusal->serverText, c.message);
  }

  // No answer at all: only the log hears of it.
  serve(R"({"models": ["llama3.2:latest"], "load": {"drop": true}})");
  EXPECT_FALSE(client().loadModel());
  EXPECT_NE(log().find("  Språkmodellen ble ikke lastet inn på forhånd: "), std::string::npos)
      << log();
}

// A server that sends a line and then nothing, holding the connection: after the stall
// limit the stream counts as ended and the presence check decides.
TEST_F(OllamaClient, AStalledDownloadEndsAndTheModelIsCheckedAgain) {
  serve(R"({"pull": {"lines": [{"status": "pulling manifest"}, {"status": "success"}],
            "interval": 120, "install": false}})");
  modelserver::ollamaClient stalling(server_->baseUrl(), 2s);
  auto start = std::chrono::steady_clock::now();
  base::error err = stalling.ensureModel();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(),
            "språkmodellen llama3.2 mangler og kunne ikke lastes ned. Kontroller "
            "internettforbindelsen og prøv igjen");
  EXPECT_LT(took, 60s) << "the stalled stream was waited out";
  EXPECT_EQ(requestsTo("/api/tags"), 2);  // before the download and after it ended
}

}  // namespace
