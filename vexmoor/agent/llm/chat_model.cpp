#include "vexmoor/agent/llm/chat_model.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "vexmoor/agent/llm/sse.hpp"
#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::agent::llm {

namespace {

void set_header(http::Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) {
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

// One exchange, shared by the loop that starts it and the worker that
// carries it. The client polls `cancelled` while it waits, so a cancelled
// run frees its worker at once instead of at the time-out.
struct Exchange {
  http::Request req;
  std::atomic<bool> cancelled{false};
};

// Blocking; on a worker. The client verifies TLS against the system store
// and honours the proxy variables.
http::Response perform(Exchange& x) {
  http::Request& req = x.req;  // the client refuses CR/LF in header lines
  req.cancelled = [&x] { return x.cancelled.load(); };
  bool stopped = false;
  if (req.on_data) {
    req.on_data = [&stopped, take = std::move(req.on_data)](std::string_view piece) {
      if (take(piece)) return true;
      stopped = true;
      return false;
    };
  }
  try {
    return http::send(req);
  } catch (const http::TransportError& e) {
    using Kind = http::TransportError::Kind;
    if (x.cancelled) throw ModelTransportError("model request cancelled");
    if (e.kind() == Kind::too_large)
      throw ModelTransportError("model answer over the size limit of " +
                                std::to_string(req.max_response_bytes) + " bytes");
    if (stopped) throw ModelTransportError("model stream stopped");
    if (e.kind() == Kind::timeout)
      throw ModelTransportError(
          "model request timed out after " + seconds_text(req.timeout_s) + " s", true);
    if (e.kind() == Kind::connect)
      throw ModelTransportError(std::string("could not reach the model server: ") + e.what());
    throw ModelTransportError(std::string("model request failed: ") + e.what());
  }
}

// The loop's side of an exchange on the pool: the worker posts its end to
// the loop, which wakes the waiting coroutine by cancelling a timer that
// never expires by itself. A wake-up without that end is the coroutine's own
// cancellation (a stopping task group): the worker is told to give up and
// its late result is dropped.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& loop)
      : timer(loop, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool finished = false;  // loop only
  std::exception_ptr failure;
  http::Response res;
};

void start_on(const asio::any_io_executor& pool, std::shared_ptr<Exchange> x,
              std::shared_ptr<Waiter> w) {
  // The worker touches only the shared exchange and waiter: after a
  // cancellation the model and the run may be gone before it returns.
  asio::post(pool, [x = std::move(x), w = std::move(w)]() mutable {
    try {
      w->res = perform(*x);
    } catch (...) {
      w->failure = std::current_exception();
    }
    auto loop = w->timer.get_executor();
    // The waiter goes to the loop with the handler, none is kept here: its
    // timer must die on the loop, which may be gone once the handler ran.
    asio::post(loop, [w = std::move(w)] {
      w->finished = true;
      w->timer.cancel();
    });
  });
}

// Awaits the exchange; throws its failure, or operation_aborted when the
// awaiting coroutine was cancelled.
asio::awaitable<void> wait_for(std::shared_ptr<Exchange> x, std::shared_ptr<Waiter> w) {
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!w->finished) {
    x->cancelled = true;
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (w->failure) std::rethrow_exception(w->failure);
}

// What a streamed exchange shares between the worker that reads it and the
// loop that parses it.
struct StreamState {
  std::mutex mu;
  std::string pending;  // bytes the loop has not parsed yet (worker → loop)
  bool abort = false;   // loop → worker: stop reading

  // Loop only.
  SseParser parser;
  bool finished = false;
  bool done = false;        // "[DONE]" seen
  bool saw_finish = false;  // a choice reported its finish reason
  bool saw_event = false;
  std::string unframed;     // the body while no event arrived (a server that ignored "stream")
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
    if (!saw_event) unframed += bytes;
    try {
      parser.feed(bytes, [&](SseEvent&& ev) {
        saw_event = true;
        unframed.clear();
        if (done || failure) return;
        if (ev.data == "[DONE]") {
          done = true;
          return;
        }
        auto v = parse_json(ev.data);
        if (!v || !v->is_object())
          throw ModelTransportError("model stream record is not a JSON object");
        const json::object& o = v->get_object();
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

  // A whole chat answer where a stream was asked for: handed on as one
  // record whose delta is the message. True when it was one.
  bool take_unframed() {
    if (saw_event || unframed.empty()) return false;
    auto v = parse_json(unframed);
    if (!v || !v->is_object()) return false;
    json::object& answer = v->get_object();
    auto* ch = answer.if_contains("choices");
    if (!ch || !ch->is_array() || ch->get_array().empty() || !ch->get_array()[0].is_object())
      return false;
    json::object& c0 = ch->get_array()[0].get_object();
    auto* msg = c0.if_contains("message");
    if (!msg || !msg->is_object()) return false;
    json::object delta = msg->get_object();
    if (auto* tc = delta.if_contains("tool_calls"); tc && tc->is_array()) {
      std::int64_t i = 0;
      for (auto& call : tc->get_array())
        if (call.is_object()) call.get_object()["index"] = i++;
    }
    json::object record{
        {"choices", json::array{json::object{
                        {"index", 0},
                        {"delta", std::move(delta)},
                        {"finish_reason", c0.contains("finish_reason") ? c0.at("finish_reason")
                                                                       : json::value("stop")}}}}};
    if (auto* u = answer.if_contains("usage")) record["usage"] = *u;
    on_chunk(record);
    done = true;
    return true;
  }
};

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
  if (status >= 200 && status < 300) return;
  // Named by its address, so the user can tell which server failed.
  std::string_view where = options_.base_url;
  if (auto scheme = where.find("://"); scheme != std::string_view::npos)
    where.remove_prefix(scheme + 3);
  where = where.substr(0, where.find('/'));
  const std::string message = "The model server at " + std::string(where) + " answered " +
                              std::to_string(status) + ": " + error_message(status, body);
  throw_model_failure(static_cast<int>(status), message, options_.direct);
}

asio::awaitable<json::object> ChatModel::complete(json::object body,
                                                   const http::Headers& headers) const {
  auto x = std::make_shared<Exchange>();
  x->req = build(prepare(std::move(body)), headers);
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  start_on(blocking_, x, w);
  co_await wait_for(x, w);
  const http::Response& res = w->res;
  check_status(res.status, res.body);
  auto v = parse_json(res.body);
  if (!v) throw BadModelAnswer("model answer is not JSON");
  if (!v->is_object()) throw BadModelAnswer("model answer is not a JSON object");
  co_return std::move(v->get_object());
}

asio::awaitable<void> ChatModel::stream(json::object body, const http::Headers& headers,
                                        std::function<void(const json::object&)> on_chunk) const {
  body["stream"] = true;
  auto x = std::make_shared<Exchange>();
  x->req = build(prepare(std::move(body)), headers);
  set_header(x->req.headers, "Accept", "text/event-stream");

  auto loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<StreamState>(options_.max_answer_bytes);
  state->on_chunk = std::move(on_chunk);
  x->req.on_data = [state, loop](std::string_view piece) {
    {
      std::lock_guard lock(state->mu);
      if (state->abort) return false;
      state->pending.append(piece);
    }
    asio::post(loop, [state] { state->drain(); });
    return true;
  };

  auto w = std::make_shared<Waiter>(loop);
  start_on(blocking_, x, w);
  std::exception_ptr failure;
  try {
    co_await wait_for(x, w);
  } catch (...) {
    failure = std::current_exception();
  }
  const http::Response& res = w->res;
  if (!failure && (res.status < 200 || res.status >= 300)) {
    state->finished = true;
    check_status(res.status, res.body);
  }
  if (!failure) state->drain();
  // A record the loop could not take stopped the transfer: that is the cause.
  if (state->failure) {
    state->finished = true;
    std::rethrow_exception(state->failure);
  }
  if (failure) {
    state->finished = true;
    std::rethrow_exception(failure);
  }
  check_status(res.status, {});
  state->take_unframed();
  state->finished = true;
  if (!state->done && (state->parser.mid_event() || !state->saw_finish))
    throw ModelTransportError("model stream ended before its end mark");
}

std::string error_message(long status, std::string_view body) {
  auto v = parse_json(body);
  if (v && v->is_object()) {
    const auto& o = v->get_object();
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
  std::string_view t = text::trim_ascii(body);
  if (t.empty()) return "HTTP " + std::to_string(status);
  if (t.size() > 300) t = t.substr(0, 300);
  return std::string(t);
}

}  // namespace vexmoor::agent::llm
