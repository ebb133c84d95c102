/*
 * Drives the HTTP client over real connections to small servers living in the same process. A
 * handler builds each reply from the request, so a test can check both ends: what the client
 * returned and what the server received, either echoed in the reply or recorded. An answer with an
 * error status comes back as a normal Response. An exchange that fails, is cancelled or breaks a
 * limit throws TransportError, and a URL or header that is refused outright throws
 * std::invalid_argument.
 */
#include "vexmoor/http/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace vexmoor::http {
namespace {

using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::LoopbackServer;

// Sends the request back as JSON, so that tests can read what really arrived. A header that was
// not sent shows up as an empty string. Only /redirect and /status answer differently.
LoopbackServer echo_server() {
  return LoopbackServer([](const LoopbackRequest& r) {
    if (r.path == "/redirect")
      return LoopbackResponse::text("moved", 302).with_header("Location", "/landed");
    if (r.path == "/status") return LoopbackResponse::json(R"({"error":"nope"})", 418);
    boost::json::object o{{"method", r.method},
                          {"path", r.path},
                          {"query", r.query},
                          {"body", r.body},
                          {"x_test", r.header("X-Test").value_or("")},
                          {"content_type", r.header("content-type").value_or("")}};
    return LoopbackResponse::json(boost::json::serialize(o)).with_header("X-Reply", "yes");
  });
}

TEST(HttpClient, GetPostAndAnyMethodWithHeaders) {
  auto server = echo_server();
  Response g = get(server.url("/a/b?x=1&y=2"), {{"X-Test", "hello"}});
  EXPECT_EQ(g.status, 200);
  EXPECT_TRUE(g.ok());
  auto j = g.json();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->at("method").as_string(), "GET");
  EXPECT_EQ(j->at("path").as_string(), "/a/b");
  EXPECT_EQ(j->at("query").as_string(), "x=1&y=2");
  EXPECT_EQ(j->at("x_test").as_string(), "hello");
  // The server wrote X-Reply; lookup ignores case, and a missing header gives nullopt rather than
  // an empty string.
  EXPECT_EQ(g.header("x-reply"), "yes");
  EXPECT_EQ(g.header("Content-Type"), "application/json");
  EXPECT_EQ(g.header("X-Missing"), std::nullopt);

  Response p = post_json(server.url("/p"), boost::json::object{{"n", 1}});
  auto pj = p.json();
  ASSERT_TRUE(pj);
  EXPECT_EQ(pj->at("method").as_string(), "POST");
  EXPECT_EQ(pj->at("body").as_string(), R"({"n":1})");
  EXPECT_EQ(pj->at("content_type").as_string(), "application/json");

  // A large body goes out in one piece (no 100-continue stall).
  std::string big(200000, 'z');
  Response pb = post(server.url("/big"), big, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(pb.json()->at("body").as_string().size(), big.size());

  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    Request r;
    r.method = method;
    r.url = server.url("/m");
    // Building a std::string makes this compare the text; two const char pointers would be
    // compared by address.
    r.body = method == std::string("DELETE") ? "" : "data";
    Response res = send(r);
    EXPECT_EQ(res.json()->at("method").as_string(), method);
  }
  Request head;
  head.method = "HEAD";
  head.url = server.url("/h");
  // A reply to HEAD has no body, so the client must finish on the headers alone.
  Response hr = send(head);
  EXPECT_EQ(hr.status, 200);
  EXPECT_TRUE(hr.body.empty());
  // One GET, two POSTs, three other methods and one HEAD make 7; a request repeated behind the
  // caller's back would raise the count.
  EXPECT_EQ(server.request_count(), 7u);
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  auto server = echo_server();
  Response r = get(server.url("/status"));
  // 418 makes ok() false, yet the body is still there to parse.
  EXPECT_EQ(r.status, 418);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.json()->at("error").as_string(), "nope");
}

TEST(HttpClient, RedirectsFollowedOrNot) {
  auto server = echo_server();
  Response followed = get(server.url("/redirect"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.json()->at("path").as_string(), "/landed");
  // effective_url names the last address reached, not the one asked for.
  EXPECT_EQ(followed.effective_url, server.url("/landed"));
  EXPECT_EQ(followed.header("Location"), std::nullopt);  // headers of the final answer

  // With following turned off, the 302 itself is the answer, with its own Location and body.
  Client no_follow(Client::Options{.follow_redirects = false});
  Response kept = no_follow.get(server.url("/redirect"));
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/landed");
  EXPECT_EQ(kept.body, "moved");
}

TEST(HttpClient, TransportFailuresThrowTransportError) {
  LoopbackServer slow([](const LoopbackRequest&) {
    LoopbackResponse r = LoopbackResponse::text("late");
    // Ten times the 0.3 s time-out set below, so a run that ends in under 3 s shows that the
    // client gave up by itself.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  Request r;
  r.url = slow.url("/slow");
  r.timeout_s = 0.3;
  auto t0 = std::chrono::steady_clock::now();
  try {
    send(r);
    FAIL() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // Cancelled while it waits: ends at the next check, not at the time-out.
  r.timeout_s = 30;
  t0 = std::chrono::steady_clock::now();
  // t0 is captured by value after it was set again, so the hook starts to say yes 200 ms into this
  // second request. The 1.5 s bound below is shorter than both the server's 3 s delay and the 30 s
  // time-out, which leaves the cancellation as the only way to meet it.
  r.cancelled = [t0] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(200); };
  try {
    send(r);
    FAIL() << "not cancelled";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::aborted) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  r.cancelled = nullptr;

  LoopbackServer dropper([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.drop = true;
    return r;
  });
  // Only the exception type is checked for a dropped exchange, not its kind.
  EXPECT_THROW(get(dropper.url("/x")), TransportError);

  std::string gone_url;
  {
    // The server ends with this block, so the saved URL points at a port where it no longer
    // listens, and the failure must be of kind connect.
    LoopbackServer gone;
    gone_url = gone.url("/x");
  }
  try {
    get(gone_url);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connect) << e.what();
  }

  // Mistakes of the caller, not of the network, hence another exception type: an empty URL and
  // schemes the client doesn't accept.
  EXPECT_THROW(get(""), std::invalid_argument);
  EXPECT_THROW(get("file:///etc/passwd"), std::invalid_argument);
  EXPECT_THROW(get("gopher://127.0.0.1/"), std::invalid_argument);
  // A line break inside a value would start a header of its own on the wire, so it has to be
  // refused.
  EXPECT_THROW(get(slow.url("/x"), {{"X-Bad", "a\r\nInjected: 1"}}), std::invalid_argument);
}

TEST(HttpClient, RedirectsKeepCredentialsWithTheirOriginAndSeeOtherBecomesGet) {
  LoopbackServer server([](const LoopbackRequest& r) {
    if (r.path == "/elsewhere")
      return LoopbackResponse::text("", 302).with_header(
          "Location", "http://localhost:" + r.header("Host").value_or("").substr(10) + "/landed");
    if (r.path == "/see-other") return LoopbackResponse::text("", 303).with_header("Location", "/seen");
    // Points at itself, so only the client's own limit can end it.
    if (r.path == "/loop") return LoopbackResponse::text("", 307).with_header("Location", "/loop");
    boost::json::object o{{"method", r.method},
                          {"body", r.body},
                          {"authorization", r.header("Authorization").value_or("")},
                          {"cookie", r.header("Cookie").value_or("")},
                          {"host", r.header("Host").value_or("")}};
    return LoopbackResponse::json(boost::json::serialize(o));
  });
  const std::string port = std::to_string(server.port());
  // The Host the caller names: the first server reads it ("127.0.0.1:" and
  // the port are what the redirect is built from).
  const Headers sent = {{"Authorization", "Bearer secret"},
                        {"Cookie", "session=1"},
                        {"Host", "127.0.0.1:" + port}};
  // 127.0.0.1 → localhost: another origin, so the token, the cookie and the
  // caller's Host stay behind; the new origin is named by its own name.
  Response moved = get(server.url("/elsewhere"), sent);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()->at("authorization").as_string(), "");
  EXPECT_EQ(moved.json()->at("cookie").as_string(), "");
  EXPECT_EQ(moved.json()->at("host").as_string(), "localhost:" + port);
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(moved.effective_url.rfind("http://localhost:", 0), 0u) << moved.effective_url;
  // Within one origin all three go on, the caller's Host as it was.
  Response same = get(server.url("/see-other"), {{"Authorization", "Bearer secret"},
                                                 {"Cookie", "session=1"},
                                                 {"Host", "named.test"}});
  EXPECT_EQ(same.json()->at("authorization").as_string(), "Bearer secret");
  EXPECT_EQ(same.json()->at("cookie").as_string(), "session=1");
  EXPECT_EQ(same.json()->at("host").as_string(), "named.test");

  // A 303 asks for the new address to be fetched with GET, so both the POST method and the body
  // "form" must be gone at /seen.
  Response seen = post(server.url("/see-other"), "form");
  EXPECT_EQ(seen.json()->at("method").as_string(), "GET");
  EXPECT_EQ(seen.json()->at("body").as_string(), "");

  try {
    get(server.url("/loop"));
    FAIL() << "redirects without end were followed";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 10 redirects"), std::string::npos) << e.what();
  }
}

// zlib's own stream (window_bits 15), or a bare deflate one (-15).
std::string deflated(const std::string& plain, int window_bits) {
  // Zeroed fields matter: with null allocation hooks zlib uses its own allocator.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest size the output can have, so the single deflate call with
  // Z_FINISH below has room to complete. It needs the stream already set up by deflateInit2.
  std::string out(deflateBound(&z, plain.size()), '\0');
  // next_in may be declared without const, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from the upper bound down to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpClient, CompressedBodiesArriveDecodedAndTheCapCountsWhatTheyDecodeTo) {
  const std::string page = "<html>" + std::string(5000, 'a') + "</html>";
  const std::string zeros(1 << 20, '\0');
  // The handler refers to page and zeros, so both are declared before the server and outlive it.
  LoopbackServer server([&](const LoopbackRequest& r) {
    if (r.path == "/zlib")
      return LoopbackResponse::text(deflated(page, 15)).with_header("Content-Encoding", "deflate");
    // Both forms go by the name "deflate" in practice, so the client has to tell them apart from
    // the bytes.
    if (r.path == "/raw")
      return LoopbackResponse::text(deflated(page, -15)).with_header("Content-Encoding", "deflate");
    if (r.path == "/raw-split") {
      // The first piece of the body is one byte: too little to tell a zlib
      // header from a bare deflate stream.
      const std::string raw = deflated(page, -15);
      LoopbackResponse split = LoopbackResponse::text("");
      split.chunks = {raw.substr(0, 1), raw.substr(1)};
      // The pause makes it likely that the client reads the lone first byte by itself.
      split.chunk_delay = std::chrono::milliseconds(30);
      return split.with_header("Content-Encoding", "deflate");
    }
    // Adding 16 to the window bits makes zlib write a gzip wrapper.
    if (r.path == "/bomb")
      return LoopbackResponse::text(deflated(zeros, 15 + 16)).with_header("Content-Encoding", "gzip");
    if (r.path == "/corrupt")
      return LoopbackResponse::text("not gzip at all").with_header("Content-Encoding", "gzip");
    // Other paths answer with the Accept-Encoding the server received, which is what the /plain
    // checks read.
    return LoopbackResponse::text(r.header("Accept-Encoding").value_or(""));
  });
  // What the client can undo is asked for, whatever the caller said.
  EXPECT_EQ(get(server.url("/plain"), {{"Accept-Encoding", "br"}}).body, "gzip, deflate");
  // Unless the caller takes the body as it comes.
  Request as_is;
  as_is.url = server.url("/zlib");
  // Turns off both halves: the body stays as it was sent, and /plain shows that no Accept-Encoding
  // went out.
  as_is.compressed = false;
  EXPECT_EQ(send(as_is).body, deflated(page, 15));
  as_is.url = server.url("/plain");
  EXPECT_EQ(send(as_is).body, "");
  for (const char* path : {"/zlib", "/raw", "/raw-split"}) {
    SCOPED_TRACE(path);
    Response r = get(server.url(path));
    EXPECT_EQ(r.body, page);
    EXPECT_EQ(r.header("Content-Encoding"), "deflate");  // headers as they came
  }
  Request bomb;
  bomb.url = server.url("/bomb");
  // The compressed body is far below this cap, but it decodes to 1048576 bytes. Counting only what
  // came over the wire would let it through.
  bomb.max_response_bytes = 100000;
  try {
    send(bomb);
    FAIL() << "a small answer that decodes to 1 MiB passed a 100 kB cap";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::too_large);
  }
  // A body of exactly the cap is accepted; the limit is inclusive.
  bomb.max_response_bytes = zeros.size();
  EXPECT_EQ(send(bomb).body, zeros);
  // The body is labelled gzip but isn't, so the failed decoding must surface as an error, not as
  // an empty or partial body.
  EXPECT_THROW(get(server.url("/corrupt")), TransportError);
}

TEST(HttpClient, OversizedAnswerIsRefused) {
  LoopbackServer server(
      [](const LoopbackRequest&) { return LoopbackResponse::text(std::string(10000, 'x')); });
  Request r;
  r.url = server.url("/");
  r.max_response_bytes = 1000;
  try {
    send(r);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::too_large);
  }
  // The same 10000 bytes pass once the cap equals their number.
  r.max_response_bytes = 10000;
  EXPECT_EQ(send(r).body.size(), 10000u);
}

TEST(HttpClient, StreamedBodyArrivesInChunksAndCanBeAborted) {
  LoopbackServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.content_type = "text/event-stream";
    r.chunks = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
    r.chunk_delay = std::chrono::milliseconds(20);
    return r;
  });
  Request r;
  r.url = server.url("/stream");
  std::string seen;
  int pieces = 0;
  // Returning true asks for more. The data goes to this callback instead of into the Response,
  // whose body stays empty.
  r.on_data = [&](std::string_view chunk) {
    seen.append(chunk);
    ++pieces;
    return true;
  };
  Response res = send(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: three\n\n");
  // Pieces need not match the three chunks sent, as neighbours may arrive joined, so only the
  // joined text is compared exactly.
  EXPECT_GE(pieces, 2);
  EXPECT_TRUE(res.body.empty());

  // Refusing the first piece ends the transfer with the same kind as the cancelled hook does.
  r.on_data = [](std::string_view) { return false; };
  try {
    send(r);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::aborted);
  }
}

TEST(HttpClient, ClientDefaultsAndHooks) {
  auto server = echo_server();
  std::vector<long> statuses;
  Client::Options o;
  o.default_headers = {{"X-Test", "default"}, {"Authorization", "Bearer t"}};
  // The hook gets the request by reference before it is sent, so its change to the URL reaches the
  // server.
  o.on_request = [](Request& r) { r.url += "?hooked=1"; };
  o.on_response = [&](const Request&, const Response& res) { statuses.push_back(res.status); };
  Client c(o);
  auto j = c.get(server.url("/c")).json();
  EXPECT_EQ(j->at("x_test").as_string(), "default");
  EXPECT_EQ(j->at("query").as_string(), "hooked=1");
  // The caller's x-test replaces the default X-Test although the case differs; names are matched
  // without regard to it.
  auto own = c.get(server.url("/c"), {{"x-test", "own"}}).json();
  EXPECT_EQ(own->at("x_test").as_string(), "own");
  EXPECT_EQ(statuses, (std::vector<long>{200, 200}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A default that the caller doesn't override goes out unchanged.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer t");
}

TEST(HttpClient, ManyThreadsAtOnce) {
  auto server = echo_server();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        // A different path for each thread and round, such as /t3-17, so an answer handed to the
        // wrong thread would not match and would not be counted. 8 threads with 25 requests each
        // give 200.
        std::string path = "/t" + std::to_string(i) + "-" + std::to_string(j);
        auto res = get(server.url(path));
        if (res.status == 200 && res.json()->at("path").as_string() == path) ++ok;
      }
    });
  // Joining comes first, so that the count is final and no thread still uses the server or ok when
  // they are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(LoopbackServer, RecordsRequestsAndWaits) {
  LoopbackServer server;  // no handler: 404
  // The request starts 50 ms late, so that the wait below normally begins with nothing recorded
  // and really has to wait.
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    post(server.url("/q?a=1&b=&c"), "payload", {{"X-Id", "7"}});
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  // A std::thread must be joined before it is destroyed, or the program is terminated.
  client.join();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/q?a=1&b=&c");
  EXPECT_EQ(reqs[0].query_param("a"), "1");
  // "b=" and the bare "c" both count as present with an empty value; only a name that is absent,
  // like d, gives nullopt.
  EXPECT_EQ(reqs[0].query_param("b"), "");
  EXPECT_EQ(reqs[0].query_param("c"), "");
  EXPECT_EQ(reqs[0].query_param("d"), std::nullopt);
  EXPECT_EQ(reqs[0].header("x-id"), "7");
  EXPECT_EQ(reqs[0].body, "payload");
  // Counting by path leaves the query string out.
  EXPECT_EQ(server.request_count("/q"), 1u);
  EXPECT_EQ(get(server.url("/other")).status, 404);
  // Only /q and /other have been asked for, so waiting for a third request runs out after 50 ms
  // and returns false.
  EXPECT_FALSE(server.wait_for_requests(3, std::chrono::milliseconds(50)));
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, UrlEncode) {
  // Escapes bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. A space turns into
  // %20, not a plus sign, and the slash is escaped too, so this suits a single component and not a
  // whole URL.
  EXPECT_EQ(url_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(url_encode("AZaz09-_.~"), "AZaz09-_.~");
}

}  // namespace
}  // namespace vexmoor::http
