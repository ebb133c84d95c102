// One connection: requests read, routed and answered one after another,
// until it closes or becomes a WebSocket.
#include <algorithm>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/net/session_io.hpp"

namespace vexmoor::server {

namespace {

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;

const observability::Logger& slog() {
  static const observability::Logger l("vexmoor.server");
  return l;
}

std::optional<std::string_view> field(const http::request_header<>& h, http::field f) {
  auto it = h.find(f);
  if (it == h.end()) return std::nullopt;
  return it->value();
}

std::optional<std::string_view> field(const http::request_header<>& h, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  return it->value();
}

// Reads until the header (or the whole message) is parsed. Nothing may be
// waiting past `idle_until` for the first byte; once bytes arrive they must
// keep coming at the minimum rate after the grace time, and all of it must
// be there by `until`. Dropping a trickling client early is what keeps the
// connection cap from being held by a flood of slow senders.
asio::awaitable<beast::error_code> read_part(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, bool header_only, Clock::time_point until,
                                             bool wait_first, const ServerOptions& o) {
  auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  auto rate = std::max<std::size_t>(1, o.min_receive_rate);
  bool started = !wait_first || buffer.size() > 0;
  Clock::time_point start = Clock::now();
  std::size_t got = 0;
  beast::error_code ec;
  // The parser takes a header only once it is whole, so the header's bytes
  // are read here and offered to it after each arrival.
  auto offer = [&] {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
  };
  if (header_only && buffer.size() > 0) offer();
  while (!ec && !done()) {
    Clock::time_point limit = until;
    if (started) {
      auto allowed = o.receive_grace + std::chrono::milliseconds(got * 1000 / rate);
      limit = std::min(until, start + std::chrono::duration_cast<Clock::duration>(allowed));
    }
    stream.expires_at(limit);
    std::size_t n = 0;
    if (header_only) {
      n = co_await stream.async_read_some(buffer.prepare(8192),
                                          asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec == asio::error::eof) ec = buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    } else {
      n = co_await http::async_read_some(stream, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    if (!started) {
      started = true;
      start = Clock::now();
    }
    got += n;
    if (header_only) offer();
  }
  stream.expires_never();
  co_return ec;
}

// After refusing a request whose body was not read: stop sending, then read
// and drop what the client still sends for a short while, so that it sees
// the answer instead of a reset connection.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64u << 10);
  std::size_t dropped = 0;
  while (!ec && dropped < (64u << 20)) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    dropped += n;
  }
  stream.expires_never();
}

template <class Body>
asio::awaitable<bool> send_message(beast::tcp_stream& stream, http::response<Body>& res, bool head,
                                   Clock::duration timeout) {
  beast::error_code ec;
  stream.expires_after(timeout);
  if (head) {
    http::response_serializer<Body> ser{res};
    co_await http::async_write_header(stream, ser, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
  co_return !ec;
}

template <class Message>
void fill(Message& m, const Response& res, const Headers& extra, bool keep_alive) {
  // A name repeated in the handler's headers (several set-cookie lines)
  // stays repeated; a first occurrence replaces any default.
  for (std::size_t i = 0; i < res.headers.size(); ++i) {
    const auto& [k, v] = res.headers[i];
    bool repeat = false;
    for (std::size_t j = 0; j < i && !repeat; ++j)
      repeat = beast::iequals(res.headers[j].first, k);
    if (repeat) m.insert(k, v);
    else m.set(k, v);
  }
  for (auto& [k, v] : extra) m.set(k, v);
  m.keep_alive(keep_alive);
}

// Writes a whole response; false when the connection failed.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version,
                                     bool keep_alive, bool head, const Headers& extra,
                                     Clock::duration timeout) {
  auto status = static_cast<http::status>(res.status);
  if (res.file) {
    // Small files go out in one write from memory; large ones are streamed
    // from disk.
    if (auto data = cached_file_bytes(*res.file)) {
      http::response<http::span_body<const char>> sr{status, version};
      fill(sr, res, extra, keep_alive);
      sr.body() = boost::span<const char>(data->data(), data->size());
      sr.prepare_payload();
      co_return co_await send_message(stream, sr, head, timeout);
    }
    http::response<http::file_body> fr{status, version};
    beast::error_code ec;
    // UTF-8 on every platform (Beast widens it on Windows).
    const std::u8string file_name = res.file->u8string();
    fr.body().open(reinterpret_cast<const char*>(file_name.c_str()), beast::file_mode::scan, ec);
    if (!ec) {
      fill(fr, res, extra, keep_alive);
      fr.prepare_payload();
      co_return co_await send_message(stream, fr, head, timeout);
    }
    res = Response::error(404, "Not Found");
  }
  http::response<http::string_body> sr{status, version};
  fill(sr, res, extra, keep_alive);
  sr.body() = std::move(res.body);
  sr.prepare_payload();
  co_return co_await send_message(stream, sr, head, timeout);
}

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, Parser& parser, const Route& route,
                                      PathParams params, Server::Conn& conn,
                                      const ServerOptions& options) {
  stream.expires_never();
  auto message = std::make_shared<Request::Message>();
  message->m = parser.release();
  Request req(message);
  auto target = parse_target(req.target());
  req.path = target ? target->path : std::string(req.target());
  req.raw_query = target ? target->query : std::string();
  req.params = std::move(params);
  beast::error_code ec;
  auto remote = stream.socket().remote_endpoint(ec);
  if (!ec) req.remote = {remote.address().to_string(), remote.port()};
  auto ws = std::make_shared<WebSocket>(
      std::make_unique<WebSocket::Impl>(std::move(stream), std::move(req), options.max_websocket_message));
  conn.ws = ws;
  conn.socket = nullptr;
  conn.phase = Server::Conn::Phase::websocket;
  try {
    co_await route.ws(ws);
  } catch (...) {
    slog().exception("websocket handler failed: " + ws->request().path);
  }
  if (ws->accepted()) co_await ws->close(1000);
  ws->abort();
}

bool quiet_read_error(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::bad_descriptor;
}

// What a connection's exchanges read of their server.
struct SessionEnv {
  const App& app;
  const ServerOptions& options;
  unsigned short port;
  const std::atomic<bool>& stopping;
  asio::thread_pool& pool;
};

// One connection: its stream and what outlives each exchange on it.
struct Link {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Server::Conn& conn;
  RemoteEndpoint remote;
  bool first = true;
};

// How an exchange leaves its connection.
enum class Next { more, close, upgraded };

// Writes one exchange's answers, in the request's version and with its CORS
// headers.
struct Replier {
  Link& link;
  unsigned version;
  bool head;
  Headers extra;
  const ServerOptions& options;
  asio::awaitable<bool> operator()(Response r, bool keep) {
    link.conn.phase = Server::Conn::Phase::busy;
    return write_response(link.stream, std::move(r), version, keep, head, extra,
                          options.write_timeout);
  }
};

// A refusal that ends the connection; `linger` reads what the client still
// sends, so it sees the answer instead of a reset.
struct Refusal {
  Response response;
  bool linger = false;
};

asio::awaitable<void> refuse(Replier& reply, Refusal r) {
  const bool sent = co_await reply(std::move(r.response), false);
  if (sent && r.linger) co_await lingering_close(reply.link.stream);
}

// A header that could not be read: too large, malformed, or the peer gone.
asio::awaitable<void> answer_unread_header(Link& link, beast::error_code ec,
                                           const ServerOptions& o) {
  if (ec == http::error::header_limit) {
    co_await write_response(link.stream, Response::text("Request Header Fields Too Large", 431), 11,
                            false, false, {}, o.write_timeout);
  } else if (!quiet_read_error(ec) && !link.conn.closing) {
    co_await write_response(link.stream, Response::text("Bad Request", 400), 11, false, false, {},
                            o.write_timeout);
  }
}

// The checks the header alone decides, before any route: one Host line
// naming the board, and a target that parses.
std::optional<Refusal> refuse_header(const SessionEnv& env, const http::request_header<>& hdr) {
  // Two Host lines leave open which one names the board; every hop must
  // refuse such a request rather than pick one.
  if (hdr.count(http::field::host) > 1)
    return Refusal{Response::error(400, "More than one Host header"), true};
  // A page on another name that resolves to this machine must not reach
  // the board (DNS rebinding): only its own Host names are served.
  if (auto refused = refuse_host(env.app.hosts, field(hdr, http::field::host), env.port))
    return Refusal{std::move(*refused), true};
  return std::nullopt;
}

// A CORS preflight, answered without a route; any body is read and dropped
// so the connection stays usable.
asio::awaitable<Next> answer_preflight(const SessionEnv& env, Link& link, Parser& parser,
                                       Response pre, unsigned version) {
  parser.body_limit(DEFAULT_MAX_BODY);
  beast::error_code ec =
      co_await read_part(link.stream, link.buffer, parser, false,
                         Clock::now() + env.options.body_timeout, false, env.options);
  bool keep = !ec && parser.get().keep_alive() && !env.stopping;
  link.conn.phase = Server::Conn::Phase::busy;
  co_await write_response(link.stream, std::move(pre), version, keep, false, {},
                          env.options.write_timeout);
  co_return keep ? Next::more : Next::close;
}

// The request's route, WebSocket or plain; an upgrade from a page the
// cross-origin policy does not admit is refused.
RouteMatch route_of(const SessionEnv& env, const http::request_header<>& hdr,
                    const std::string& path, const std::string& origin, bool& upgrade,
                    std::optional<Refusal>& refusal) {
  upgrade = websocket::is_upgrade(hdr);
  RouteMatch m = match_route(env.app, path, hdr.method(), upgrade);
  if (upgrade && !m.route) {
    // Not a WebSocket route: answer as plain HTTP.
    m = match_route(env.app, path, hdr.method(), false);
    upgrade = false;
  }
  // Browsers send Origin on every upgrade; the page must be one the
  // cross-origin policy admits.
  if (upgrade && env.app.hosts.enabled && !origin.empty() && !env.app.cors.allowed(origin))
    refusal = Refusal{Response::error(403, "Origin not allowed"), false};
  return m;
}

// Before the body: a caller without the local key costs no body read.
// Answers whether the exchange ends here and how.
asio::awaitable<std::optional<Next>> refuse_without_key(const SessionEnv& env, Replier& reply,
                                                        Parser& parser, const std::string& path) {
  const auto& hdr = parser.get();
  std::vector<std::string_view> cookies;
  for (auto [it, end] = hdr.equal_range(http::field::cookie); it != end; ++it)
    cookies.push_back(it->value());
  auto refused = refuse_access(env.app.access, hdr.method(), path,
                               field(hdr, env.app.access.header), cookies, env.port);
  if (!refused) co_return std::nullopt;
  // A body still on its way would be read as the next request.
  bool pending = parser.content_length().value_or(0) > 0 || parser.chunked();
  bool keep = !pending && hdr.keep_alive() && !env.stopping && !reply.link.conn.closing;
  if (!co_await reply(std::move(*refused), keep)) co_return Next::close;
  if (keep) co_return Next::more;
  if (pending) co_await lingering_close(reply.link.stream);
  co_return Next::close;
}

// The body, within the route's limit (413 beyond it), after a "100
// Continue" when the client waits for one; false when the connection ends.
asio::awaitable<bool> read_body(const SessionEnv& env, Replier& reply, Parser& parser,
                                std::size_t limit) {
  Link& link = reply.link;
  // Named, not a temporary inside the co_await (GCC 12 destroys those
  // twice).
  Refusal too_large{Response::error(413, "Request body too large"), true};
  if (auto cl = parser.content_length(); cl && *cl > limit) {
    co_await refuse(reply, std::move(too_large));
    co_return false;
  }
  beast::error_code ec;
  if (text::iequals_ascii(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, reply.version};
    link.stream.expires_after(env.options.write_timeout);
    co_await http::async_write(link.stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  parser.body_limit(limit);
  ec = co_await read_part(link.stream, link.buffer, parser, false,
                          Clock::now() + env.options.body_timeout, false, env.options);
  if (!ec) co_return true;
  if (ec == http::error::body_limit) {
    co_await refuse(reply, std::move(too_large));
  } else if (!quiet_read_error(ec) && !link.conn.closing) {
    co_await reply(Response::text("Bad Request", 400), false);
  }
  co_return false;
}

// No route: 404, or 405 with the methods the path takes.
Response unrouted(const RouteMatch& m) {
  Response r = m.method_mismatch ? Response::error(405, "Method Not Allowed")
                                 : Response::error(404, "Not Found");
  if (m.method_mismatch && !m.allow.empty()) r.set_header("Allow", m.allow);
  return r;
}

// The route's part: the JSON body parsed, the router's guard (on the loop
// when it can judge, else on a worker), the body validated, the handler
// (a blocking one on a worker). Its answer, or what it threw.
asio::awaitable<std::optional<Response>> run_route(const SessionEnv& env, Request& req,
                                                   const Route& route, const Router& router,
                                                   ResponseStream& rs,
                                                   std::exception_ptr& failure) {
  std::optional<Response> res;
  try {
    if (route.reads_json && !req.body().empty()) {
      auto parsed = parse_json(req.body());
      if (!parsed) throw RequestValidationError(detail::json_invalid_detail());
      req.body_json = std::move(*parsed);
    }
    Guard guard = router.guarded() ? router.guard() : Guard();
    // A request the loop can judge (a remembered sign-in, a missing one)
    // costs no worker hop for the guard.
    if (guard) {
      LoopGuard quick = router.loop_guard();
      if (quick && quick(req)) guard = Guard();
    }
    if (route.blocking) {
      res = co_await on_worker(env.pool.get_executor(), [&]() -> Response {
        if (guard) guard(req);
        if (route.validate) route.validate(req);
        return route.blocking(req);
      });
    } else {
      if (guard) co_await on_worker(env.pool.get_executor(), [&] { guard(req); });
      if (route.validate) route.validate(req);
      req._set_stream(&rs);
      res = co_await route.async(req);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return res;
}

// The request made from the parsed message and answered: 404 or 405
// without a route, else the route's answer (streamed, or written whole).
asio::awaitable<Next> answer(const SessionEnv& env, Replier& reply, Parser& parser, Target target,
                             RouteMatch m) {
  Link& link = reply.link;
  Server::Conn& conn = link.conn;
  auto message = std::make_shared<Request::Message>();
  message->m = parser.release();
  Request req(message);
  req.path = std::move(target.path);
  req.raw_query = std::move(target.query);
  req.remote = link.remote;
  req.local_port = env.port;
  bool keep_alive = req.keep_alive();
  if (!m.route) {
    bool keep = keep_alive && !env.stopping && !conn.closing;
    Response none = unrouted(m);
    const bool sent = co_await reply(std::move(none), keep);
    co_return sent && keep ? Next::more : Next::close;
  }

  req.params = std::move(m.params);
  ResponseStream rs(std::unique_ptr<ResponseStream::Impl>(new ResponseStream::Impl{
      link.stream, reply.version, keep_alive, reply.extra, env.options.write_timeout,
      reply.head}));
  std::exception_ptr failure;
  std::optional<Response> res = co_await run_route(env, req, *m.route, *m.router, rs, failure);
  if (rs.started()) {
    if (failure) slog().exception("streamed response failed: " + req.path, failure);
    co_await rs.end();
    co_return !rs.keep_alive() || env.stopping || conn.closing ? Next::close : Next::more;
  }
  if (failure) res = response_for_exception(env.app, failure, &req);
  if (res->streamed) res = Response::error(500, "Internal Server Error");
  bool keep = keep_alive && !env.stopping && !conn.closing;
  const bool sent = co_await reply(std::move(*res), keep);
  co_return sent && keep ? Next::more : Next::close;
}

// One request read, checked, routed and answered.
asio::awaitable<Next> exchange(const SessionEnv& env, Link& link) {
  Server::Conn& conn = link.conn;
  conn.busy = false;
  conn.phase = Server::Conn::Phase::waiting;
  conn.since = Clock::now();
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(env.options.max_header_bytes));
  parser.body_limit(boost::none);  // checked against the route's limit below
  auto idle = link.first ? env.options.header_timeout : env.options.keep_alive_timeout;
  beast::error_code ec = co_await read_part(link.stream, link.buffer, parser, true,
                                            Clock::now() + idle, true, env.options);
  if (ec) {
    co_await answer_unread_header(link, ec, env.options);
    co_return Next::close;
  }
  link.first = false;
  conn.busy = true;
  auto& hdr = parser.get();
  std::string origin(hdr[http::field::origin]);
  Replier reply{link, hdr.version(), hdr.method() == http::verb::head,
                cors_headers(env.app.cors, origin), env.options};

  std::optional<Refusal> bad_header = refuse_header(env, hdr);
  if (bad_header) {
    co_await refuse(reply, std::move(*bad_header));
    co_return Next::close;
  }
  auto target = parse_target(hdr.target());
  if (!target) {
    Response bad = Response::text("Bad Request", 400);
    co_await reply(std::move(bad), false);
    co_return Next::close;
  }
  if (auto pre = preflight(env.app.cors, hdr.method(), field(hdr, http::field::origin),
                           field(hdr, http::field::access_control_request_method),
                           field(hdr, http::field::access_control_request_headers))) {
    co_return co_await answer_preflight(env, link, parser, std::move(*pre), reply.version);
  }
  bool upgrade = false;
  std::optional<Refusal> refusal;
  RouteMatch m = route_of(env, hdr, target->path, origin, upgrade, refusal);
  if (refusal) {
    co_await refuse(reply, std::move(*refusal));
    co_return Next::close;
  }
  std::optional<Next> refused = co_await refuse_without_key(env, reply, parser, target->path);
  if (refused) co_return *refused;
  if (!co_await read_body(env, reply, parser, m.route ? m.route->max_body : DEFAULT_MAX_BODY))
    co_return Next::close;
  conn.phase = Server::Conn::Phase::busy;

  if (upgrade && m.route) {
    co_await serve_websocket(std::move(link.stream), parser, *m.route, std::move(m.params), conn,
                             env.options);
    co_return Next::upgraded;
  }

  asio::awaitable<Next> answered = answer(env, reply, parser, std::move(*target), std::move(m));
  co_return co_await std::move(answered);
}

}  // namespace

asio::awaitable<void> Server::session(tcp::socket socket) {
  auto conn = std::make_shared<Conn>();
  conns_->insert(conn);
  ++connections_;
  // The frame may be destroyed with the io_context after the Server's
  // members, so the set is reached through a weak pointer.
  struct Leave {
    std::weak_ptr<std::set<std::shared_ptr<Conn>>> set;
    std::shared_ptr<Conn> c;
    std::atomic<std::size_t>* count;
    ~Leave() {
      if (auto s = set.lock()) {
        s->erase(c);
        --*count;
      }
    }
  } leave{conns_, conn, &connections_};

  RemoteEndpoint remote;
  {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = {ep.address().to_string(), ep.port()};
  }
  Link link{beast::tcp_stream(std::move(socket)), {}, *conn, std::move(remote)};
  conn->socket = &link.stream.socket();
  const SessionEnv env{app_, options_, port_, stopping_, pool_};
  while (!stopping_ && !conn->closing) {
    Next next = co_await exchange(env, link);
    // A WebSocket has the stream now.
    if (next == Next::upgraded) co_return;
    if (next == Next::close) break;
  }
  beast::error_code ec;
  link.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  link.stream.socket().close(ec);
}

}  // namespace vexmoor::server
