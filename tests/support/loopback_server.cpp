/*
 * Serves HTTP with coroutines on the server's single thread: one accepts connections and starts
 * another for each, which reads requests in turn, records them, asks the handler and writes its
 * answer. The handler and the request list are shared with the test's threads under one mutex. The
 * handler itself runs on the server thread, so one that blocks holds up every connection, whereas
 * the delays set in an answer suspend only their own. Socket errors end a connection quietly.
 */
#include "support/loopback_server.hpp"

namespace vexmoor::testing {

boost::asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor_.async_accept(
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Closing the acceptor completes the pending accept with an error, which ends the loop.
    if (ec) co_return;
    boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
  }
}

boost::asio::awaitable<void> LoopbackServer::serve(boost::asio::ip::tcp::socket socket) {
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  namespace asio = boost::asio;
  beast::tcp_stream stream(std::move(socket));
  // Outlives the single request, because a read may already hold the start of the next one. The
  // parser handles one message only and is made anew each round.
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    // At most 64 MiB; a larger body makes the read fail, and the connection closes without an
    // answer.
    parser.body_limit(64u << 20);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto& req = parser.get();

    LoopbackRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    auto q = rec.target.find('?');
    // Without a "?" q is npos and the whole target is the path. "/a?b=1" gives path "/a" and query
    // "b=1".
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : req)
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();

    Handler handler;
    {
      // The handler is copied under the lock but called outside it, so it can use the server's own
      // locking methods without deadlock, and set_handler can swap it meanwhile.
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a waiting test can wake while the answer is still
      // pending, and dropped requests count too.
      requests_.push_back(rec);
      handler = handler_;
    }
    cv_.notify_all();

    LoopbackResponse answer;
    if (handler) {
      try {
        answer = handler(rec);
      } catch (const std::exception& e) {
        // The test's client sees the handler's message as a 500 instead of the exception ending
        // this coroutine.
        answer = LoopbackResponse::text(std::string("handler failed: ") + e.what(), 500);
      }
    } else {
      answer = LoopbackResponse::text("no handler", 404);
    }

    if (answer.delay.count() > 0) {
      asio::steady_timer timer(io_, answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Comes after the delay and before any byte is written, so the client sees a close in place of
    // a status line.
    if (answer.drop) break;

    bool keep_alive = req.keep_alive();
    if (answer.chunks.empty()) {
      http::response<http::string_body> res{static_cast<http::status>(answer.status),
                                            req.version()};
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      // Adds rather than replaces, so a repeated name such as Set-Cookie is sent each time.
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      res.body() = std::move(answer.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      // The message type has no body, so Beast writes just the header and the chunks are framed by
      // hand below.
      http::response<http::empty_body> res{static_cast<http::status>(answer.status),
                                           req.version()};
      if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      res.chunked(true);
      res.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> sr{res};
      co_await http::async_write_header(stream, sr,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      for (const auto& chunk : answer.chunks) {
        if (answer.chunk_delay.count() > 0) {
          asio::steady_timer timer(io_, answer.chunk_delay);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (chunk.empty()) continue;  // an empty chunk would end the body
        co_await asio::async_write(stream.socket(), http::make_chunk(asio::buffer(chunk)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      // The break above leaves only the chunk loop; this one leaves the connection loop.
      if (ec) break;
      // The zero-length chunk tells the client that the body is complete.
      co_await asio::async_write(stream.socket(), http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace vexmoor::testing
