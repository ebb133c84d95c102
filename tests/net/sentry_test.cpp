#include "vexmoor/net/sentry.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace obs = vexmoor::observability;
namespace json = boost::json;
using namespace vexmoor;
using vexmoor::testing::ChildProcess;
using vexmoor::testing::LoopbackRequest;
using vexmoor::testing::LoopbackResponse;
using vexmoor::testing::LoopbackServer;

namespace {

// A real ID-token shape (header {"alg":"RS256","kid":"k1"}); never sent anywhere.
const std::string ID_TOKEN =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0.eyJzdWIiOiJ1MSIsImF1ZCI6InZ4In0."
    "c2lnbmF0dXJlLWJ5dGVzLWhlcmU";

struct Envelope {
  json::object header, item_header, event;
  std::size_t item_size = 0;
};

Envelope read_envelope(const std::string& body) {
  Envelope e;
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos) << body;
  e.header = json::parse(body.substr(0, first)).as_object();
  e.item_header = json::parse(body.substr(first + 1, second - first - 1)).as_object();
  std::string item = body.substr(second + 1);
  if (!item.empty() && item.back() == '\n') item.pop_back();
  e.item_size = item.size();
  e.event = json::parse(item).as_object();
  return e;
}

// A port nothing listens on (bound, then closed).
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string dsn_for(int port, std::string_view project = "42") {
  return "http://pubkey@127.0.0.1:" + std::to_string(port) + "/" + std::string(project);
}

obs::LogRecord error_record(std::string msg, obs::Fields fields = {}, std::string exc = {}) {
  return obs::LogRecord{1766239154.25, obs::Level::error, "vexmoor.runtime", std::move(msg),
                        std::move(fields), std::move(exc)};
}

// Logging set up with its lines captured, and reporting built from a DSN
// through the same path the program takes (SENTRY_DSN, install).
class Reporting {
 public:
  explicit Reporting(const std::string& dsn, sentry::Options options = {}) {
    obs::setup_logging();
    obs::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    vexmoor::platform::set_env("SENTRY_DSN", dsn.c_str());
    on_ = sentry::install(options);
  }
  ~Reporting() {
    obs::stop_error_reporting();
    obs::set_error_reporter_factory({});
    obs::set_sink({});
    vexmoor::platform::unset_env("SENTRY_DSN");
  }
  bool on() const { return on_; }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  bool on_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(SentryDsn, ParsesTheUsualFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
    std::string url, key, secret;
  };
  const std::vector<Case> cases = {
      {"https://abc123@o1.ingest.sentry.io/4501", true,
       "https://o1.ingest.sentry.io/api/4501/envelope/", "abc123", ""},
      {"http://k@127.0.0.1:9000/sentry/7", true, "http://127.0.0.1:9000/sentry/api/7/envelope/",
       "k", ""},
      {"HTTPS://k:s3cret@[::1]:8443/12/", true, "https://[::1]:8443/api/12/envelope/", "k",
       "s3cret"},
      {"https://o1.ingest.sentry.io/4501", false},     // no key
      {"ftp://k@host/1", false},                        // another scheme
      {"https://k@host", false},                        // no project
      {"https://k@host/", false},                       // empty project
      {"https://k@host/1?x=y", false},                  // query
      {"https://k@host/a%2F..%2F1", false},             // project is not a plain name
      {"https://k%0d%0aX:1@host/1", false},             // key that would break the header
      {"https://k@host/../1", false},                   // prefix that climbs
      {"not a dsn", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = sentry::parse_dsn(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d->envelope_url(), c.url);
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_EQ(d->secret_key, c.secret);
    std::string auth = d->auth_header();
    EXPECT_EQ(auth.rfind("Sentry sentry_version=7, sentry_client=vexmoor/", 0), 0u) << auth;
    EXPECT_NE(auth.find("sentry_key=" + c.key), std::string::npos);
    EXPECT_EQ(auth.find("sentry_secret") != std::string::npos, !c.secret.empty());
  }
}

TEST(SentryScrub, BlanksTokensAndSecretsAndCutsLongTexts) {
  struct Case {
    std::string text;
    std::string gone;  // must not survive
    std::string kept;  // must survive
  };
  const std::vector<Case> cases = {
      {"guard refused " + ID_TOKEN + " for u1", ID_TOKEN, "guard refused [Filtered] for u1"},
      {"Authorization: Bearer abc.def-ghi", "abc.def-ghi", "Bearer [Filtered]"},
      {"GET /ws/live?token=s3cr3t&x=1", "s3cr3t", "token=[Filtered]&x=1"},
      {"POST id_token=zzz99 failed", "zzz99", "id_token=[Filtered]"},
      {R"(body {"focus_token":"qq\"q","port":1})", R"(qq\"q)", R"("focus_token":"[Filtered]")"},
      {"plain failure: disk full", "\x01", "plain failure: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = sentry::scrub(c.text);
    EXPECT_EQ(out.find(c.gone), std::string::npos) << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  }
  // Cut on a character boundary: "é" is two bytes.
  std::string long_text(10, 'a');
  for (int i = 0; i < 10; ++i) long_text += "é";
  std::string cut = sentry::scrub(long_text, 11);
  EXPECT_EQ(cut, std::string(10, 'a') + "...");
}

TEST(SentryClient, SendsErrorRecordsAsEnvelopesWithFieldsAsTags) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::json(R"({"id":"x"})"); });
  Reporting rep(dsn_for(server.port()));
  ASSERT_TRUE(rep.on());
  ASSERT_TRUE(obs::error_reporting_enabled());

  auto log = obs::get_logger("runtime");
  log.info("an ordinary line");
  log.warning("a warning");
  log.error("investigation failed for " + ID_TOKEN,
            {.uid = "u1", .turn_id = "t9", .debit_id = "", .source = "card", .event = "invest"});
  try {
    throw std::runtime_error("model answered 500");
  } catch (...) {
    log.exception("model call failed");
  }
  ASSERT_TRUE(server.wait_for_requests(2));
  obs::flush_error_reports(5.0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // info and warning are not reported

  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/42/envelope/");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-sentry-envelope");
    std::string auth = r.header("X-Sentry-Auth").value_or("");
    EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
    EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos) << auth;
    EXPECT_EQ(r.body.find(ID_TOKEN), std::string::npos);
    EXPECT_EQ(r.body.find("pubkey"), std::string::npos);  // the key travels in the header only
  }

  Envelope first = read_envelope(reqs[0].body);
  EXPECT_EQ(first.item_header.at("type"), "event");
  EXPECT_EQ(first.item_header.at("length").to_number<std::size_t>(), first.item_size);
  EXPECT_EQ(first.header.at("event_id"), first.event.at("event_id"));
  EXPECT_EQ(first.event.at("event_id").as_string().size(), 32u);
  EXPECT_EQ(first.event.at("level"), "error");
  EXPECT_EQ(first.event.at("logger"), "vexmoor.runtime");
  EXPECT_EQ(first.event.at("release").as_string(), config::APP_VERSION);
  EXPECT_EQ(first.event.at("message").at("formatted"), "investigation failed for [Filtered]");
  const auto& tags = first.event.at("tags").as_object();
  EXPECT_EQ(tags.at("uid"), "u1");
  EXPECT_EQ(tags.at("turn_id"), "t9");
  EXPECT_EQ(tags.at("source"), "card");
  EXPECT_EQ(tags.at("event"), "invest");
  EXPECT_FALSE(tags.contains("debit_id"));  // empty fields are no tags
  EXPECT_FALSE(first.event.contains("exception"));
  EXPECT_FALSE(first.event.contains("user"));
  EXPECT_FALSE(first.event.contains("request"));
  EXPECT_FALSE(first.event.contains("server_name"));

  Envelope second = read_envelope(reqs[1].body);
  EXPECT_NE(second.event.at("event_id"), first.event.at("event_id"));
  const auto& exc = second.event.at("exception").at("values").as_array().at(0).as_object();
  EXPECT_EQ(exc.at("type"), "std::runtime_error");
  EXPECT_EQ(exc.at("value"), "model answered 500");
}

TEST(SentryClient, ReportsUnhandledFailuresAsFatal) {
  LoopbackServer server;
  Reporting rep(dsn_for(server.port(), "7"));
  ASSERT_TRUE(rep.on());
  obs::report_unhandled("terminate", std::make_exception_ptr(std::logic_error("lost the loop")));
  ASSERT_TRUE(server.wait_for_requests(1));
  Envelope e = read_envelope(server.requests().at(0).body);
  EXPECT_EQ(e.event.at("level"), "fatal");
  EXPECT_EQ(e.event.at("message").at("formatted"), "Unhandled failure: terminate");
  EXPECT_EQ(e.event.at("exception").at("values").at(0).at("type"), "std::logic_error");
  // Written as a log line as well.
  auto lines = rep.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]).at("level"), "critical");
}

TEST(SentryClient, LoggingNeverWaitsForTheEndpoint) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer server([&](const LoopbackRequest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return LoopbackResponse::json("{}");
  });
  auto let_go = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } guard{let_go};

  sentry::Client client(*sentry::parse_dsn(dsn_for(server.port())));
  client.capture(error_record("first"));
  // The endpoint holds the first answer; capturing goes on regardless.
  ASSERT_TRUE(server.wait_for_requests(1));
  client.capture(error_record("second"));
  EXPECT_EQ(client.counts().sent, 0u);
  EXPECT_EQ(client.counts().queued, 2u);
  let_go();
  client.flush(10.0);
  EXPECT_EQ(client.counts().sent, 2u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(SentryClient, SendsAtMostTheBurstAndDropsTheRest) {
  LoopbackServer server([](const LoopbackRequest&) { return LoopbackResponse::json("{}"); });
  sentry::Options o;
  o.burst = 3;
  o.per_minute = 0.001;  // no refill within the test
  sentry::Client client(*sentry::parse_dsn(dsn_for(server.port())), o);
  for (int i = 0; i < 10; ++i) client.capture(error_record("failure " + std::to_string(i)));
  client.flush(10.0);
  EXPECT_EQ(server.request_count(), 3u);
  auto c = client.counts();
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.dropped, 7u);
  // Records below error level are never events.
  client.capture(obs::LogRecord{0, obs::Level::warning, "vexmoor.x", "w", {}, {}});
  EXPECT_EQ(client.counts().dropped, 7u);
}

TEST(SentryClient, DropsSilentlyWhenTheEndpointIsDownOrRefuses) {
  {
    Reporting rep(dsn_for(closed_port()));
    ASSERT_TRUE(rep.on());
    obs::get_logger("runtime").error("tick failed");
    obs::flush_error_reports(10.0);
    obs::get_logger("runtime").error("tick failed again");  // paused: dropped at once
    obs::flush_error_reports(10.0);
    // Only the two lines logged; the failed sends said nothing.
    EXPECT_EQ(rep.lines().size(), 2u);
  }
  // 429 with Retry-After: the next event is not even tried.
  LoopbackServer server([](const LoopbackRequest&) {
    return LoopbackResponse::json("{}", 429).with_header("Retry-After", "120");
  });
  sentry::Client client(*sentry::parse_dsn(dsn_for(server.port())));
  client.capture(error_record("one"));
  client.flush(10.0);
  ASSERT_EQ(server.request_count(), 1u);
  client.capture(error_record("two"));
  client.flush(10.0);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(client.counts().sent, 0u);
  EXPECT_EQ(client.counts().dropped, 2u);
}

TEST(SentryClient, AnUnusableDsnLeavesReportingOff) {
  for (std::string dsn : {"not a dsn", "https://nokey.example/1", "   "}) {
    SCOPED_TRACE(dsn);
    Reporting rep(dsn);
    EXPECT_FALSE(rep.on());
    EXPECT_FALSE(obs::error_reporting_enabled());
    // The warning names the variable, never its value.
    for (const auto& line : rep.lines()) EXPECT_EQ(line.find("nokey"), std::string::npos);
  }
}

TEST(SentryProgram, AFailedStartIsReportedBeforeTheProcessEnds) {
  LoopbackServer server;
  // A data folder that cannot be created (a file is in the way) fails the start.
  auto blocker = std::filesystem::temp_directory_path() /
                 ("vx-sentry-blocker-" + std::to_string(::getpid()));
  { std::ofstream(blocker) << "x"; }
  ChildProcess child(std::string(VEXMOOR_BINARY_DIR) + "/vexmoor", {"--no-window"},
                     {{"SENTRY_DSN", dsn_for(server.port(), "99")},
                      {"VEXMOOR_DATA_DIR", (blocker / "data").string()}});
  auto status = child.wait(30.0);
  std::filesystem::remove(blocker);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << child.err();
  EXPECT_NE(child.err().find("Vexmoor could not start"), std::string::npos) << child.err();
  ASSERT_EQ(server.request_count("/api/99/envelope/"), 1u);
  Envelope e = read_envelope(server.requests().at(0).body);
  EXPECT_EQ(e.event.at("level"), "fatal");
  EXPECT_EQ(e.event.at("message").at("formatted"), "Unhandled failure: start");
  EXPECT_TRUE(e.event.contains("exception"));
}
