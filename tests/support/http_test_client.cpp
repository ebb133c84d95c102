/*
 * Drives a server over real sockets with blocking Beast calls and one access key shared by the
 * whole process. A static object settles the key during start-up and writes it to the environment;
 * HTTP requests and WebSocket upgrades then both fetch it through the same accessor. An HTTP
 * connection keeps its read buffer between calls, so bytes that arrive beyond one response are
 * where the next read begins. The raw path sends bytes exactly as given, without adding a key.
 */
#include "support/http_test_client.hpp"

#include <fstream>
#include <random>

#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::testing {

namespace {

// Turns 24 random bytes into 48 hex digits, high half first (0x3f gives "3f"), so the key is 53
// characters with its prefix.
std::string fresh_key() {
  std::random_device random;
  unsigned char bytes[24] = {};
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "test-";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct KeyEnv {
  std::string key;
  KeyEnv() {
    const auto given = vexmoor::platform::get_env("VEXMOOR_ACCESS_KEY");
    // A variable that is set but empty counts as not given.
    key = given && !given->empty() ? *given : fresh_key();
    vexmoor::platform::set_env("VEXMOOR_ACCESS_KEY", key);
  }
};

// The static is built on first use, so a static initializer in another source file that asks for
// the key before early_key is set up still gets a finished one.
KeyEnv& key_env() {
  static KeyEnv env;
  return env;
}

// Before main, before any configuration is read.
[[maybe_unused]] const KeyEnv& early_key = key_env();

}  // namespace

const std::string& test_access_key() { return key_env().key; }

HttpConnection::HttpConnection(unsigned short port, const std::string& host, double timeout_s)
    : socket_(io_) {
  // The host must be a numeric address, since make_address does no name lookup and throws on a
  // name. A failed connect throws too, so a constructed object has been connected.
  socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  set_socket_timeout(socket_, timeout_s);
}

HttpConnection::~HttpConnection() = default;

HttpResult HttpConnection::request(const std::string& method, const std::string& target,
                                   const std::string& body, const HeaderList& headers) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(ACCESS_HEADER, test_access_key());
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    // Replaces rather than adds, so caller headers override the defaults above and the last of two
    // equal names wins.
    req.set(k, v);
    if (text::iequals_ascii(k, "content-type")) has_type = true;
    // The line above has just stored the empty value; erasing the field sends the request with no
    // key header at all.
    if (text::iequals_ascii(k, ACCESS_HEADER) && v.empty()) req.erase(ACCESS_HEADER);
  }
  if (!body.empty() && !has_type) req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(socket_, req);
  return read_response(method == "HEAD");
}

HttpResult HttpConnection::read_response(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  // A HEAD response may announce a length but carries no body. Without this the read would wait
  // for bytes that never come.
  parser.skip(head);
  http::read(socket_, buffer_, parser);
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  // Names are folded to lower case and the map holds one value per name, so a repeated header
  // keeps its last value.
  for (const auto& f : res) out.headers[text::lower_ascii(f.name_string())] = std::string(f.value());
  out.body = std::move(res.body());
  return out;
}

std::string HttpConnection::raw(const std::string& bytes) {
  asio::write(socket_, asio::buffer(bytes));
  return read_all();
}

std::string HttpConnection::read_all() {
  // Earlier parsed reads may have pulled in more than their response; those bytes come first,
  // before anything new from the socket.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  char chunk[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    // Appended before the error is tested. End of stream and a time-out both just end the loop, so
    // the caller gets what arrived either way.
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

// Takes one byte off the socket if data is waiting, and then answers false. A time-out is also
// false, and bytes already in buffer_ are not looked at.
bool HttpConnection::closed_by_peer() {
  char c;
  beast::error_code ec;
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const HeaderList& headers,
                        const std::string& host) {
  HttpConnection c(port, host);
  return c.request(method, target, body, headers);
}

std::string raw_exchange(unsigned short port, const std::string& bytes, double timeout_s) {
  HttpConnection c(port, "127.0.0.1", timeout_s);
  return c.raw(bytes);
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(unsigned short port, const std::string& target, double timeout_s,
                   std::optional<std::string> key)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  set_socket_timeout(ws.next_layer(), timeout_s);
  std::string k = key ? *key : test_access_key();
  // The decorator edits the upgrade request, so it must be installed before the handshake. An
  // explicitly empty key sends no key header, while nullopt has picked the test key above.
  ws.set_option(websocket::stream_base::decorator([k](websocket::request_type& req) {
    if (!k.empty()) req.set(ACCESS_HEADER, k);
  }));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() = default;

std::optional<std::string> WsClient::read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  // Collects one whole message, however many frames it came in. A time-out ends in nullopt just as
  // a close does.
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

void WsClient::send(const std::string& text) {
  // The text or binary mode stays set on the stream, so each sender chooses its own before
  // writing.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& data) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data));
}

// Filled in when a read meets the peer's close frame, so ask after read() has returned nullopt.
int WsClient::close_code() const { return static_cast<int>(impl_->ws.reason().code); }

void WsClient::close() {
  // The error is dropped, so closing a connection that has already ended does not throw.
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace vexmoor::testing
