/*
 * Sends a handler's answer piece by piece: the header, then chunks for HTTP/1.1 or bare bytes for
 * HTTP/1.0, then the end. write() and end() send a plain 200 header themselves if begin() has not
 * run. A failed write marks the stream failed for good, which stops further output and keep-alive.
 */
#include "vexmoor/net/session_io.hpp"

namespace vexmoor::server {

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;

bool ResponseStream::started() const { return impl_->started; }
bool ResponseStream::ended() const { return impl_->ended; }
bool ResponseStream::failed() const { return impl_->failed; }
bool ResponseStream::keep_alive() const { return impl_->keep_alive && !impl_->failed; }

asio::awaitable<bool> ResponseStream::begin(int status, Headers headers) {
  Impl& s = *impl_;
  if (s.started) co_return !s.failed;
  // Set before the write, so that even a failed header counts as started and the session does not
  // send a second response.
  s.started = true;
  http::response<http::empty_body> res{static_cast<http::status>(status), s.version};
  for (auto& [k, v] : headers) res.set(k, v);
  for (auto& [k, v] : s.extra) res.set(k, v);
  if (s.version < 11) s.keep_alive = false;  // HTTP/1.0: the end of the body is the close
  res.keep_alive(s.keep_alive);
  if (s.version >= 11) res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  s.stream.expires_after(s.write_timeout);
  co_await http::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  // The time-out covers one write, not the time the handler takes between writes.
  s.stream.expires_never();
  if (ec) s.failed = true;
  co_return !s.failed;
}

asio::awaitable<bool> ResponseStream::write(std::string_view data) {
  Impl& s = *impl_;
  if (!s.started) co_await begin(200, {});
  if (s.failed || s.ended) co_return false;
  // An empty chunk would have size 0, which is how chunked encoding marks the end of the body.
  if (data.empty() || s.head_only) co_return true;
  beast::error_code ec;
  s.stream.expires_after(s.write_timeout);
  if (s.version >= 11)
    co_await asio::async_write(s.stream, http::make_chunk(asio::buffer(data)),
                               asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await asio::async_write(s.stream, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
  s.stream.expires_never();
  if (ec) s.failed = true;
  co_return !s.failed;
}

asio::awaitable<void> ResponseStream::end() {
  Impl& s = *impl_;
  if (!s.started) co_await begin(200, {});
  if (s.ended || s.failed) co_return;
  // Set before the write, so a repeated end() cannot send a second last chunk.
  s.ended = true;
  if (s.version < 11 || s.head_only) co_return;
  beast::error_code ec;
  s.stream.expires_after(s.write_timeout);
  co_await asio::async_write(s.stream, http::make_chunk_last(),
                             asio::redirect_error(asio::use_awaitable, ec));
  s.stream.expires_never();
  if (ec) s.failed = true;
}

}  // namespace vexmoor::server
