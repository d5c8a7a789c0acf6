#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// A loopback listener that counts connections and answers each with a 502, standing in
// for a proxy the launcher must not use for loopback.
class recordingProxy {
 public:
  recordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~recordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      const char reply[] =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(HttpClient, ProxiesFromTheEnvironmentNeverSeeLoopbackRequests) {
  recordingProxy proxy;
  testsupport::StandInServer ollama("fake_ollama.py", {});
  ScopedEnv a("HTTP_PROXY", proxy.url()), b("HTTPS_PROXY", proxy.url()),
      c("http_proxy", proxy.url()), d("ALL_PROXY", proxy.url()), e("all_proxy", proxy.url()),
      f("NO_PROXY", "covered.invalid");
  base::httpClient client({5000ms, ""});

  for (const char* host : {"127.0.0.1", "localhost"}) {
    base::httpResult r = client.status({"GET", ollama.baseUrl(host) + "/", {}, ""});
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(proxy.connections(), 0);

  base::httpResult covered = client.status({"GET", "http://covered.invalid/", {}, ""});
  EXPECT_TRUE(covered.err);
  EXPECT_EQ(proxy.connections(), 0);

  base::httpResult viaProxy = client.status({"GET", "http://publisher.invalid/", {}, ""});
  EXPECT_FALSE(viaProxy.err);
  EXPECT_EQ(viaProxy.status, 502);
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(HttpClient, RefusedConnectionIsWordedByLibcurlAndTheSystem) {
  base::httpClient client({5000ms, ""});
  base::httpResult r = client.status({"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("Connection refused"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.status, 0);
}

TEST(HttpClient, TheTimeLimitCoversTheBody) {
  // The status comes at once; the lines trickle in for longer than the limit.
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "s.json",
                         R"({"pull": {"lines": ["{}", "{}", "{}", "{}", "{}"], "interval": 1}})");
  testsupport::StandInServer ollama("fake_ollama.py", {"--scenario", dir / "s.json"});
  base::httpClient client({1500ms, ""});
  long status = 0;
  base::httpResult r = client.send(
      {"POST", ollama.baseUrl() + "/api/pull", {}, R"({"model":"llama3.2","stream":true})"},
      [&](long s) {
        status = s;
        return true;
      },
      {});
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
}

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("sh " + testsupport::testingDir() + "/make_test_ca.sh " + dir_.path() +
                           "/trusted publisher.test && sh " + testsupport::testingDir() +
                           "/make_test_ca.sh " + dir_.path() + "/other publisher.test")
                              .c_str()),
              0);
  }
  std::unique_ptr<testsupport::StandInServer> serve(const std::string& certDir,
                                                    const std::string& scenario) {
    testsupport::writeFile(dir_ / "scenario.json", scenario);
    return std::make_unique<testsupport::StandInServer>(
        "fake_publisher.py", std::vector<std::string>{"--cert", dir_ / (certDir + "/server.pem"),
                                                      "--key", dir_ / (certDir + "/server.key"),
                                                      "--scenario", dir_ / "scenario.json"});
  }
  std::string pageUrl(const testsupport::StandInServer& s) {
    return "https://localhost:" + std::to_string(s.port()) +
           "/software/fjelltavlaren/fjelltavlaren.html";
  }
  testsupport::TempDir dir_;
};

TEST_F(HttpsClient, DecodesGzipAndFollowsUpToTenRedirects) {
  base::httpClient client({10000ms, dir_ / "trusted/ca.pem"});
  auto server = serve("trusted", R"({"body": "<html>side</html>", "gzip": true, "redirects": 10})");
  std::string body;
  long seen = 0;
  base::httpResult r = client.send(
      {"GET", pageUrl(*server), {}, ""},
      [&](long s) {
        seen = s;
        return true;
      },
      [&](std::string_view p) {
        body += p;
        return true;
      });
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(body, "<html>side</html>");

  auto tooMany = serve("trusted", R"({"body": "x", "redirects": 11})");
  EXPECT_TRUE(client.status({"GET", pageUrl(*tooMany), {}, ""}).err);
}

TEST_F(HttpsClient, NeverFollowsARedirectFromTlsToPlainHttp) {
  testsupport::StandInServer plain("fake_ollama.py", {});
  auto server =
      serve("trusted", fmt::format(R"({{"body": "x", "redirect_to": "{}/"}})", plain.baseUrl()));
  base::httpClient client({10000ms, dir_ / "trusted/ca.pem"});
  base::httpResult r = client.status({"GET", pageUrl(*server), {}, ""});
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.status, 200);
}

TEST_F(HttpsClient, RejectsACertificateFromAnUntrustedAuthority) {
  auto server = serve("other", R"({"body": "x"})");
  base::httpClient client({10000ms, dir_ / "trusted/ca.pem"});
  base::httpResult r = client.status({"GET", pageUrl(*server), {}, ""});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
