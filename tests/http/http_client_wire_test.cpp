// The HTTP client against answers written byte for byte (interim answers,
// an IPv6 peer), NO_PROXY address ranges and SOCKS5 proxies.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/stand_ins.hpp"
#include "support/loopback_server.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::http {
namespace {

using testing::ProxyEnv;
using testing::RawServer;
using testing::Socks5StandIn;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;

std::string final_answer(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Final: yes\r\n\r\n" + body;
}

TEST(HttpClientWire, InterimAnswersComeBeforeTheFinalOne) {
  struct Case {
    const char* name;
    std::string interim;
    std::string final_status;
    long status;
  };
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", 200},
      {"103 Early Hints with headers",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", "HTTP/1.1 200 OK",
       200},
      {"100 then 103", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       "HTTP/1.1 201 Created", 201},
      {"102 before an error", "HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 404 Not Found", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.interim + final_answer(c.final_status, "final"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    for (const std::string method : {"GET", "POST"}) {
      Request r;
      r.method = method;
      r.url = url;
      r.body = method == "POST" ? "payload" : "";
      Response res = send(r);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, "final");
      // The headers are the final answer's alone.
      EXPECT_EQ(res.header("X-Final"), "yes");
      EXPECT_EQ(res.header("Link"), std::nullopt);
    }
    // Both exchanges on one kept connection: the interim answers left
    // nothing behind to be read as the next answer.
    EXPECT_EQ(server.heads().size(), 2u);
  }
}

// A server that writes more than its answer declared, a moment after the
// answer: what it wrote later is never taken for the next request's answer.
TEST(HttpClientWire, BytesAfterAnAnswerNeverAnswerTheNextRequest) {
  using namespace std::chrono_literals;
  std::atomic<int> served{0};
  testing::TcpStandIn server(false, [&](int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const int k = ++served;
    testing::TcpStandIn::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfresh" +
                                  std::to_string(k));
    std::this_thread::sleep_for(50ms);
    testing::TcpStandIn::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    // Held open: the client must tell the connection is unfit by itself.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(get(url).body, "fresh1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get(url).body, "fresh2");
  EXPECT_EQ(served.load(), 2);
}

TEST(HttpClientWire, Ipv6LiteralsAreConnectedToAndNamedInBrackets) {
  RawServer server(final_answer("HTTP/1.1 200 OK", "six"), /*ipv6=*/true);
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"http://[::1]:" + port + "/p?q=1", "http://[0:0:0:0:0:0:0:1]:" + port + "/p?q=1"}) {
    SCOPED_TRACE(url);
    Response res = get(url);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "six");
    EXPECT_EQ(res.effective_url, "http://[::1]:" + port + "/p?q=1");
  }
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    EXPECT_EQ(head.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos) << head;
  }
  // An IPv6 address is never taken for a name with a port.
  EXPECT_THROW(get("http://[::1:" + port + "/"), std::invalid_argument);
}

// An HTTP proxy on loopback that answers every request itself: a request
// it sees was proxied; one it does not see went straight to its address.
LoopbackServer answering_proxy() {
  return LoopbackServer([](const LoopbackRequest& r) {
    return LoopbackResponse::text("proxied " + r.target);
  });
}

TEST(HttpClientWire, NoProxyAddressRangesAsCurlReadsThem) {
  ProxyEnv env;
  LoopbackServer proxy = answering_proxy();
  env.set("http_proxy", proxy.base_url());
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  // Addresses of the documentation ranges (and 10/8, the range people
  // name): which way each would go is asked without connecting, since a
  // test only ever talks to this machine's loopback. The proxied ones are
  // sent, to the loopback proxy.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "http://10.20.30.40:8080/", true},
      {"10.0.0.0/8", "http://11.0.0.1:8080/", false},
      {"192.0.2.0/24", "http://192.0.2.77:8080/", true},
      {"192.0.2.128/25", "http://192.0.2.127:8080/", false},
      {"192.0.2.128/25", "http://192.0.2.200:8080/", true},
      {"other.test, 192.0.2.0/24", "http://192.0.2.1:8080/", true},
      {"0.0.0.0/0", "http://192.0.2.9:8080/", true},
      {"192.0.2.7/32", "http://192.0.2.7:8080/", true},
      {"192.0.2.7/32", "http://192.0.2.8:8080/", false},
      {"2001:db8::/32", "http://[2001:db8::5]:8080/", true},
      {"2001:db8::/32", "http://[2001:db9::5]:8080/", false},
      {"[2001:db8::1]/128", "http://[2001:db8::1]:8080/", true},
      {"::1/128", "http://[2001:db8::1]:8080/", false},
      {"10.0.0.0/8", "http://[2001:db8::1]:8080/", false},   // another family
      {"2001:db8::/32", "http://192.0.2.1:8080/", false},
      {"10.0.0.0/8", "http://ten.example.test:8080/", false},  // ranges hold addresses only
      {"10.0.0.0/33", "http://10.0.0.1:8080/", false},         // no such range
      {"10.0.0.0/", "http://10.0.0.1:8080/", false},
      {"10.0.0.0/x", "http://10.0.0.1:8080/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " for " + c.url);
    env.set("NO_PROXY", c.no_proxy);
    EXPECT_EQ(uses_proxy(c.url), !c.direct);
    if (c.direct) continue;
    const std::size_t seen = proxy.request_count();
    Request r;
    r.url = c.url;
    r.connect_timeout_s = 0.3;
    r.timeout_s = 0.5;
    Response res = send(r);
    EXPECT_EQ(res.body, std::string("proxied ") + c.url);
    EXPECT_EQ(proxy.request_count(), seen + 1);
  }
}

// The upstream the SOCKS stand-in relays to: says what it was asked.
LoopbackServer socks_upstream() {
  return LoopbackServer([](const LoopbackRequest& r) {
    boost::json::object o{{"target", r.target}, {"host", r.header("Host").value_or("")}};
    return LoopbackResponse::json(boost::json::serialize(o));
  });
}

TEST(HttpClientWire, Socks5hSendsTheNameAndCarriesTheExchangeAsItIs) {
  ProxyEnv env;
  LoopbackServer upstream = socks_upstream();
  Socks5StandIn socks(upstream.port());
  int port = 8080;
  for (const char* variable : {"all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    ::unsetenv("all_proxy");
    env.set(variable, "socks5h://127.0.0.1:" + std::to_string(socks.port()));
    const std::string origin = "example.test:" + std::to_string(++port);
    const int before = socks.connections();
    Response a = get("http://" + origin + "/a?x=1");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()->at("target").as_string(), "/a?x=1");  // origin form, not absolute
    EXPECT_EQ(a.json()->at("host").as_string(), origin);
    Response b = get("http://" + origin + "/b");
    EXPECT_EQ(b.json()->at("target").as_string(), "/b");
    EXPECT_EQ(socks.connections(), before + 1);  // kept alive through the proxy
    const auto asked = socks.asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().type, 3);
    EXPECT_EQ(asked.back().host, "example.test");
    EXPECT_EQ(asked.back().port, port);
  }

  // A connection the proxy could not make is a connection failure that
  // says why.
  env.set("all_proxy", "socks5h://127.0.0.1:" + std::to_string(socks.port()));
  try {
    get("http://refused.test/");
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connect);
    EXPECT_NE(std::string(e.what()).find("could not connect to refused.test:80 (connection refused)"),
              std::string::npos)
        << e.what();
  }
}

TEST(HttpClientWire, Socks5SendsTheAddressLookedUpHere) {
  ProxyEnv env;
  LoopbackServer upstream = socks_upstream();
  Socks5StandIn socks(upstream.port());
  env.set("all_proxy", "socks5://127.0.0.1:" + std::to_string(socks.port()));
  struct Case {
    const char* url;
    int type;
    const char* host;
    int port;
  };
  for (const Case& c : {Case{"http://192.0.2.7:81/v4", 1, "192.0.2.7", 81},
                        Case{"http://[2001:db8::7]/v6", 4, "2001:db8::7", 80}}) {
    SCOPED_TRACE(c.url);
    Response res = get(c.url);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto asked = socks.asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().type, c.type);
    EXPECT_EQ(asked.back().host, c.host);
    EXPECT_EQ(asked.back().port, c.port);
  }
  // A name is looked up here: one that does not resolve fails before the
  // proxy is asked for anything.
  const std::size_t asked_before = socks.asked().size();
  try {
    get("http://nowhere.invalid/");
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("could not resolve host nowhere.invalid"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(socks.asked().size(), asked_before);

  // A proxy that is not SOCKS at all, and a user name this client cannot
  // send, fail with a reason.
  LoopbackServer not_socks([](const LoopbackRequest&) { return LoopbackResponse::text("http"); });
  env.set("all_proxy", "socks5://127.0.0.1:" + std::to_string(not_socks.port()));
  Request r;
  r.url = "http://192.0.2.7/";
  r.timeout_s = 3;
  EXPECT_THROW(send(r), TransportError);
  env.set("all_proxy", "socks5://user:pw@127.0.0.1:" + std::to_string(socks.port()));
  try {
    get("http://192.0.2.7/");
    FAIL() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connect);
    EXPECT_NE(std::string(e.what()).find("user name"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexmoor::http
