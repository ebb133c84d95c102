// The HTTP client against real TLS servers, a real proxy (tunnels and
// absolute-form requests) and a server that drops kept connections: the
// peers are a Python program of the test's own (tls_proxy_peers.py).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "http/stand_ins.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::http {
namespace {

using testing::ChildProcess;
using testing::ProxyEnv;
using testing::Socks5StandIn;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;

struct Peers {
  testing::TestPki pki;
  std::unique_ptr<ChildProcess> proc;
  int good = 0, wrong = 0, proxy = 0;
  Peers() {
    proc = std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"python3", VEXMOOR_TEST_DIR "/http/tls_proxy_peers.py",
                                 pki.cert.string(), pki.key.string(), pki.wrong_cert.string(),
                                 pki.wrong_key.string()});
    if (!proc->wait_for_output("ports ")) throw std::runtime_error("peers did not start");
    std::istringstream in(proc->out().substr(proc->out().find("ports ") + 6));
    in >> good >> wrong >> proxy;
  }
  std::string https(int port, const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy); }
};

std::string message_of(const std::function<void()>& fn, TransportError::Kind* kind = nullptr) {
  try {
    fn();
  } catch (const TransportError& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "no failure";
}

TEST(HttpClientTls, VerifiesTheChainAndTheNameAndKeepsTheConnection) {
  ProxyEnv env;
  Peers peers;
  env.set("CURL_CA_BUNDLE", peers.pki.ca.string());

  // The name and the address the certificate names both pass; two calls
  // from one thread share one connection.
  Response a = get(peers.https(peers.good, "/a"));
  ASSERT_EQ(a.status, 200) << a.body;
  Response b = get(peers.https(peers.good, "/b"));
  EXPECT_EQ(b.json()->at("path").as_string(), "/b");
  EXPECT_EQ(a.json()->at("client_port"), b.json()->at("client_port"));
  EXPECT_EQ(a.json()->at("host").as_string(), "localhost:" + std::to_string(peers.good));
  EXPECT_EQ(get(peers.https(peers.good, "/ip", "127.0.0.1")).status, 200);

  // A certificate for another name, and a chain the trusted CA did not sign.
  TransportError::Kind kind{};
  std::string wrong_name = message_of([&] { get(peers.https(peers.wrong, "/")); }, &kind);
  EXPECT_NE(wrong_name.find("TLS with localhost failed"), std::string::npos) << wrong_name;
  EXPECT_NE(wrong_name.find("mismatch"), std::string::npos) << wrong_name;
  env.set("CURL_CA_BUNDLE", peers.pki.other_ca.string());
  std::string untrusted = message_of([&] { get(peers.https(peers.good, "/c", "127.0.0.1")); });
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;

  // The system's store alone does not know the test CA.
  ::unsetenv("CURL_CA_BUNDLE");
  std::string system = message_of([&] { get(peers.https(peers.good, "/d", "127.0.0.1")); });
  EXPECT_NE(system.find("certificate verify failed"), std::string::npos) << system;
}

TEST(HttpClientTls, AKeptConnectionTheServerDroppedIsReplacedOnce) {
  ProxyEnv env;
  Peers peers;
  env.set("CURL_CA_BUNDLE", peers.pki.ca.string());
  Response first = get(peers.https(peers.good, "/drop-after"));
  ASSERT_EQ(first.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Response second = post(peers.https(peers.good, "/after"), "again");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()->at("body").as_string(), "again");
  EXPECT_NE(first.json()->at("client_port"), second.json()->at("client_port"));
}

TEST(HttpClientTls, ProxiesTunnelsAndSkips) {
  ProxyEnv env;
  Peers peers;
  env.set("CURL_CA_BUNDLE", peers.pki.ca.string());
  env.set("https_proxy", "http://vx%20user:s3cret@127.0.0.1:" + std::to_string(peers.proxy));
  env.set("http_proxy", peers.proxy_url());

  // TLS goes through a tunnel, with the proxy's credentials on the CONNECT
  // only; the server still sees its own name.
  Request r;
  r.url = peers.https(peers.good, "/tunnelled", "tunnel.test");
  r.headers = {{"Authorization", "Bearer for-the-server"}};
  Response t = send(r);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json()->at("path").as_string(), "/tunnelled");
  EXPECT_EQ(t.json()->at("host").as_string(), "tunnel.test:" + std::to_string(peers.good));
  // "vx user:s3cret" in base64.
  EXPECT_TRUE(peers.proc->wait_for_output("proxy: CONNECT tunnel.test:" +
                                          std::to_string(peers.good) +
                                          " HTTP/1.1 | Basic dnggdXNlcjpzM2NyZXQ="))
      << peers.proc->out();

  // Plain HTTP asks the proxy with the whole address.
  Response p = get("http://example.test:8080/q?x=1");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.json()->at("proxied").as_string(), "GET http://example.test:8080/q?x=1 HTTP/1.1");

  // A refused tunnel is a connection failure that says so.
  TransportError::Kind kind{};
  std::string refused = message_of([&] { get("https://denied.test/"); }, &kind);
  EXPECT_EQ(kind, TransportError::Kind::connect);
  EXPECT_NE(refused.find("refused the tunnel to denied.test:443 (status 403)"), std::string::npos)
      << refused;

  // Loopback is never proxied, nor what NO_PROXY names (a sub-domain too):
  // example.test then does not resolve, so the request fails to connect.
  LoopbackServer local([](const LoopbackRequest&) { return LoopbackResponse::text("direct"); });
  EXPECT_EQ(get(local.url("/")).body, "direct");
  for (const char* no_proxy : {"example.test", ".example.test", "other.test, example.test:8080",
                               "*"}) {
    SCOPED_TRACE(no_proxy);
    env.set("NO_PROXY", no_proxy);
    TransportError::Kind k{};
    message_of([&] { get("http://api.example.test:8080/q"); }, &k);
    EXPECT_EQ(k, TransportError::Kind::connect);
  }
  env.set("NO_PROXY", "example.test:9999");  // another port: still proxied
  EXPECT_EQ(get("http://example.test:8080/q").status, 200);

  // A kind of proxy the client does not speak is refused, not bypassed.
  ::unsetenv("NO_PROXY");
  env.set("https_proxy", "socks4://127.0.0.1:1080");
  std::string socks = message_of([&] { get("https://example.test/"); }, &kind);
  EXPECT_EQ(kind, TransportError::Kind::connect);
  EXPECT_NE(socks.find("unsupported proxy"), std::string::npos) << socks;
}

TEST(HttpClientTls, ThroughASocks5ProxyTheServerIsVerifiedByItsName) {
  ProxyEnv env;
  Peers peers;
  env.set("CURL_CA_BUNDLE", peers.pki.ca.string());
  Socks5StandIn good(peers.good), wrong(peers.wrong);
  env.set("all_proxy", "socks5h://127.0.0.1:" + std::to_string(good.port()));
  // tunnel.test resolves nowhere: only the proxy is given the name, and the
  // certificate is checked against it.
  Response r = get(peers.https(peers.good, "/socks", "tunnel.test"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()->at("path").as_string(), "/socks");
  EXPECT_EQ(r.json()->at("host").as_string(), "tunnel.test:" + std::to_string(peers.good));
  ASSERT_EQ(good.asked().size(), 1u);
  EXPECT_EQ(good.asked()[0].host, "tunnel.test");

  env.set("all_proxy", "socks5h://127.0.0.1:" + std::to_string(wrong.port()));
  std::string mismatch = message_of([&] { get(peers.https(peers.wrong, "/", "tunnel.test")); });
  EXPECT_NE(mismatch.find("TLS with tunnel.test failed"), std::string::npos) << mismatch;
}

}  // namespace
}  // namespace vexmoor::http
