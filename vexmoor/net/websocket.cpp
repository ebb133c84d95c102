/*
 * Runs one WebSocket over a Beast stream. `send`, `post` and `close` put items on a queue, and a
 * single `drain` coroutine writes them in order, since Beast allows just one write at a time. The
 * state flags have no lock and belong to the loop; `post` moves its work there first. Once
 * `broken` is set, queued items are completed without being written.
 */
#include "vexmoor/net/session_io.hpp"

namespace vexmoor::server {

struct WebSocket::Item {
  std::string text;
  bool close = false;
  websocket::close_reason reason;
  // Used as an event: it expires at the end of time, so cancelling it is what wakes the waiter.
  // Null for posted messages, which nobody waits on.
  std::unique_ptr<asio::steady_timer> done;  // cancelled when written or failed
  bool ok = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

const Request& WebSocket::request() const { return impl_->request; }
Request& WebSocket::request() { return impl_->request; }
bool WebSocket::accepted() const { return impl_->accepted; }
bool WebSocket::is_open() const { return impl_->accepted && !impl_->broken && !impl_->closing; }

asio::awaitable<void> WebSocket::accept() {
  Impl& s = *impl_;
  if (s.accepted) co_return;
  if (s.broken) throw std::runtime_error("websocket connection is closed");
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  // With pings on, Beast pings a quiet peer after half this time, 30 seconds, and drops it at 60
  // if nothing comes back.
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive_pings = true;
  s.ws.set_option(t);
  s.ws.text(true);
  // Each message in one frame: simple clients expect no continuation frames.
  s.ws.auto_fragment(false);
  s.ws.read_message_max(s.max_message);
  beast::error_code ec;
  // The upgrade request was already read from the stream, so it is handed over here instead of
  // being read again.
  co_await s.ws.async_accept(s.request.message().m, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    s.broken = true;
    throw beast::system_error(ec);
  }
  s.accepted = true;
}

void WebSocket::enqueue(std::shared_ptr<Item> item) {
  impl_->queue.push_back(std::move(item));
  // `writing` keeps a second drain from starting; a running one picks up the new item itself. The
  // captured `self` keeps the socket alive until the drain ends.
  if (!impl_->writing) {
    impl_->writing = true;
    asio::co_spawn(impl_->exec, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
  }
}

asio::awaitable<void> WebSocket::drain() {
  Impl& s = *impl_;
  while (!s.queue.empty()) {
    auto item = s.queue.front();
    s.queue.pop_front();
    if (!s.broken && s.accepted) {
      beast::error_code ec;
      if (item->close) {
        co_await s.ws.async_close(item->reason, asio::redirect_error(asio::use_awaitable, ec));
        s.broken = true;  // nothing may be written after the close frame
        item->ok = !ec;
      } else {
        co_await s.ws.async_write(asio::buffer(item->text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) s.broken = true;
        item->ok = !ec;
      }
    }
    // Reached for skipped items too, with `ok` still false; otherwise their senders would wait
    // forever.
    if (item->done) item->done->cancel();
  }
  s.writing = false;
}

asio::awaitable<bool> WebSocket::send(std::string text) {
  Impl& s = *impl_;
  if (!s.accepted || s.broken || s.closing) co_return false;
  auto item = std::make_shared<Item>();
  item->text = std::move(text);
  item->done = std::make_unique<asio::steady_timer>(s.exec, asio::steady_timer::time_point::max());
  enqueue(item);
  beast::error_code ec;
  co_await item->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return item->ok;
}

void WebSocket::post(std::string text) {
  asio::post(impl_->exec, [self = shared_from_this(), t = std::move(text)]() mutable {
    Impl& s = *self->impl_;
    // Checked here on the loop, not in the calling thread, as the state may change before this
    // runs. A message refused at this point is dropped silently.
    if (!s.accepted || s.broken || s.closing) return;
    auto item = std::make_shared<Item>();
    item->text = std::move(t);
    self->enqueue(std::move(item));
  });
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  Impl& s = *impl_;
  if (s.closing || s.broken) co_return;
  if (!s.accepted) {
    try {
      co_await accept();
    } catch (...) {
      co_return;
    }
  }
  // Set before queueing, so no later message can land behind the close frame. Messages queued
  // earlier still go out first: with two waiting, both are written, then the close.
  s.closing = true;
  auto item = std::make_shared<Item>();
  item->close = true;
  item->reason.code = code;
  item->reason.reason = reason;
  item->done = std::make_unique<asio::steady_timer>(s.exec, asio::steady_timer::time_point::max());
  enqueue(item);
  beast::error_code ec;
  co_await item->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::string>> WebSocket::receive() {
  Impl& s = *impl_;
  if (!s.accepted || s.broken) co_return std::nullopt;
  beast::flat_buffer buf;
  beast::error_code ec;
  // May run while `drain` is writing, as Beast permits one read alongside one write.
  co_await s.ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Past the size limit Beast has already sent the close frame (1009).
    s.broken = true;
    co_return std::nullopt;
  }
  if (!s.ws.got_text()) {
    abort();
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buf.data());
}

void WebSocket::abort() {
  // Set before the socket closes, so the resumed drain skips what is left. No close frame is sent,
  // and errors from an already closed socket are ignored.
  impl_->broken = true;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace vexmoor::server
