#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/proxy.hpp"
#include "base/text.hpp"
#include "testing/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Every proxy variable a test runner may bring, set for one test's scope.
class proxyVariables {
 public:
  explicit proxyVariables(std::optional<std::string> httpProxy,
                          std::optional<std::string> noProxy = std::nullopt)
      : a_("HTTP_PROXY", httpProxy),
        b_("http_proxy", std::nullopt),
        c_("HTTPS_PROXY", httpProxy),
        d_("https_proxy", std::nullopt),
        e_("NO_PROXY", noProxy),
        f_("no_proxy", std::nullopt),
        g_("ALL_PROXY", std::nullopt),
        h_("all_proxy", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_, g_, h_;
};

struct seenRequest {
  std::string method;
  std::string target;  // a path, or the whole URL when sent to a proxy
  std::string headers;
  std::string body;
};

// A loopback HTTP/1.1 stand-in on a thread of the test, for a server or a proxy whose
// answers the test writes: one request per connection, answered by `answer`, then the
// connection is closed. It records what it was asked and stops with the test.
class loopbackServer {
 public:
  using answerFn = std::function<void(loopbackServer&, const seenRequest&, int fd)>;

  explicit loopbackServer(answerFn answer) : answer_(std::move(answer)) {
    // A client that gives up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~loopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<seenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> t;
    for (const seenRequest& r : requests()) t.push_back(r.target);
    return t;
  }

  static void respond(int fd, int status, const std::string& headers, const std::string& body) {
    sendAll(fd, fmt::format("HTTP/1.1 {} Stand-in\r\nContent-Length: {}\r\nConnection: close\r\n"
                            "{}\r\n{}",
                            status, body.size(), headers, body));
  }
  static void sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Keeps the connection open and silent until the client closes it, the test ends or
  // `most` has passed.
  void hold(int fd, std::chrono::milliseconds most) const {
    auto until = std::chrono::steady_clock::now() + most;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[512];
        if (::read(fd, buf, sizeof buf) <= 0) return;
      }
    }
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      if (std::optional<seenRequest> r = readRequest(c)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(*r);
        }
        answer_(*this, *r, c);
      }
      ::close(c);
    }
  }
  std::optional<seenRequest> readRequest(int c) {
    std::string data;
    size_t end = std::string::npos;
    auto readMore = [&] {
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
      }
      return false;
    };
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return std::nullopt;
    seenRequest r;
    std::string head = data.substr(0, end);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    r.headers = head.substr(head.find("\r\n") + 2);
    size_t length = 0;
    if (size_t at = lowered(head).find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    while (data.size() < end + 4 + length)
      if (!readMore()) return std::nullopt;
    r.body = data.substr(end + 4, length);
    return r;
  }
  static std::string lowered(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  answerFn answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<seenRequest> requests_;
  std::thread thread_;
};

struct exchange {
  long status = 0;
  std::string body;
  base::httpResult result;
};

exchange fetch(base::httpClient& client, const base::httpRequest& request) {
  exchange e;
  e.result = client.send(
      request,
      [&](long s) {
        e.status = s;
        return true;
      },
      [&](std::string_view p) {
        e.body += p;
        return true;
      });
  return e;
}

TEST(HttpClient, ProxiesFromTheEnvironmentNeverSeeLoopbackRequests) {
  // A proxy the launcher must not use for loopback: it answers everything with a 502.
  loopbackServer proxy([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 502, "", "");
  });
  testsupport::StandInServer ollama("fake_ollama.py", {});
  proxyVariables vars(proxy.url(""), "covered.invalid");
  ScopedEnv d("ALL_PROXY", proxy.url("")), e("all_proxy", proxy.url("")),
      c("http_proxy", proxy.url(""));
  base::httpClient client({.timeout = 5000ms});

  for (const char* host : {"127.0.0.1", "localhost"}) {
    base::httpResult r = client.status({.url = ollama.baseUrl(host) + "/"});
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(proxy.requests().size(), 0u);

  base::httpResult covered = client.status({.url = "http://covered.invalid/"});
  EXPECT_TRUE(covered.err);
  EXPECT_EQ(proxy.requests().size(), 0u);

  base::httpResult viaProxy = client.status({.url = "http://publisher.invalid/"});
  EXPECT_FALSE(viaProxy.err);
  EXPECT_EQ(viaProxy.status, 502);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://publisher.invalid/"});
}

TEST(HttpClient, EachRedirectHopChoosesItsOwnProxy) {
  // A server on loopback and a proxy that answers for the remote name itself; the
  // proxy says so in its body whenever it is asked for anything else.
  struct chainCase {
    std::string start;  // "@/path" is a path on the loopback server
    std::string body;
    std::vector<std::string> proxyTargets;
    std::vector<std::string> serverTargets;
  };
  const chainCase cases[] = {
      {"http://publisher.invalid/to-loopback",
       "direct",
       {"http://publisher.invalid/to-loopback"},
       {"/here"}},
      {"@/to-remote", "remote via proxy", {"http://publisher.invalid/there"}, {"/to-remote"}},
  };
  for (const chainCase& c : cases) {
    loopbackServer server([](loopbackServer&, const seenRequest& r, int fd) {
      if (r.target == "/to-remote")
        loopbackServer::respond(fd, 302, "Location: http://publisher.invalid/there\r\n", "");
      else
        loopbackServer::respond(fd, 200, "", "direct");
    });
    loopbackServer proxy([&](loopbackServer&, const seenRequest& r, int fd) {
      if (r.target == "http://publisher.invalid/to-loopback")
        loopbackServer::respond(fd, 302, "Location: " + server.url("/here") + "\r\n", "");
      else if (r.target == "http://publisher.invalid/there")
        loopbackServer::respond(fd, 200, "", "remote via proxy");
      else
        loopbackServer::respond(fd, 200, "", "wrongly via proxy: " + r.target);
    });
    proxyVariables vars(proxy.url(""));
    base::httpClient client({.timeout = 5000ms});
    std::string start = c.start[0] == '@' ? server.url(c.start.substr(1)) : c.start;

    exchange e = fetch(client, {.url = start});
    EXPECT_FALSE(e.result.err) << start << ": " << e.result.err.message();
    EXPECT_EQ(e.status, 200) << start;
    EXPECT_EQ(e.body, c.body) << start;
    EXPECT_EQ(proxy.targets(), c.proxyTargets) << start;
    EXPECT_EQ(server.targets(), c.serverTargets) << start;
  }
}

TEST(HttpClient, TheCallersChoiceOfProxyIsAskedForEveryHopInsteadOfTheVariables) {
  loopbackServer server([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 200, "", "direct");
  });
  loopbackServer proxy([&](loopbackServer&, const seenRequest& r, int fd) {
    if (r.target == "http://publisher.invalid/start")
      loopbackServer::respond(fd, 302, "Location: " + server.url("/here") + "\r\n", "");
    else
      loopbackServer::respond(fd, 200, "", "wrongly via proxy: " + r.target);
  });
  // The variables name a proxy that would answer wrongly, and exempt nothing.
  loopbackServer wrong([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 502, "", "");
  });
  proxyVariables vars(wrong.url(""));
  std::vector<std::string> asked;
  base::httpClient client({.timeout = 5000ms, .chooseProxy = [&](std::string_view url) {
                             asked.emplace_back(url);
                             return url.find("publisher.invalid") != std::string_view::npos
                                        ? proxy.url("")
                                        : std::string();
                           }});
  exchange e = fetch(client, {.url = "http://publisher.invalid/start"});
  EXPECT_FALSE(e.result.err) << e.result.err.message();
  EXPECT_EQ(e.body, "direct");
  EXPECT_EQ(asked,
            (std::vector<std::string>{"http://publisher.invalid/start", server.url("/here")}));
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://publisher.invalid/start"});
  EXPECT_TRUE(wrong.requests().empty());
}

TEST(HttpClient, RedirectsKeepOrChangeTheMethodAsBrowsersDo) {
  // "/form/<status>" answers with that status and Location "/<location form>"; every
  // other path is the target. The Location forms cover how a server may write it.
  loopbackServer server([](loopbackServer& self, const seenRequest& r, int fd) {
    if (r.target.rfind("/form/", 0) == 0) {
      int status = std::stoi(r.target.substr(6, 3));
      std::string form = r.target.substr(10);
      std::string location = form == "absolute" ? self.url("/target")
                             : form == "scheme-relative"
                                 ? fmt::format("//127.0.0.1:{}/target", self.port())
                             : form == "path" ? std::string("/target")
                                              : std::string("../../target");
      loopbackServer::respond(fd, status, "Location: " + location + "\r\n", "moved");
    } else {
      loopbackServer::respond(fd, 200, "", "target");
    }
  });
  struct methodCase {
    const char* path;
    const char* method;  // at the target
    const char* body;    // at the target
  };
  const methodCase cases[] = {
      {"/form/301/absolute", "GET", ""},
      {"/form/302/path", "GET", ""},
      {"/form/303/relative", "GET", ""},
      {"/form/307/scheme-relative", "POST", "{\"a\":1}"},
      {"/form/308/absolute", "POST", "{\"a\":1}"},
  };
  base::httpClient client({.timeout = 5000ms});
  proxyVariables vars(std::nullopt);
  size_t seen = 0;
  for (const methodCase& c : cases) {
    exchange e = fetch(client, {.method = "POST",
                                .url = server.url(c.path),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = "{\"a\":1}"});
    EXPECT_FALSE(e.result.err) << c.path << ": " << e.result.err.message();
    EXPECT_EQ(e.status, 200) << c.path;
    EXPECT_EQ(e.body, "target") << c.path;
    std::vector<seenRequest> rs = server.requests();
    ASSERT_EQ(rs.size(), seen + 2) << c.path;
    EXPECT_EQ(rs[seen].method, "POST") << c.path;
    EXPECT_EQ(rs[seen + 1].target, "/target") << c.path;
    EXPECT_EQ(rs[seen + 1].method, c.method) << c.path;
    EXPECT_EQ(rs[seen + 1].body, c.body) << c.path;
    seen = rs.size();
  }
}

// What a request sends that belongs to one site only, and a header that is no secret.
const std::vector<std::pair<std::string, std::string>> kHopHeaders = {
    {"Authorization", "Bearer hemmelig"},
    {"Cookie", "sesjon=hemmelig"},
    {"Proxy-Authorization", "Basic aGVtbWVsaWc="},
    {"X-Kept", "til-alle"},
};

// The credential headers that reached a server, in kHopHeaders' order, and whether the
// harmless one came along.
std::vector<std::string> credentialsIn(const std::string& headers) {
  std::vector<std::string> seen;
  const std::string lower = base::toLower(headers);
  for (const auto& [name, value] : kHopHeaders)
    if (name != "X-Kept" && lower.find(base::toLower(name) + ": ") != std::string::npos)
      seen.push_back(name);
  return seen;
}

TEST(HttpClient, CredentialsFollowARedirectOnlyWithinTheSameOrigin) {
  // The start redirects to "/same" on itself, to another port, or to another host name
  // for the same address; every target records the headers it was sent.
  loopbackServer other([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 200, "", "other");
  });
  loopbackServer start([&](loopbackServer& self, const seenRequest& r, int fd) {
    std::string to = r.target == "/to-same"   ? self.url("/same")
                     : r.target == "/to-port" ? other.url("/there")
                     : r.target == "/to-host" ? fmt::format("http://localhost:{}/same", self.port())
                                              : std::string();
    if (to.empty())
      loopbackServer::respond(fd, 200, "", "here");
    else
      loopbackServer::respond(fd, 302, "Location: " + to + "\r\n", "");
  });
  struct hopCase {
    const char* path;
    loopbackServer* target;
    std::vector<std::string> credentials;  // expected at the target
  };
  const std::vector<std::string> all = {"Authorization", "Cookie", "Proxy-Authorization"};
  const hopCase cases[] = {
      {"/to-same", &start, all},
      {"/to-port", &other, {}},
      {"/to-host", &start, {}},
  };
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 5000ms});
  for (const hopCase& c : cases) {
    size_t before = c.target->requests().size();
    exchange e = fetch(client, {.url = start.url(c.path), .headers = kHopHeaders});
    EXPECT_FALSE(e.result.err) << c.path << ": " << e.result.err.message();
    EXPECT_EQ(e.status, 200) << c.path;
    std::vector<seenRequest> rs = c.target->requests();
    ASSERT_GT(rs.size(), before) << c.path;
    EXPECT_EQ(credentialsIn(rs.back().headers), c.credentials) << c.path << rs.back().headers;
    EXPECT_NE(base::toLower(rs.back().headers).find("x-kept: til-alle"), std::string::npos)
        << c.path;
  }
  // The first hop itself carried them all.
  EXPECT_EQ(credentialsIn(start.requests().front().headers), all);
}

TEST(HttpClient, ARedirectWithoutLocationIsTheAnswer) {
  loopbackServer server([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 302, "", "nowhere to go");
  });
  base::httpClient client({.timeout = 5000ms});
  proxyVariables vars(std::nullopt);
  exchange e = fetch(client, {.url = server.url("/")});
  EXPECT_FALSE(e.result.err) << e.result.err.message();
  EXPECT_EQ(e.status, 302);
  EXPECT_EQ(e.body, "nowhere to go");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ALocationThatCannotBeReadIsNamedOnOneLineOfTheLog) {
  // An escape sequence and a bare CR in the Location, as a forged log line would need.
  loopbackServer server([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 302, "Location: http://x\x1b[2K\rY:99999/\r\n", "");
  });
  base::httpClient client({.timeout = 5000ms});
  proxyVariables vars(std::nullopt);
  exchange e = fetch(client, {.url = server.url("/")});
  ASSERT_TRUE(e.result.err);
  EXPECT_TRUE(e.result.err.holdsOutsideText());
  EXPECT_EQ(fmt::format("{}", e.result.err),
            "The redirect target URL could not be parsed: http://x\\x1b[2K\\rY:99999/");
}

TEST(HttpClient, TheResultDescribesTheFinalResponseNotARedirect) {
  // Every path first redirects (with a length and a type of its own), then "/end/…"
  // answers as its name says.
  loopbackServer server([](loopbackServer&, const seenRequest& r, int fd) {
    if (r.target.rfind("/end/", 0) != 0) {
      loopbackServer::sendAll(fd,
                              "HTTP/1.1 302 Found\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\nLocation: /end" +
                                  r.target + "\r\n\r\n{}");
    } else if (r.target == "/end/close") {
      loopbackServer::sendAll(fd,
                              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n<html></html>");
    } else if (r.target == "/end/chunked") {
      loopbackServer::sendAll(fd,
                              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                              "Transfer-Encoding: chunked\r\n\r\nd\r\n<html></html>\r\n0\r\n\r\n");
    } else {
      loopbackServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<html></html>");
    }
  });
  struct finalCase {
    const char* path;
    const char* contentType;
    bool closeDelimited;
  };
  const finalCase cases[] = {
      {"/close", "text/html; charset=utf-8", true},
      {"/chunked", "text/html", false},
      {"/length", "", false},
  };
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 5000ms});
  for (const finalCase& c : cases) {
    exchange e = fetch(client, {.url = server.url(c.path)});
    EXPECT_FALSE(e.result.err) << c.path << ": " << e.result.err.message();
    EXPECT_EQ(e.status, 200) << c.path;
    EXPECT_EQ(e.body, "<html></html>") << c.path;
    EXPECT_EQ(e.result.contentType, c.contentType) << c.path;
    EXPECT_EQ(e.result.closeDelimited, c.closeDelimited) << c.path;
  }
}

TEST(HttpClient, TheTimeLimitCoversEveryRedirect) {
  // Each hop takes 400 ms and points to the next: one limit of 1 s ends the chain
  // after a few hops, whichever hop it falls in.
  loopbackServer server([](loopbackServer& self, const seenRequest& r, int fd) {
    self.hold(fd, 400ms);
    int k = std::stoi(r.target.substr(1));
    loopbackServer::respond(fd, 302, fmt::format("Location: /{}\r\n", k + 1), "");
  });
  base::httpClient client({.timeout = 1000ms});
  proxyVariables vars(std::nullopt);
  base::httpResult r = client.status({.url = server.url("/1")});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
  EXPECT_LE(server.requests().size(), 3u);
}

TEST(HttpClient, RefusedConnectionIsWordedByLibcurlAndTheSystem) {
  base::httpClient client({.timeout = 5000ms});
  base::httpResult r = client.status({.url = "http://127.0.0.1:1/"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("Connection refused"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.status, 0);
}

TEST(HttpClient, AnEarlierRefusalDoesNotExplainALaterFailure) {
  loopbackServer silent(
      [](loopbackServer& self, const seenRequest&, int fd) { self.hold(fd, 10s); });
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 1000ms});
  base::httpResult refused = client.status({.url = "http://127.0.0.1:1/"});
  ASSERT_TRUE(refused.err);

  base::httpResult later = client.status({.url = silent.url("/")});
  ASSERT_TRUE(later.err);
  EXPECT_NE(later.err.message().find("timed out"), std::string::npos) << later.err.message();
  EXPECT_EQ(later.err.message().find("refused"), std::string::npos) << later.err.message();
}

TEST(HttpClient, TheTimeLimitCoversTheBody) {
  // The status comes at once; the lines trickle in for longer than the limit.
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "s.json",
                         R"({"pull": {"lines": ["{}", "{}", "{}", "{}", "{}"], "interval": 1}})");
  testsupport::StandInServer ollama("fake_ollama.py", {"--scenario", dir / "s.json"});
  base::httpClient client({.timeout = 1500ms});
  exchange e = fetch(client, {.method = "POST",
                              .url = ollama.baseUrl() + "/api/pull",
                              .body = R"({"model":"llama3.2","stream":true})"});
  EXPECT_EQ(e.status, 200);
  ASSERT_TRUE(e.result.err);
  EXPECT_NE(e.result.err.message().find("timed out"), std::string::npos) << e.result.err.message();
}

TEST(HttpClient, AStalledAnswerEndsAfterTheStallLimit) {
  // Part of the body, then silence with the connection held open for a minute.
  loopbackServer server([](loopbackServer& self, const seenRequest&, int fd) {
    loopbackServer::sendAll(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"status\":\"pulling\"}\n");
    self.hold(fd, 60s);
  });
  proxyVariables vars(std::nullopt);
  base::httpClient client({.stallLimit = 2s});
  auto start = std::chrono::steady_clock::now();
  exchange e = fetch(client, {.method = "POST", .url = server.url("/api/pull")});
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "{\"status\":\"pulling\"}\n");
  ASSERT_TRUE(e.result.err);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s) << e.result.err.message();
}

TEST(HttpClient, AnOptionLibcurlRefusesIsAnErrorAndNothingIsSent) {
  // libcurl (7.65 and later) refuses any text option longer than 8 MB.
  if (curl_version_info(CURLVERSION_NOW)->version_num < 0x074100)
    GTEST_SKIP() << "this libcurl takes texts of any length";
  loopbackServer server([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 200, "", "");
  });
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 5000ms, .caFile = std::string(9'000'000, 'x')});
  base::httpResult r = client.status({.url = server.url("/")});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("klarte ikke å sette opp HTTP-klienten: ", 0), 0u)
      << r.err.message();
  EXPECT_EQ(server.requests().size(), 0u);
}

class HttpsClient : public ::testing::Test {
 protected:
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
  // Two throwaway authorities: one the client trusts, and one it has never heard of.
  testsupport::TestCa trusted_{dir_ / "trusted"};
  testsupport::TestCa other_{dir_ / "other"};
};

TEST_F(HttpsClient, DecodesGzipAndFollowsUpToTenRedirects) {
  base::httpClient client({.timeout = 10000ms, .caFile = dir_ / "trusted/ca.pem"});
  auto server = serve("trusted", R"({"body": "<html>side</html>", "gzip": true, "redirects": 10})");
  exchange e = fetch(client, {.url = pageUrl(*server)});
  EXPECT_FALSE(e.result.err) << e.result.err.message();
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "<html>side</html>");

  auto tooMany = serve("trusted", R"({"body": "x", "redirects": 11})");
  base::httpResult r = client.status({.url = pageUrl(*tooMany)});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "Maximum (10) redirects followed");
  EXPECT_EQ(r.status, 302);
}

TEST_F(HttpsClient, NeverFollowsARedirectFromTlsToPlainHttp) {
  testsupport::StandInServer plain("fake_ollama.py", {});
  auto server =
      serve("trusted", fmt::format(R"({{"body": "x", "redirect_to": "{}/"}})", plain.baseUrl()));
  base::httpClient client({.timeout = 10000ms, .caFile = dir_ / "trusted/ca.pem"});
  base::httpResult r = client.status({.url = pageUrl(*server)});
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.status, 200);
}

TEST_F(HttpsClient, NeverFollowsFromTlsToPlainHttpLaterInTheChain) {
  // Plain http to TLS is fine; once on TLS, the chain may not go back to plain http.
  loopbackServer plain([](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 200, "", "in the clear");
  });
  auto secure = serve("trusted", fmt::format(R"({{"body": "x", "redirect_to": "{}"}})",
                                             plain.url("/in-the-clear")));
  loopbackServer start([&](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 302, "Location: " + pageUrl(*secure) + "\r\n", "");
  });
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 10000ms, .caFile = dir_ / "trusted/ca.pem"});
  exchange e = fetch(client, {.url = start.url("/")});
  ASSERT_TRUE(e.result.err);
  EXPECT_NE(e.result.err.message().find("\"http\""), std::string::npos) << e.result.err.message();
  EXPECT_EQ(e.result.status, 302);
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(HttpsClient, CredentialsDoNotFollowARedirectToAnotherScheme) {
  // Plain http on loopback redirects to the same host name over TLS: another origin.
  const std::string record = dir_ / "publisher.jsonl";
  testsupport::StandInPublisher secure(trusted_, R"({"body": "<html>x</html>"})", record);
  loopbackServer start([&](loopbackServer&, const seenRequest&, int fd) {
    loopbackServer::respond(fd, 302, "Location: " + secure.pageUrl() + "\r\n", "");
  });
  proxyVariables vars(std::nullopt);
  base::httpClient client({.timeout = 10000ms, .caFile = dir_ / "trusted/ca.pem"});
  exchange e = fetch(
      client, {.url = fmt::format("http://localhost:{}/", start.port()), .headers = kHopHeaders});
  ASSERT_FALSE(e.result.err) << e.result.err.message();
  EXPECT_EQ(e.body, "<html>x</html>");
  const std::string seen = testsupport::readFile(record);
  ASSERT_NE(seen.find("til-alle"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("hemmelig"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("aGVtbWVsaWc="), std::string::npos) << seen;
}

TEST_F(HttpsClient, RejectsACertificateFromAnUntrustedAuthority) {
  auto server = serve("other", R"({"body": "x"})");
  base::httpClient client({.timeout = 10000ms, .caFile = dir_ / "trusted/ca.pem"});
  base::httpResult r = client.status({.url = pageUrl(*server)});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (i + 1 < in.size()) n |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A proxy password is typed by a person and may hold anything that ends a URL's
// authority. The proxy stand-in asks for it; the request reaches the proxy with it,
// and an error the request ends in never holds it.
TEST_F(HttpsClient, AProxyPasswordOfAnyCharactersReachesTheProxyAndNoError) {
  struct passwordCase {
    const char* typed;     // as it stands in the proxy's value
    const char* password;  // what the proxy asks for
  };
  const passwordCase cases[] = {
      {"hemme#lig", "hemme#lig"},   {"hem/me/lig", "hem/me/lig"}, {"hem?me=lig", "hem?me=lig"},
      {"hem@me@lig", "hem@me@lig"}, {"50%rabatt", "50%rabatt"},   {"100%25", "100%"},
      {"hem:me:lig", "hem:me:lig"}, {"hemme lig", "hemme lig"},   {"e #/?@%: x", "e #/?@%: x"},
  };
  testsupport::StandInPublisher publisher(trusted_, R"({"body": "<html>x</html>"})");
  for (const passwordCase& c : cases) {
    const std::string record = dir_ / "proxy.jsonl";
    std::remove(record.c_str());
    testsupport::writeFile(dir_ / "proxy.json",
                           nlohmann::json{{"auth", std::string("elev:") + c.password}}.dump());
    testsupport::StandInServer proxy("fake_proxy.py",
                                     {"--scenario", dir_ / "proxy.json", "--record", record});
    // Right, and then with one letter too many: the proxy refuses it with a 407.
    for (const std::string& typed : {std::string(c.typed), std::string(c.typed) + "x"}) {
      const std::string value = fmt::format("http://elev:{}@127.0.0.1:{}", typed, proxy.port());
      base::httpClient client({.timeout = 10000ms,
                               .caFile = trusted_.caFile(),
                               .chooseProxy = [&](std::string_view) { return value; }});
      exchange e = fetch(client, {.url = publisher.pageUrl()});
      if (typed == c.typed) {
        EXPECT_FALSE(e.result.err) << c.typed << ": " << e.result.err.message();
        EXPECT_EQ(e.body, "<html>x</html>") << c.typed;
      } else {
        ASSERT_TRUE(e.result.err) << typed;
        const std::string message = e.result.err.message();
        EXPECT_EQ(message.find(typed), std::string::npos) << message;
        EXPECT_EQ(message.find(c.password), std::string::npos) << message;
      }
    }
    const std::vector<nlohmann::json> seen = testsupport::readJsonLines(record);
    ASSERT_EQ(seen.size(), 2u) << c.typed;
    const std::string decoded =
        base::splitProxyValue(std::string("http://elev:") + c.typed + "@h").password;
    EXPECT_EQ(decoded, c.password);
    EXPECT_EQ(seen[0]["headers"].value("Proxy-Authorization", ""),
              "Basic " + base64(std::string("elev:") + c.password))
        << c.typed;
    EXPECT_EQ(seen[1]["headers"].value("Proxy-Authorization", ""),
              "Basic " + base64(std::string("elev:") + c.password + "x"))
        << c.typed;
  }
}

}  // namespace
