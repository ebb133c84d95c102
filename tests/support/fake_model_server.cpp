/*
 * Builds the bytes of scripted chat-completion answers and serves them over loopback HTTP from one
 * background thread. The ModelReply factories fill in a plain value, and json_body() or sse_body()
 * turns it into wire text only when a request takes it from the queue. Each connection runs as a
 * coroutine that reads a request, lets the server traits answer first, then pops the next scripted
 * reply and writes it plain or chunked. Test threads and the server thread share the queue, the
 * request log and the traits under one mutex, which is never held across a co_await. Stopping ends
 * the event loop before joining the thread, and the log stays readable afterwards.
 */
#include "support/fake_model_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vexmoor::testing {

namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Cuts text into pieces of about `n` bytes, never inside a UTF-8 sequence.
std::vector<std::string> cut(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  // An empty text still yields one empty piece, so a caller gets at least one record out of it.
  if (n == 0 || text.size() <= n) {
    out.push_back(text);
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    // The cut moves forward past continuation bytes, so a piece can be longer than n. With n = 2,
    // the four bytes of "aéb" give "aé" (3 bytes) and then "b". As n is at least 1 here, each pass
    // advances.
    std::size_t end = std::min(text.size(), i + n);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The fallback depends only on the call's position, so the plain and the streamed form of one
// reply carry the same ids.
std::string call_id(const ScriptedCall& c, std::size_t i) {
  return c.id.empty() ? "call_" + std::to_string(i) : c.id;
}

// Dereferences tokens unchecked; callers must test it first, as both body builders do.
json::object usage_of(const ModelReply& r) {
  return json::object{{"prompt_tokens", r.tokens->first},
                      {"completion_tokens", r.tokens->second},
                      {"total_tokens", r.tokens->first + r.tokens->second}};
}

// Serialized JSON escapes line breaks inside strings, so the blank line occurs only at the end of
// a record. serve() relies on that when it splits the body back into records.
std::string record(const json::value& v) { return "data: " + json::serialize(v) + "\n\n"; }

// finish_reason stays null in each chunk but the closing one, which passes the reason explicitly.
json::object chunk(json::object delta, json::value finish = nullptr) {
  return json::object{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"created", 0},
      {"model", "fake"},
      {"choices", json::array{json::object{
                      {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

}  // namespace

ModelReply ModelReply::text(std::string content) {
  ModelReply r;
  r.kind = Kind::text;
  r.content = std::move(content);
  return r;
}

ModelReply ModelReply::calls(std::vector<ScriptedCall> calls) {
  ModelReply r;
  r.kind = Kind::calls;
  r.calls_ = std::move(calls);
  return r;
}

// The id is left empty, so call_id() makes it "call_0".
ModelReply ModelReply::output(std::string arguments) {
  return calls({{"final_result", std::move(arguments), {}}});
}

// An empty body is replaced by a generated one, e.g. {"error":{"message":"status 402"}} for code
// 402. Use raw() to send a failure with no body at all.
ModelReply ModelReply::status(int code, std::string body) {
  ModelReply r;
  r.kind = Kind::status;
  r.code = code;
  r.body = body.empty() ? R"({"error":{"message":"status )" + std::to_string(code) + R"("}})"
                        : std::move(body);
  return r;
}

ModelReply ModelReply::raw(std::string body, int code, std::string content_type) {
  ModelReply r;
  r.kind = Kind::raw;
  r.code = code;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Sets stream itself, so the reply takes the chunked path in serve() without a call to streamed().
ModelReply ModelReply::events(std::vector<std::string> pieces) {
  ModelReply r;
  r.kind = Kind::events;
  r.sse = std::move(pieces);
  r.stream = true;
  return r;
}

ModelReply ModelReply::hang() {
  ModelReply r;
  r.kind = Kind::hang;
  return r;
}

std::string ModelReply::json_body() const {
  json::object message{{"role", "assistant"}};
  std::string finish = "stop";
  if (kind == Kind::calls) {
    json::array tc;
    // The arguments go in as a JSON string, not as parsed JSON, so broken argument text is escaped
    // and the surrounding answer still parses.
    for (std::size_t i = 0; i < calls_.size(); ++i)
      tc.push_back(json::object{
          {"id", call_id(calls_[i], i)},
          {"type", "function"},
          {"function", json::object{{"name", calls_[i].name}, {"arguments", calls_[i].arguments}}}});
    message["content"] = nullptr;
    message["tool_calls"] = std::move(tc);
    finish = "tool_calls";
  } else {
    message["content"] = content;
  }
  json::object answer{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"created", 0},
                      {"model", "fake"},
                      {"choices", json::array{json::object{{"index", 0},
                                                           {"message", std::move(message)},
                                                           {"finish_reason", finish}}}}};
  if (tokens) answer["usage"] = usage_of(*this);
  return json::serialize(answer);
}

std::string ModelReply::sse_body() const {
  // Scripted pieces are joined as they are: no role, finish, usage or [DONE] record is added, so
  // usage() and no_done() have no effect on them.
  if (kind == Kind::events) {
    std::string all;
    for (const auto& p : sse) all += p;
    return all;
  }
  std::string out = record(chunk(json::object{{"role", "assistant"}, {"content", ""}}));
  std::string finish = "stop";
  if (kind == Kind::calls) {
    finish = "tool_calls";
    std::vector<std::vector<std::string>> pieces;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      // Kept for each call even when not interleaving, because the round-robin below needs the
      // pieces of all calls at once.
      pieces.push_back(cut(calls_[i].arguments, piece));
      if (!interleave) {
        // Only this opening record carries the id and name. The records after it hold just the
        // index and an argument fragment, so a client has to join them by index.
        out += record(chunk(json::object{
            {"tool_calls",
             json::array{json::object{
                 {"index", i},
                 {"id", call_id(calls_[i], i)},
                 {"type", "function"},
                 {"function", json::object{{"name", calls_[i].name}, {"arguments", ""}}}}}}}));
        for (const auto& p : pieces.back())
          out += record(chunk(json::object{
              {"tool_calls", json::array{json::object{
                                 {"index", i}, {"function", json::object{{"arguments", p}}}}}}}));
      }
    }
    if (interleave) {
      for (std::size_t i = 0; i < calls_.size(); ++i)
        out += record(chunk(json::object{
            {"tool_calls",
             json::array{json::object{
                 {"index", i},
                 {"id", call_id(calls_[i], i)},
                 {"type", "function"},
                 {"function", json::object{{"name", calls_[i].name}, {"arguments", ""}}}}}}}));
      // Round k sends the k-th piece of each call that still has one. With pieces a1 a2 a3 and b1
      // the order is a1 b1 a2 a3, and round 3 finds nothing and ends the loop.
      for (std::size_t k = 0;; ++k) {
        bool any = false;
        for (std::size_t i = 0; i < calls_.size(); ++i) {
          if (k >= pieces[i].size()) continue;
          any = true;
          out += record(chunk(json::object{
              {"tool_calls",
               json::array{json::object{{"index", i},
                                        {"function", json::object{{"arguments", pieces[i][k]}}}}}}}));
        }
        if (!any) break;
      }
    }
  } else {
    for (const auto& p : cut(content, piece))
      out += record(chunk(json::object{{"content", p}}));
  }
  // The finish reason comes with an empty delta after all content, so a reader has the full text
  // or arguments by the time it sees it.
  out += record(chunk(json::object{}, json::value(finish)));
  if (tokens) {
    // Token counts travel in their own record with an empty choices array, after the finish reason
    // and before [DONE]. A client that reads choices[0] without a check fails here.
    json::object u{{"id", "chatcmpl-fake"},
                   {"object", "chat.completion.chunk"},
                   {"created", 0},
                   {"model", "fake"},
                   {"choices", json::array{}},
                   {"usage", usage_of(*this)}};
    out += record(u);
  }
  if (done) out += "data: [DONE]\n\n";
  return out;
}

std::optional<std::string> ModelRequest::header(std::string_view name) const {
  // The length test comes first because std::equal is given only the start of name and would read
  // past its end. The unsigned char casts keep tolower defined for bytes above 127.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

json::object ModelRequest::json() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  // A body that fails to parse becomes an empty object, so the tools test in trait_answer() simply
  // finds no "tools" key in it.
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

struct FakeModelServer::Impl {
  // The hint of 1 matches the single thread that runs this context. Keep io declared first: the
  // acceptor and the work guard are built from it and must be destroyed before it.
  asio::io_context io{1};
  // Port 0 lets the system choose a free port, so several servers can run side by side.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  // Must be declared after the acceptor, whose bound endpoint it reads. Storing the number lets
  // test threads ask for it without touching the acceptor.
  std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stopped{false};
  // Guards queue, seen, models, key and no_tools. cv signals growth of seen.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ModelReply> queue;
  std::vector<ModelRequest> seen;
  std::optional<std::vector<std::string>> models;
  std::string key;
  bool no_tools = false;

  // The answer of a server trait, or none when the request goes on.
  std::optional<std::string> trait_answer(const ModelRequest& rec, bool completions) {
    std::lock_guard lock(mu);
    auto json_answer = [](int code, const std::string& body) {
      return head(code, "application/json", body.size()) + body;
    };
    // The key is checked before the other traits, so a wrong key gives 401 for the model list too.
    // A missing header compares unequal to the expected value and is refused as well; an empty key
    // turns the check off.
    if (!key.empty() && rec.header("Authorization") != "Bearer " + key)
      return json_answer(401, R"({"error":{"message":"invalid api key"}})");
    // A list set to empty still answers 200 with no entries; only a list that was never set lets
    // the request go on to the 404.
    if (rec.method == "GET" && models && rec.target.ends_with("/models")) {
      json::array data;
      for (const auto& m : *models)
        data.push_back(json::object{{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
      return json_answer(200, json::serialize(json::object{{"object", "list"}, {"data", data}}));
    }
    if (completions && no_tools && rec.json().contains("tools"))
      return json_answer(400, R"({"error":{"message":"tools are not supported by this model"}})");
    return std::nullopt;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that hangs or waits doesn't keep others
      // from being accepted.
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  // Without a length the body is announced as chunked. One of the two must be present, since the
  // connection stays open and the client needs to know where the body ends.
  static std::string head(int code, std::string_view type, std::optional<std::size_t> length) {
    std::string h = "HTTP/1.1 " + std::to_string(code) + " Scripted\r\n";
    if (!type.empty()) h += "Content-Type: " + std::string(type) + "\r\n";
    if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
    else h += "Transfer-Encoding: chunked\r\n";
    return h + "\r\n";
  }

  // Waits on a timer rather than sleeping, because a sleep would block the one thread that serves
  // all connections.
  asio::awaitable<void> pause(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) co_return;
    asio::steady_timer t(io, ms);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    // Turns off Nagle's algorithm, so small scripted writes go out at once instead of being held
    // back and merged.
    socket.set_option(tcp::no_delay(true), ec);
    // Lives outside the loop because a read may take in bytes of the next request; the parser, by
    // contrast, handles one message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the limit to 64 MiB, above Beast's 1 MB default for requests, so long conversations
      // aren't rejected.
      parser.body_limit(64u << 20);
      co_await bhttp::async_read(socket, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto& req = parser.get();
      ModelRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      const bool completions =
          rec.method == "POST" && rec.target.find("/chat/completions") != std::string::npos;
      // A request answered by a trait is logged but takes no scripted reply, so the queue is
      // intact for the next one. Log positions and reply positions then no longer match.
      if (auto answer = trait_answer(rec, completions)) {
        {
          std::lock_guard lock(mu);
          seen.push_back(rec);
        }
        cv.notify_all();
        co_await asio::async_write(socket, asio::buffer(*answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      std::optional<ModelReply> reply;
      {
        // Logging and popping happen under one lock, so completions on parallel connections get
        // replies in the order they appear in the log.
        std::lock_guard lock(mu);
        seen.push_back(rec);
        if (completions && !queue.empty()) {
          reply = std::move(queue.front());
          queue.pop_front();
        }
      }
      // Signalled before any delay or write, so a waiting test learns that the request arrived,
      // not that it was answered.
      cv.notify_all();
      if (!reply) {
        std::string body = completions ? R"({"error":{"message":"no scripted reply"}})"
                                       : R"({"error":{"message":"not found"}})";
        std::string out = head(completions ? 500 : 404, "application/json", body.size()) + body;
        co_await asio::async_write(socket, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      co_await pause(reply->wait);
      if (reply->kind == ModelReply::Kind::hang) {
        // Hold the connection without a byte until the client leaves or
        // the server stops.
        char byte;
        // The read ends when the client closes, but also if it sends another byte; either way the
        // connection is then closed.
        co_await socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (!reply->stream) {
        std::string body;
        int code = 200;
        std::string type = "application/json";
        if (reply->kind == ModelReply::Kind::status || reply->kind == ModelReply::Kind::raw) {
          body = reply->body;
          code = reply->code;
          type = reply->content_type;
        } else {
          body = reply->json_body();
        }
        std::string out = head(code, type, body.size()) + body;
        co_await asio::async_write(socket, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      // Streamed: chunked transfer of the SSE body, in the pieces asked for.
      std::vector<std::string> writes;
      // With no write size set, each scripted event piece becomes its own write, so the test
      // decides where the stream is split.
      if (reply->kind == ModelReply::Kind::events && reply->write_bytes == 0) {
        writes = reply->sse;
      } else {
        std::string all = reply->sse_body();
        if (reply->write_bytes == 0) {
          // One write per record.
          std::size_t i = 0;
          while (i < all.size()) {
            std::size_t end = all.find("\n\n", i);
            // The separator stays with its record; a tail without one goes out as the last write.
            end = end == std::string::npos ? all.size() : end + 2;
            writes.push_back(all.substr(i, end - i));
            i = end;
          }
        } else {
          // A body of 10 bytes with a size of 4 goes out as 4, 4 and 2. Unlike cut(), this may
          // split a UTF-8 sequence.
          for (std::size_t i = 0; i < all.size(); i += reply->write_bytes)
            writes.push_back(all.substr(i, reply->write_bytes));
        }
      }
      std::string h = head(200, "text/event-stream", std::nullopt);
      co_await asio::async_write(socket, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::size_t sent = 0;
      bool cut_off = false;
      for (std::string w : writes) {
        // With reset_at = 10 and writes of 6 and 8 bytes, the first passes whole and the second is
        // trimmed to 4. Earlier passes leave sent below reset_at, so the subtraction can't wrap. A
        // limit of 0 cuts right after the headers, and one beyond the body's end never triggers.
        if (reply->reset_at && sent + w.size() >= *reply->reset_at) {
          w.resize(*reply->reset_at - sent);
          cut_off = true;
        }
        // An empty write must be skipped, because a chunk of size zero would end the body early.
        if (!w.empty()) {
          co_await pause(reply->between);
          char size[32];
          // Chunk sizes are written in hexadecimal: 26 bytes give "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", w.size());
          std::string piece = std::string(size) + w + "\r\n";
          co_await asio::async_write(socket, asio::buffer(piece),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          // Counts body bytes only, not the chunk framing, so reset_after() refers to positions in
          // the SSE body.
          sent += w.size();
        }
        if (cut_off) break;
      }
      // A failed write only left the inner loop; this leaves the connection loop too.
      if (ec) break;
      if (cut_off) {
        // A reset, not an orderly end: the client must see the cut.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        co_return;
      }
      // The zero-size chunk ends the body properly, and the connection can then carry another
      // request.
      static constexpr std::string_view last = "0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(last),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The acceptor is already listening once Impl is built, so a client may connect as soon as the
// constructor returns. The accept loop is spawned before the thread starts.
FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The thread must be joined before impl_ goes, since it runs on Impl's members and destroying a
// joinable std::thread terminates the program.
FakeModelServer::~FakeModelServer() { stop(); }

void FakeModelServer::stop() {
  // The exchange lets only the first call act, so a test may call stop() and the destructor can
  // call it again.
  if (impl_->stopped.exchange(true)) return;
  impl_->work.reset();
  // Pending reads and timers are abandoned rather than finished, so a hanging reply can't hold up
  // the join.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeModelServer::port() const { return impl_->port; }

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeModelServer::push(ModelReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeModelServer::set_models(std::vector<std::string> models) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(models);
}

void FakeModelServer::require_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(key);
}

void FakeModelServer::refuse_tools() {
  std::lock_guard lock(impl_->mu);
  impl_->no_tools = true;
}

// A reply leaves the queue before its delay and its writes, so 0 means all were handed out, not
// that all were sent.
std::size_t FakeModelServer::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

// Returns a copy, which later requests don't change.
std::vector<ModelRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

json::object FakeModelServer::request_body(std::size_t i) const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.at(i).json();
}

bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The condition is tested before waiting, so requests that came earlier count and return true at
  // once. The log only grows, so n is a total since the start, not a number of new requests.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace vexmoor::testing
