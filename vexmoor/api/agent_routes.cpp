#include "vexmoor/api/agent_routes.hpp"

#include <exception>

#include "vexmoor/agent/text.hpp"
#include "vexmoor/api/api.hpp"
#include "vexmoor/api/board_routes.hpp"
#include "vexmoor/api/route_handler.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/runtime/runtime.hpp"

namespace vexmoor {

namespace {

const observability::Logger& log() {
  static const observability::Logger l = observability::get_logger("api");
  return l;
}

std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// The trimmed message of a desk turn; refuses an empty or an overlong one
// before anything starts.
std::string desk_message(const AgentChatIn& in) {
  std::string message(agent::trim(in.message));
  if (message.empty()) throw server::HttpError(400, EMPTY_MESSAGE);
  if (message.size() > DESK_MESSAGE_MAX) throw server::HttpError(413, MESSAGE_TOO_LONG);
  return message;
}

json::object failed(std::exception_ptr e) {
  return json::object{{"status", "error"}, {"detail", failure_text(e)}};
}

}  // namespace

int confirm_status(const json::object& result) {
  if (text_member(result, "status") != "error") return 200;
  return agent::lower(text_member(result, "detail")).find("token") != std::string::npos ? 400
                                                                                         : 200;
}

namespace {

using server::HttpError;
using server::Request;
using server::Response;
namespace asio = boost::asio;
// Every handler works on the request's own user's desk and database.
using api::request_scope;

asio::awaitable<Response> session_pack(Runtime& rt, Request& r) {
  co_return Response::json(rt.desk_turns().agent_session_pack(request_scope(r)));
}

asio::awaitable<Response> new_chat(Runtime& rt, Request& r) {
  co_return Response::json(rt.desk_turns().new_agent_chat(request_scope(r)));
}

asio::awaitable<Response> list_chats(Runtime& rt, Request& r) {
  co_return Response::json(rt.desk_turns().list_agent_chats(request_scope(r)));
}

asio::awaitable<Response> open_chat(Runtime& rt, Request& r, OpenChatIn in) {
  std::string key(agent::trim(in.thread_key));
  if (key.empty()) throw HttpError(400, MISSING_CHAT);
  try {
    co_return Response::json(rt.desk_turns().open_agent_chat(request_scope(r), key));
  } catch (const UnknownChat&) {
  }
  throw HttpError(404, UNKNOWN_CHAT);
}

asio::awaitable<Response> set_flags(Runtime& rt, Request& r, SessionFlagsIn in) {
  asio::awaitable<json::object> run =
      rt.desk_turns().set_session_flags(request_scope(r), in.auto_accept, in.admin_granted);
  co_return Response::json(co_await std::move(run));
}

asio::awaitable<Response> retry(Runtime& rt, Request& r, RetryIn in) {
  json::object out;
  std::exception_ptr failure;
  try {
    asio::awaitable<json::object> run =
        rt.desk_turns().retry_action(request_scope(r), std::move(in.action));
    out = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) out = failed(failure);
  co_return Response::json(out);
}

asio::awaitable<Response> chat(Runtime& rt, Request& r, AgentChatIn in) {
  asio::awaitable<json::object> run =
      rt.agent_chat(request_scope(r), desk_message(in), in.incident_id);
  co_return Response::json(co_await std::move(run));
}

// The streamed turn as server-sent events; a turn that fails before its own
// "error" event gets one here, unless the reader is gone.
asio::awaitable<Response> chat_stream(Runtime& rt, Request& r, AgentChatIn in) {
  std::string message = desk_message(in);
  server::ResponseStream& out = r.stream();
  server::Headers headers{{"Content-Type", "text/event-stream; charset=utf-8"},
                          {"Cache-Control", "no-cache"},
                          {"X-Accel-Buffering", "no"}};
  {
    asio::awaitable<bool> begun = out.begin(200, std::move(headers));
    co_await std::move(begun);
  }
  EventSink sink = [&out](json::object event) -> asio::awaitable<bool> {
    std::string record = sse_record(event);
    asio::awaitable<bool> w = out.write(record);
    co_return co_await std::move(w);
  };
  std::exception_ptr failure;
  try {
    asio::awaitable<void> events =
        rt.agent_chat_events(request_scope(r), std::move(message), in.incident_id, sink);
    co_await std::move(events);
  } catch (...) {
    failure = std::current_exception();
    log().exception(std::string(STREAM_FAILED_LOG));
  }
  if (failure && !out.failed()) {
    std::string record = sse_record(_stream_error_event(failure));
    asio::awaitable<bool> w = out.write(record);
    co_await std::move(w);
  }
  co_return Response::streamed_marker();
}

asio::awaitable<Response> confirm(Runtime& rt, Request& r, ConfirmIn in) {
  if (!in.token || in.token->empty()) throw HttpError(400, MISSING_TOKEN);
  json::object out;
  std::exception_ptr failure;
  try {
    asio::awaitable<json::object> run =
        rt.desk_turns().confirm_action(request_scope(r), *in.token);
    out = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) out = failed(failure);
  if (confirm_status(out) == 400) throw HttpError(400, text_member(out, "detail"));
  co_return Response::json(out);
}

asio::awaitable<Response> cancel(Runtime& rt, Request& r, ConfirmIn in) {
  if (!in.token || in.token->empty()) throw HttpError(400, MISSING_TOKEN);
  json::object out = rt.desk_turns().cancel_confirm(request_scope(r), *in.token);
  if (text_member(out, "status") == "error") {
    std::string detail = text_member(out, "detail");
    if (detail == APPROVAL_RUNNING) throw HttpError(409, detail);
    throw HttpError(400, detail.empty() ? std::string(COULD_NOT_CANCEL) : detail);
  }
  co_return Response::json(out);
}

}  // namespace

void register_agent_routes(server::Router& api, std::function<Runtime&()> runtime) {
  using api::bind_runtime;
  api.get("/api/agent/session", bind_runtime(runtime, session_pack));
  api.post("/api/agent/session/new", bind_runtime(runtime, new_chat));
  api.get("/api/agent/chats", bind_runtime(runtime, list_chats));
  api.post<OpenChatIn>("/api/agent/session/open", bind_runtime(runtime, open_chat));
  api.post<SessionFlagsIn>("/api/agent/session/flags", bind_runtime(runtime, set_flags));
  api.post<RetryIn>("/api/agent/retry", bind_runtime(runtime, retry));
  api.post<AgentChatIn>("/api/agent/chat", bind_runtime(runtime, chat));
  api.post<AgentChatIn>("/api/agent/chat/stream", bind_runtime(runtime, chat_stream));
  api.post<ConfirmIn>("/api/actions/{action_id}/confirm", bind_runtime(runtime, confirm));
  api.post<ConfirmIn>("/api/actions/{action_id}/cancel", bind_runtime(runtime, cancel));
}

}  // namespace vexmoor
