// A chunked response written while an asynchronous handler runs.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vexmoor/net/http_error.hpp"

namespace vexmoor::server {

namespace asio = boost::asio;

// Used on the loop. Writes go out at once (no buffering, Nagle off). After
// the client went away every call returns false and sends nothing.
class ResponseStream {
 public:
  struct Impl;  // the connection's side, in the server's sources
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Status line and headers; once. Cross-origin headers are added.
  asio::awaitable<bool> begin(int status, Headers headers);
  // One piece of the body; begins with 200 first if needed. Empty data is
  // skipped.
  asio::awaitable<bool> write(std::string_view data);
  // The closing chunk; also sent by the server when the handler returns.
  asio::awaitable<void> end();

  bool started() const;
  bool ended() const;
  bool failed() const;
  bool keep_alive() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::server
