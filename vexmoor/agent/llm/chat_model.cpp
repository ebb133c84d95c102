#include "vexmoor/agent/llm/chat_model.hpp"

#include <exception>
#include <mutex>

#include "vexmoor/agent/llm/sse.hpp"

namespace vexmoor::agent::llm {

namespace {

// The start of a failure body kept for its message.
constexpr std::size_t ERROR_BODY_KEEP = 64u << 10;

void set_header(http::Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

[[noreturn]] void throw_transport(const http::HttpError& e, const ChatModelOptions& o) {
  using K = http::HttpError::Kind;
  switch (e.kind()) {
    case K::timeout:
      throw ModelTransportError("model request timed out after " + seconds_text(o.timeout_s) + " s",
                                true);
    case K::too_large:
      throw ModelTransportError("model answer over the size limit of " +
                                std::to_string(o.max_answer_bytes) + " bytes");
    case K::connect:
      throw ModelTransportError(std::string("could not reach the model server: ") + e.what());
    default:
      throw ModelTransportError(std::string("model request failed: ") + e.what());
  }
}

// What a streamed exchange shares between the worker that reads it and the
// loop that parses it.
struct StreamState {
  std::mutex mu;
  std::string pending;  // bytes the loop has not parsed yet (worker → loop)
  std::string head;     // the body's start, for a failure message
  bool abort = false;   // loop → worker: stop reading

  // Loop only.
  SseParser parser;
  bool finished = false;
  bool done = false;         // "[DONE]" seen
  bool saw_finish = false;   // a choice reported its finish reason
  std::exception_ptr failure;
  std::function<void(const json::object&)> on_chunk;

  explicit StreamState(std::size_t cap) : parser(cap) {}

  void drain() {
    if (finished || failure) return;
    std::string bytes;
    {
      std::lock_guard lock(mu);
      bytes.swap(pending);
    }
    if (bytes.empty()) return;
    try {
      parser.feed(bytes, [&](SseEvent&& ev) {
        if (done || failure) return;
        if (ev.data == "[DONE]") {
          done = true;
          return;
        }
        boost::system::error_code ec;
        json::value v = json::parse(ev.data, ec);
        if (ec || !v.is_object())
          throw ModelTransportError("model stream record is not a JSON object");
        const json::object& o = v.get_object();
        if (auto* ch = o.if_contains("choices"); ch && ch->is_array() && !ch->get_array().empty()) {
          const auto& c0 = ch->get_array()[0];
          if (c0.is_object()) {
            auto* fr = c0.get_object().if_contains("finish_reason");
            if (fr && fr->is_string() && !fr->get_string().empty()) saw_finish = true;
          }
        }
        on_chunk(o);
      });
    } catch (...) {
      failure = std::current_exception();
      std::lock_guard lock(mu);
      abort = true;
    }
  }
};

// Runs the blocking exchange on the pool and resumes on the caller's loop
// with its answer or its failure.
asio::awaitable<http::Response> send_on(asio::any_io_executor pool, http::Request req) {
  auto loop = co_await asio::this_coro::executor;
  auto shared = std::make_shared<http::Request>(std::move(req));
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, http::Response)>(
      [pool, loop, shared](auto handler) {
        asio::post(pool, [handler = std::move(handler), loop, shared]() mutable {
          std::exception_ptr failure;
          http::Response res;
          try {
            res = http::send(*shared);
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(loop, [handler = std::move(handler), failure,
                            res = std::move(res)]() mutable {
            std::move(handler)(failure, std::move(res));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

ChatModel::ChatModel(ChatModelOptions options, asio::any_io_executor blocking)
    : options_(std::move(options)), blocking_(std::move(blocking)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  if (options_.base_url.empty()) throw std::invalid_argument("model base URL is empty");
}

json::object ChatModel::prepare(json::object body) const {
  body["model"] = options_.model;
  for (const auto& kv : options_.extra_body) body.insert_or_assign(kv.key(), kv.value());
  return body;
}

http::Request ChatModel::build(const json::object& body, const http::Headers& headers) const {
  http::Request req;
  req.method = "POST";
  req.url = options_.base_url + "/chat/completions";
  req.body = json::serialize(body);
  req.timeout_s = options_.timeout_s;
  req.connect_timeout_s = options_.connect_timeout_s;
  req.max_response_bytes = options_.max_answer_bytes;
  req.follow_redirects = false;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!options_.api_key.empty())
    req.headers.emplace_back("Authorization", "Bearer " + options_.api_key);
  for (const auto& [k, v] : options_.headers) set_header(req.headers, k, v);
  for (const auto& [k, v] : headers) set_header(req.headers, k, v);
  if (options_.on_request) options_.on_request(req);
  return req;
}

void ChatModel::check_status(long status, const std::string& body) const {
  if (options_.on_response) options_.on_response(status, body);
  if (status < 200 || status >= 300)
    throw ModelHttpError(static_cast<int>(status), "model server answered " +
                                                       std::to_string(status) + ": " +
                                                       error_message(status, body));
}

asio::awaitable<json::object> ChatModel::complete(json::object body,
                                                   const http::Headers& headers) const {
  http::Request req = build(prepare(std::move(body)), headers);
  http::Response res;
  bool failed = false;
  http::HttpError failure(http::HttpError::Kind::other, "");
  try {
    res = co_await send_on(blocking_, std::move(req));
  } catch (const http::HttpError& e) {
    failed = true;
    failure = e;
  }
  if (failed) throw_transport(failure, options_);
  check_status(res.status, res.body);
  boost::system::error_code ec;
  json::value v = json::parse(res.body, ec);
  if (ec) throw BadModelAnswer("model answer is not JSON");
  if (!v.is_object()) throw BadModelAnswer("model answer is not a JSON object");
  co_return std::move(v.get_object());
}

asio::awaitable<void> ChatModel::stream(json::object body, const http::Headers& headers,
                                        std::function<void(const json::object&)> on_chunk) const {
  body["stream"] = true;
  http::Request req = build(prepare(std::move(body)), headers);
  set_header(req.headers, "Accept", "text/event-stream");

  auto loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<StreamState>(options_.max_answer_bytes);
  state->on_chunk = std::move(on_chunk);
  req.on_data = [state, loop](std::string_view piece) {
    {
      std::lock_guard lock(state->mu);
      if (state->abort) return false;
      state->pending.append(piece);
      if (state->head.size() < ERROR_BODY_KEEP)
        state->head.append(piece.substr(0, ERROR_BODY_KEEP - state->head.size()));
    }
    asio::post(loop, [state] { state->drain(); });
    return true;
  };

  http::Response res;
  bool failed = false;
  http::HttpError failure(http::HttpError::Kind::other, "");
  try {
    res = co_await send_on(blocking_, std::move(req));
  } catch (const http::HttpError& e) {
    failed = true;
    failure = e;
  }

  std::string head;
  {
    std::lock_guard lock(state->mu);
    head = state->head;
  }
  if (!failed && (res.status < 200 || res.status >= 300)) {
    state->finished = true;
    check_status(res.status, head);
  }
  state->drain();
  state->finished = true;
  if (state->failure) std::rethrow_exception(state->failure);
  if (failed) throw_transport(failure, options_);
  check_status(res.status, {});
  if (!state->done && (state->parser.mid_event() || !state->saw_finish))
    throw ModelTransportError("model stream ended before its end mark");
  co_return;
}

std::string error_message(long status, std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    if (auto* e = o.if_contains("error")) {
      if (e->is_string()) return std::string(e->get_string());
      if (e->is_object()) {
        if (auto* m = e->get_object().if_contains("message"); m && m->is_string())
          return std::string(m->get_string());
      }
    }
    if (auto* d = o.if_contains("detail"); d && d->is_string()) return std::string(d->get_string());
    if (auto* m = o.if_contains("message"); m && m->is_string()) return std::string(m->get_string());
  }
  std::string_view t = body;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return "HTTP " + std::to_string(status);
  if (t.size() > 300) t = t.substr(0, 300);
  return std::string(t);
}

}  // namespace vexmoor::agent::llm
