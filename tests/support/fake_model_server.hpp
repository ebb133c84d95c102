// A scripted OpenAI-compatible chat-completions server on 127.0.0.1.
//
// Tests queue the replies the "model" gives, in order; each POST to
// /v1/chat/completions takes the next one (an empty queue answers 500 "no
// scripted reply"). Every request is recorded with its headers and body.
// The server runs its own thread; the destructor stops it.
//
//   FakeModelServer model;
//   model.push(ModelReply::calls({{"get_snapshot", "{}"}}));
//   model.push(ModelReply::output(R"({"reply":"All fine."})").streamed(3));
//   ... point the agent at model.base_url() ...
//   json::object second = model.request_body(1);   // carries the tool message
//
// Replies:
//   text(content)             the assistant says `content` (finish "stop")
//   calls({{name, args}, …})  parallel tool calls (ids "call_0", "call_1", …
//                             unless given); `args` is sent as written, so it
//                             may be broken JSON
//   output(args)              one call of the output tool "final_result"
//   status(code, body)        an HTTP failure (402, 500, …) with that body
//   raw(body, code)           any body as it is (malformed answers)
//   events({…})               a stream whose SSE body is exactly these pieces
//   hang()                    accepts, reads the request, never answers
//                             (until the client gives up or the server stops)
// Server traits (for the model setup's checks):
//   set_models({…})     GET /v1/models lists these (else 404)
//   require_key(k)      every request without "Authorization: Bearer k"
//                       answers 401, as a server that wants a key
//   refuse_tools()      a completion request that offers tools answers 400,
//                       as a server without tool support
// Modifiers:
//   .streamed(piece)    answer as server-sent events; text and tool-call
//                       arguments are cut into pieces of `piece` bytes, one
//                       record each (0: whole)
//   .interleaved()      streamed parallel calls alternate their pieces, so
//                       deltas must be assembled by index
//   .write_size(n)      the SSE body goes out in TCP writes of n bytes (a
//                       record split anywhere, down to single bytes)
//   .reset_after(n)     a streamed answer is cut after n bytes of its SSE
//                       body: the connection is reset, no last chunk
//   .no_done()          a stream without "data: [DONE]"
//   .usage(p, c)        the answer reports these token counts
//   .delay(ms)          wait before answering
//   .chunk_delay(ms)    wait between writes of a streamed answer
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace vexmoor::testing {

struct ScriptedCall {
  std::string name;
  std::string arguments;  // raw text
  std::string id;         // empty: "call_<n>"
};

struct ModelReply {
  enum class Kind { text, calls, status, raw, events, hang };
  Kind kind = Kind::text;
  std::string content;              // text
  std::vector<ScriptedCall> calls_;  // calls
  int code = 200;                   // status, raw
  std::string body;                 // status, raw
  std::string content_type = "application/json";
  std::vector<std::string> sse;     // events
  bool stream = false;
  std::size_t piece = 0;
  bool interleave = false;
  std::size_t write_bytes = 0;
  std::optional<std::size_t> reset_at;
  bool done = true;
  std::optional<std::pair<std::int64_t, std::int64_t>> tokens;
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds between{0};

  static ModelReply text(std::string content);
  static ModelReply calls(std::vector<ScriptedCall> calls);
  static ModelReply output(std::string arguments);
  static ModelReply status(int code, std::string body = {});
  static ModelReply raw(std::string body, int code = 200,
                        std::string content_type = "application/json");
  static ModelReply events(std::vector<std::string> pieces);
  static ModelReply hang();

  ModelReply& streamed(std::size_t piece_bytes = 0) {
    stream = true;
    piece = piece_bytes;
    return *this;
  }
  ModelReply& interleaved() {
    interleave = true;
    return *this;
  }
  ModelReply& write_size(std::size_t n) {
    write_bytes = n;
    return *this;
  }
  ModelReply& reset_after(std::size_t n) {
    reset_at = n;
    return *this;
  }
  ModelReply& no_done() {
    done = false;
    return *this;
  }
  ModelReply& usage(std::int64_t prompt, std::int64_t completion) {
    tokens = {prompt, completion};
    return *this;
  }
  ModelReply& delay(std::chrono::milliseconds ms) {
    wait = ms;
    return *this;
  }
  ModelReply& chunk_delay(std::chrono::milliseconds ms) {
    between = ms;
    return *this;
  }

  // The SSE body of a streamed text or calls reply (for tests that look at
  // the bytes themselves).
  std::string sse_body() const;
  // The JSON body of a plain text or calls reply.
  std::string json_body() const;
};

struct ModelRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
  // The body as a JSON object (empty when it is not one).
  boost::json::object json() const;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>/v1", the API base for the agent.
  std::string base_url() const;
  std::uint16_t port() const;

  void push(ModelReply reply);
  void set_models(std::vector<std::string> models);
  void require_key(std::string key);
  void refuse_tools();
  // Replies still queued.
  std::size_t pending() const;

  std::vector<ModelRequest> requests() const;
  std::size_t request_count() const;
  // The body of request `i` as JSON (throws std::out_of_range).
  boost::json::object request_body(std::size_t i) const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::testing
