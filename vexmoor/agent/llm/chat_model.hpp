// HTTP for OpenAI-compatible chat-completions servers (OpenRouter, the
// cloud's model proxy, llama.cpp, Ollama, vLLM).
//
// Requests never block the event loop: each exchange runs on a worker of the
// blocking executor (the blocking `http` client there); the coroutine
// resumes on the loop, and a streamed answer's pieces are handed to the loop
// as they arrive. TLS is verified against the system store and HTTPS_PROXY /
// NO_PROXY are honoured (the client's defaults). Every exchange has a total
// time-out and a cap on the size of the answer.
//
// Hooks run on the loop thread, so they may read the loop's state:
// `on_request` just before each request is handed to the worker (set
// headers such as Authorization there), `on_response` with the status and,
// for a failure status, the body, before anything else looks at the answer
// (throw from it to turn, say, 402 into a failure of your choosing). A
// failure status that the hook lets pass becomes ModelHttpError(status,
// message).
//
//   llm::ChatModelOptions o;
//   o.base_url = "https://openrouter.ai/api/v1";
//   o.api_key = key;
//   o.model = "anthropic/claude-sonnet-4";
//   o.timeout_s = llm::DIRECT_TIMEOUT_S;
//   auto model = std::make_shared<llm::ChatModel>(o, pool.get_executor());
//   json::object answer = co_await model->complete(body, {});
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "vexmoor/agent/llm/errors.hpp"
#include "vexmoor/http/http_client.hpp"

namespace vexmoor::agent::llm {

namespace asio = boost::asio;
namespace json = boost::json;

// Total time per request through the cloud's model proxy.
inline constexpr double PROXY_TIMEOUT_S = 120.0;
// Total time per request straight to a model server (OpenRouter or a local
// one): a long answer of a large model, or a local model on a slow machine,
// may need longer than the proxy allows.
inline constexpr double DIRECT_TIMEOUT_S = 300.0;
// Largest answer read from a model server (a whole body or a whole stream).
inline constexpr std::size_t MAX_ANSWER_BYTES = 4u << 20;

struct ChatModelOptions {
  // The API base; requests go to base_url + "/chat/completions".
  std::string base_url;
  // Sent as "Authorization: Bearer <key>" unless a header or hook sets one.
  std::string api_key;
  std::string model;
  double timeout_s = PROXY_TIMEOUT_S;
  double connect_timeout_s = 10.0;
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
  http::Headers headers;   // on every request
  json::object extra_body;  // merged into every request body (e.g. temperature)
  std::function<void(http::Request&)> on_request;
  std::function<void(long status, std::string_view body)> on_response;
  // Called directly, not through a billing proxy: every failure status
  // (402 too: that is the server's own account, not the board's billing)
  // throws ModelServerError.
  bool direct = false;
};

class ChatModel {
 public:
  // `blocking` is the executor of the thread pool that carries blocking
  // calls; the model must not outlive it.
  ChatModel(ChatModelOptions options, asio::any_io_executor blocking);
  virtual ~ChatModel() = default;

  const std::string& model_name() const { return options_.model; }
  const ChatModelOptions& options() const { return options_; }

  // The request body with "model" and `extra_body` filled in.
  json::object prepare(json::object body) const;

  // One exchange; `headers` are added to this request only. Returns the
  // answer object. Throws ModelHttpError for a failure status,
  // ModelTransportError when no whole answer arrived, BadModelAnswer when
  // the body is not a JSON object, and whatever the hooks throw.
  // Virtual so that a benchmark can answer without a network.
  virtual asio::awaitable<json::object> complete(json::object body,
                                                 const http::Headers& headers) const;

  // A streamed exchange ("stream": true is set): `on_chunk` receives, on the
  // loop, each "data" record parsed as JSON, in order, until "[DONE]".
  // A server that ignores "stream" and sends one whole answer is read as a
  // single record whose delta is the message. Throws as `complete`, and
  // ModelTransportError when the stream ends before "[DONE]" (or a finish
  // reason) or a record is not JSON.
  virtual asio::awaitable<void> stream(json::object body, const http::Headers& headers,
                                       std::function<void(const json::object&)> on_chunk) const;

 private:
  http::Request build(const json::object& body, const http::Headers& headers) const;
  void check_status(long status, const std::string& body) const;

  ChatModelOptions options_;
  asio::any_io_executor blocking_;
};

// The error text a failure body carries ("error": {"message": …} or
// "error": "…", else the body's start), or the status when there is none.
std::string error_message(long status, std::string_view body);

}  // namespace vexmoor::agent::llm
