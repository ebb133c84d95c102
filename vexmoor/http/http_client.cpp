// The blocking client on Beast and OpenSSL. Each calling thread keeps an
// io_context of its own and at most one idle connection (kept alive for the
// next call to the same origin); a call runs its steps as asynchronous
// operations on that context under one deadline, so the time-outs and the
// cancellation check hold at every step, from the name look-up to the last
// byte.
#include "vexmoor/http/http_client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/lease_pool.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/trust_roots.hpp"

namespace vexmoor::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using text::iequals_ascii;
using text::lower_ascii;

constexpr int MAX_REDIRECTS = 10;
constexpr auto IDLE_KEEP = std::chrono::seconds(60);
constexpr auto CANCEL_POLL = std::chrono::milliseconds(100);

struct Endpoint {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 address
  bool ipv6 = false;
  bool ip = false;
  std::string port;
  std::string target;  // origin form: path and query
  std::string url;     // normalised, for effective_url and redirects

  // "host:port" as the Host header and a CONNECT line write it; the port
  // only when it is not the scheme's own.
  std::string authority(bool always_port) const {
    std::string h = ipv6 ? "[" + host + "]" : host;
    if (always_port || port != (tls ? "443" : "80")) h += ":" + port;
    return h;
  }
};

Endpoint parse_endpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw std::invalid_argument("invalid URL");
  const boost::urls::url_view& u = *parsed;
  std::string scheme = lower_ascii(u.scheme());
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("only http and https URLs are supported");
  Endpoint e;
  e.tls = scheme == "https";
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      e.host = u.host_ipv6_address().to_string();
      e.ipv6 = e.ip = true;
      break;
    case boost::urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      e.ip = true;
      break;
    case boost::urls::host_type::name:
      e.host = lower_ascii(u.host_name());
      break;
    default:
      throw std::invalid_argument("unsupported host in URL");
  }
  if (e.host.empty()) throw std::invalid_argument("URL without a host");
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.tls ? "443" : "80");
  if (e.port.size() > 5 ||
      !std::all_of(e.port.begin(), e.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(e.port) == 0 || std::stoul(e.port) > 65535)
    throw std::invalid_argument("invalid port in URL");
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  if (e.target.find_first_of(" \r\n") != std::string::npos)
    throw std::invalid_argument("invalid URL");
  e.url = scheme + "://" + e.authority(false) + e.target;
  return e;
}

bool is_loopback(const Endpoint& e) {
  if (e.host == "localhost" || e.host.ends_with(".localhost")) return true;
  error_code ec;
  auto a = asio::ip::make_address(e.host, ec);
  return !ec && a.is_loopback();
}

// Whether the address `host` lies in the range "address/bits" (IPv4 or
// IPv6, the address optionally in brackets); false for a malformed range or
// one of the other family.
bool in_cidr(const std::string& host, std::string_view range) {
  const auto slash = range.find('/');
  std::string_view addr = range.substr(0, slash), bits_text = range.substr(slash + 1);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int bits = std::stoi(std::string(bits_text));
  error_code ec1, ec2;
  const auto net = asio::ip::make_address(std::string(addr), ec1);
  const auto ip = asio::ip::make_address(host, ec2);
  if (ec1 || ec2 || net.is_v4() != ip.is_v4()) return false;
  auto bytes_of = [](const asio::ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  const auto n = bytes_of(net), h = bytes_of(ip);
  if (bits > static_cast<int>(n.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((n[i / 8] & mask) != (h[i / 8] & mask)) return false;
  }
  return true;
}

// NO_PROXY as curl reads it: "*", or names and addresses separated by
// commas or blanks, each matching itself and (names) its sub-domains; an
// address range ("10.0.0.0/8", "::1/128") matches the addresses in it.
bool no_proxy_matches(const Endpoint& e, std::string_view list) {
  std::string current;
  auto check = [&](std::string entry) {
    if (entry.empty()) return false;
    if (entry == "*") return true;
    entry = lower_ascii(entry);
    if (entry.find('/') != std::string::npos) return e.ip && in_cidr(e.host, entry);
    if (!entry.starts_with("[") ) {
      if (auto colon = entry.rfind(':'); colon != std::string::npos &&
                                         entry.find(':') == colon) {
        if (entry.substr(colon + 1) != e.port) return false;
        entry.resize(colon);
      }
    } else if (auto close = entry.find(']'); close != std::string::npos) {
      entry = entry.substr(1, close - 1);
    }
    while (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) return false;
    return e.host == entry || (!e.ip && e.host.ends_with("." + entry));
  };
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (check(current)) return true;
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return check(current);
}

// A variable's value when set and not empty.
std::optional<std::string> env(const char* name) {
  auto v = platform::get_env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

struct Proxy {
  enum class Kind { http, socks5, socks5h };
  Kind kind = Kind::http;
  Endpoint at;
  std::string authorization;  // "Basic …" or empty (HTTP proxies)
};

// The proxy for a request, from the usual variables: https_proxy for TLS,
// http_proxy (lower case only, as curl: a CGI program's HTTP_PROXY comes
// from its client) for plain HTTP, all_proxy for both. Loopback is never
// proxied. An http:// proxy is asked with the whole address (plain HTTP) or
// for a tunnel (TLS); a socks5:// one gets the address looked up here, a
// socks5h:// one the name.
std::optional<Proxy> proxy_for(const Endpoint& e) {
  if (is_loopback(e)) return std::nullopt;
  auto no = env("no_proxy");
  if (!no) no = env("NO_PROXY");
  if (no && no_proxy_matches(e, *no)) return std::nullopt;
  std::optional<std::string> value;
  if (e.tls) {
    value = env("https_proxy");
    if (!value) value = env("HTTPS_PROXY");
  } else {
    value = env("http_proxy");
  }
  if (!value) value = env("all_proxy");
  if (!value) value = env("ALL_PROXY");
  if (!value) return std::nullopt;
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  const std::string scheme = parsed ? lower_ascii(parsed->scheme()) : "";
  Proxy p;
  if (scheme == "socks5") p.kind = Proxy::Kind::socks5;
  else if (scheme == "socks5h") p.kind = Proxy::Kind::socks5h;
  else if (scheme != "http")
    throw TransportError(TransportError::Kind::connect,
                    "unsupported proxy (http://, socks5:// and socks5h:// are): " +
                        std::string(parsed ? parsed->scheme() : "unreadable address"));
  if (p.kind != Proxy::Kind::http) {
    if (parsed->has_userinfo())
      throw TransportError(TransportError::Kind::connect,
                      "SOCKS proxies with a user name are not supported");
    // Read as an http:// address for its host and port; SOCKS' own port
    // when none is given.
    text = "http://" + std::string(parsed->encoded_host_and_port());
    if (!parsed->has_port()) text += ":1080";
  }
  try {
    p.at = parse_endpoint(text);
  } catch (const std::invalid_argument&) {
    throw TransportError(TransportError::Kind::connect, "unreadable proxy address");
  }
  if (p.kind == Proxy::Kind::http && parsed->has_userinfo()) {
    std::string user = parsed->user();
    std::string pass = parsed->password();
    std::string plain = user + ":" + pass;
    std::string coded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(coded.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    coded.resize(static_cast<std::size_t>(n));
    p.authorization = "Basic " + coded;
  }
  return p;
}

// ------------------------------------------------------------ TLS set-up

std::string openssl_reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    std::string s = buf;
    // "error:0A000086:SSL routines::certificate verify failed" → the reason.
    if (auto last = s.rfind(':'); last != std::string::npos) s = s.substr(last + 1);
    return s;
  }
  return ec.message();
}

// One context per trusted bundle: the variables naming it (CURL_CA_BUNDLE,
// SSL_CERT_FILE) replace the system's store, as they do for curl.
std::shared_ptr<ssl::context> tls_context() {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> made;
  std::string bundle;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (auto v = env(name)) {
      bundle = *v;
      break;
    }
  std::lock_guard lk(mu);
  if (auto it = made.find(bundle); it != made.end()) return it->second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (!bundle.empty()) {
    ctx->load_verify_file(bundle, ec);
    if (ec)
      throw TransportError(TransportError::Kind::other, "cannot read the trusted certificates in " + bundle);
  } else {
    ctx->set_default_verify_paths(ec);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    for (const std::string& der : platform::system_root_certificates()) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  made.emplace(bundle, ctx);
  return ctx;
}

// ------------------------------------------------------------ connections

using TlsStream = ssl::stream<tcp::socket>;

struct Connection {
  std::string key;  // origin and proxy it was made for
  std::shared_ptr<ssl::context> ctx;  // outlives the stream
  std::variant<std::unique_ptr<tcp::socket>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
  bool reused = false;

  tcp::socket& socket() {
    if (auto* s = std::get_if<std::unique_ptr<tcp::socket>>(&stream)) return **s;
    return std::get<std::unique_ptr<TlsStream>>(stream)->next_layer();
  }
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  // Whether the peer sent nothing while the connection sat idle. Bytes
  // beyond its last answer (a server that wrote more than it declared) would
  // be read as the next answer, and a close makes it useless: either way it
  // is not fit for another request.
  bool quiet() {
    tcp::socket& s = socket();
    error_code ec;
    s.non_blocking(true, ec);
    if (ec) return false;
    char b = 0;
    s.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }
};

// A call's own context, run only by the thread making the call, and at most
// one kept-alive connection. Leased for the call from a pool rather than
// kept per thread (see lease_pool.hpp); the pool lives until exit and is
// never destroyed, so no connection is torn down after OpenSSL's own exit.
struct CallState {
  asio::io_context io{1};
  std::unique_ptr<Connection> idle;
};

LeasePool<CallState>::Lease call_state() {
  static auto* pool = new LeasePool<CallState>;
  return pool->take();
}

// Why a step ended without its result.
enum class Stop { none, timeout, cancelled };

// Runs one started operation on the thread's context until it completes,
// the deadline passes or the request is cancelled; the latter two close the
// connection and wait for the operation to finish with an error.
class Runner {
 public:
  Runner(asio::io_context& io, Clock::time_point deadline, const std::function<bool()>& cancelled)
      : io_(io), deadline_(deadline), cancelled_(cancelled) {}

  template <class Start>
  error_code run(Connection* conn, tcp::resolver* resolver, Start start,
                 Clock::time_point step_deadline = Clock::time_point::max()) {
    bool done = false;
    error_code result;
    start([&](error_code ec) {
      result = ec;
      done = true;
    });
    const auto until = std::min(deadline_, step_deadline);
    io_.restart();
    while (!done) {
      auto now = Clock::now();
      if (now >= until) stop_ = Stop::timeout;
      else if (cancelled_ && cancelled_()) stop_ = Stop::cancelled;
      if (stop_ != Stop::none) break;
      auto slice = std::min<Clock::duration>(until - now, CANCEL_POLL);
      io_.run_one_for(slice);
      if (io_.stopped()) io_.restart();
    }
    if (!done) {
      if (resolver) resolver->cancel();
      if (conn) conn->close();
      io_.restart();
      while (!done) io_.run_one();
    }
    return result;
  }
  Stop stop() const { return stop_; }
  bool step_timed_out() const { return stop_ == Stop::timeout; }

 private:
  asio::io_context& io_;
  Clock::time_point deadline_;
  const std::function<bool()>& cancelled_;
  Stop stop_ = Stop::none;
};

// A deadline `seconds` from now; none for 0, negative or absurdly long.
Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0) || seconds > 1e7) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

[[noreturn]] void throw_stop(const Runner& r, const Request& request, const std::string& what) {
  if (r.stop() == Stop::cancelled) throw TransportError(TransportError::Kind::aborted, "request cancelled");
  throw TransportError(TransportError::Kind::timeout,
                  what + " timed out after " + seconds_text(request.timeout_s) + " s");
}

// The addresses of `at` (itself when it is one).
tcp::resolver::results_type resolve(const Endpoint& at, bool is_proxy, const Request& request,
                                    Runner& runner, Clock::time_point connect_deadline,
                                    asio::io_context& io) {
  if (at.ip) {
    // No look-up for an address: asio's resolver would start a thread of
    // its own for each worker's context.
    return tcp::resolver::results_type::create(
        tcp::endpoint(asio::ip::make_address(at.host),
                      static_cast<unsigned short>(std::stoul(at.port))),
        at.host, at.port);
  }
  tcp::resolver::results_type found;
  tcp::resolver resolver(io);
  error_code ec = runner.run(
      nullptr, &resolver,
      [&](auto done) {
        resolver.async_resolve(at.host, at.port,
                               [&, done](error_code ec, tcp::resolver::results_type r) {
                                 found = std::move(r);
                                 done(ec);
                               });
      },
      connect_deadline);
  if (runner.stop() == Stop::cancelled) throw_stop(runner, request, "");
  if (runner.step_timed_out())
    throw TransportError(TransportError::Kind::timeout, "could not resolve " + at.host + ": timed out");
  if (ec || found.empty())
    throw TransportError(TransportError::Kind::connect, std::string("could not resolve ") +
                                                  (is_proxy ? "proxy " : "host ") + at.host +
                                                  ": " + (ec ? ec.message() : "no address"));
  return found;
}

// Asks a SOCKS5 proxy (RFC 1928, no authentication) to connect to `e`: by
// name for socks5h, by the address looked up here for socks5.
void socks5_connect(Connection& conn, const Endpoint& e, const Proxy& proxy,
                    const Request& request, Runner& runner, Clock::time_point connect_deadline,
                    asio::io_context& io) {
  auto write = [&](const std::string& bytes) {
    error_code ec = runner.run(&conn, nullptr, [&](auto done) {
      asio::async_write(conn.socket(), asio::buffer(bytes),
                        [done](error_code ec, std::size_t) { done(ec); });
    });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the SOCKS proxy");
    if (ec) throw TransportError(TransportError::Kind::connect, "the SOCKS proxy failed: " + ec.message());
  };
  auto read = [&](std::size_t n) {
    std::string bytes(n, '\0');
    error_code ec = runner.run(&conn, nullptr, [&](auto done) {
      asio::async_read(conn.socket(), asio::buffer(bytes),
                       [done](error_code ec, std::size_t) { done(ec); });
    });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the SOCKS proxy");
    if (ec) throw TransportError(TransportError::Kind::connect, "the SOCKS proxy failed: " + ec.message());
    return bytes;
  };
  auto byte = [](const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); };

  write(std::string("\x05\x01\x00", 3));  // version 5, one method: none
  std::string chosen = read(2);
  if (byte(chosen, 0) != 5 || byte(chosen, 1) != 0)
    throw TransportError(TransportError::Kind::connect,
                    "the SOCKS proxy at " + proxy.at.authority(true) +
                        " wants an authentication this client does not offer");

  std::string ask("\x05\x01\x00", 3);  // CONNECT
  if (proxy.kind == Proxy::Kind::socks5h && !e.ip) {
    if (e.host.size() > 255)
      throw TransportError(TransportError::Kind::connect, "host name too long for a SOCKS proxy");
    ask += '\x03';
    ask += static_cast<char>(e.host.size());
    ask += e.host;
  } else {
    const asio::ip::address addr =
        resolve(e, false, request, runner, connect_deadline, io).begin()->endpoint().address();
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      ask += '\x01';
      ask.append(b.begin(), b.end());
    } else {
      auto b = addr.to_v6().to_bytes();
      ask += '\x04';
      ask.append(b.begin(), b.end());
    }
  }
  const unsigned long port = std::stoul(e.port);
  ask += static_cast<char>(port >> 8);
  ask += static_cast<char>(port & 0xff);
  write(ask);

  std::string head = read(4);  // version, reply, reserved, address type
  if (byte(head, 0) != 5)
    throw TransportError(TransportError::Kind::connect, "the proxy at " + proxy.at.authority(true) +
                                                  " did not answer as a SOCKS5 proxy");
  if (const unsigned reply = byte(head, 1); reply != 0) {
    static constexpr const char* why[] = {
        "succeeded", "general failure", "not allowed by its rules", "network unreachable",
        "host unreachable", "connection refused", "TTL expired", "command not supported",
        "address type not supported"};
    throw TransportError(TransportError::Kind::connect,
                    "the SOCKS proxy could not connect to " + e.authority(true) + " (" +
                        (reply < std::size(why) ? why[reply] : "reply " + std::to_string(reply)) +
                        ")");
  }
  // The address the proxy bound, which the exchange does not need.
  switch (byte(head, 3)) {
    case 1: read(4 + 2); break;
    case 4: read(16 + 2); break;
    case 3: read(byte(read(1), 0) + 2u); break;
    default:
      throw TransportError(TransportError::Kind::connect, "the SOCKS proxy answered an unknown address type");
  }
}

std::unique_ptr<Connection> open_connection(const Endpoint& e, const std::optional<Proxy>& proxy,
                                            const Request& request, Runner& runner,
                                            Clock::time_point connect_deadline,
                                            asio::io_context& io) {
  const Endpoint& first = proxy ? proxy->at : e;
  auto conn = std::make_unique<Connection>();
  auto socket = std::make_unique<tcp::socket>(io);
  tcp::resolver::results_type found =
      resolve(first, proxy.has_value(), request, runner, connect_deadline, io);
  error_code ec;
  conn->stream = std::move(socket);
  ec = runner.run(
      conn.get(), nullptr,
      [&](auto done) {
        asio::async_connect(conn->socket(), found,
                            [done](error_code ec, const tcp::endpoint&) { done(ec); });
      },
      connect_deadline);
  if (runner.stop() == Stop::cancelled) throw_stop(runner, request, "");
  if (runner.step_timed_out())
    throw TransportError(TransportError::Kind::timeout,
                    "could not connect to " + first.authority(true) + ": timed out");
  if (ec)
    throw TransportError(TransportError::Kind::connect, "could not connect to " + first.authority(true) +
                                                  ": " + ec.message());
  error_code ignored;
  conn->socket().set_option(tcp::no_delay(true), ignored);

  if (proxy && proxy->kind != Proxy::Kind::http) {
    socks5_connect(*conn, e, *proxy, request, runner, connect_deadline, io);
  } else if (proxy && e.tls) {
    // A tunnel through the proxy, then TLS with the server inside it.
    std::string connect = "CONNECT " + e.authority(true) + " HTTP/1.1\r\nHost: " +
                          e.authority(true) + "\r\n";
    if (!proxy->authorization.empty())
      connect += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    connect += "\r\n";
    ec = runner.run(conn.get(), nullptr, [&](auto done) {
      asio::async_write(conn->socket(), asio::buffer(connect),
                        [done](error_code ec, std::size_t) { done(ec); });
    });
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);
    if (!ec)
      ec = runner.run(conn.get(), nullptr, [&](auto done) {
        bhttp::async_read_header(conn->socket(), conn->buffer, answer,
                                 [done](error_code ec, std::size_t) { done(ec); });
      });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the proxy tunnel");
    if (ec)
      throw TransportError(TransportError::Kind::connect, "the proxy did not open a tunnel: " + ec.message());
    unsigned status = answer.get().result_int();
    if (status / 100 != 2)
      throw TransportError(TransportError::Kind::connect,
                      "the proxy refused the tunnel to " + e.authority(true) + " (status " +
                          std::to_string(status) + ")");
    conn->buffer.consume(conn->buffer.size());
  }

  if (e.tls) {
    conn->ctx = tls_context();
    auto plain = std::move(std::get<std::unique_ptr<tcp::socket>>(conn->stream));
    auto tls = std::make_unique<TlsStream>(std::move(*plain), *conn->ctx);
    SSL* native = tls->native_handle();
    if (e.ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), e.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, e.host.c_str());
      SSL_set1_host(native, e.host.c_str());
    }
    conn->stream = std::move(tls);
    auto& stream = *std::get<std::unique_ptr<TlsStream>>(conn->stream);
    ec = runner.run(conn.get(), nullptr, [&](auto done) {
      stream.async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec); });
    });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the TLS handshake");
    if (ec) {
      std::string why = openssl_reason(ec);
      long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw TransportError(TransportError::Kind::other, "TLS with " + e.host + " failed: " + why);
    }
  }
  return conn;
}

template <class Fn>
auto with_stream(Connection& c, Fn&& fn) {
  if (auto* s = std::get_if<std::unique_ptr<tcp::socket>>(&c.stream)) return fn(**s);
  return fn(*std::get<std::unique_ptr<TlsStream>>(c.stream));
}

std::string upper_method(const std::string& m) {
  std::string out = m;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (out.empty() || out.find_first_of(" \r\n\t") != std::string::npos)
    throw std::invalid_argument("invalid method");
  return out;
}

void check_headers(const Headers& headers) {
  for (const auto& [k, v] : headers)
    if (k.empty() || k.find_first_of("\r\n: \t") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("invalid header");
}

// Undoes a gzip or deflate content encoding as the body arrives, so that
// callers (and the size cap) see the body itself.
class Inflater {
 public:
  explicit Inflater(bool gzip) : gzip_(gzip) { init(gzip ? 15 + 16 : 15 + 32); }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends what `in` decodes to; throws on a corrupt stream.
  void feed(std::string_view in, std::string& out) {
    if (finished_) return;
    // "deflate" sent without its zlib wrapper, as some servers do, shows only
    // as an error before anything decodes (it may take more than one piece
    // to show): until then the input is kept, to be read again as bare
    // deflate from its first byte.
    const bool may_fall_back = !gzip_ && !raw_ && !started_ && !wrapped_;
    if (may_fall_back) {
      head_.append(in);
      in = std::string_view(head_).substr(head_.size() - in.size());
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0 && !finished_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR && may_fall_back && !raw_ && !started_) {
        inflateEnd(&z_);
        raw_ = true;
        init(-15);
        z_.next_in = reinterpret_cast<Bytef*>(head_.data());
        z_.avail_in = static_cast<uInt>(head_.size());
        continue;
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw TransportError(TransportError::Kind::other, "the answer's compressed body is corrupt");
      const std::size_t n = buf_.size() - z_.avail_out;
      out.append(buf_.data(), n);
      if (n > 0) started_ = true;
      if (rc == Z_STREAM_END) finished_ = true;
      if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;
    }
    // A wrapped stream whose blocks decode to nothing for this long is not
    // bare deflate in disguise: stop keeping its input.
    if (may_fall_back && !raw_ && !started_ && head_.size() > MAX_UNDECIDED) wrapped_ = true;
    if (raw_ || started_ || wrapped_) std::string().swap(head_);
  }

 private:
  void init(int window_bits) {
    z_ = {};
    if (inflateInit2(&z_, window_bits) != Z_OK)
      throw TransportError(TransportError::Kind::other, "cannot start decompression");
  }
  z_stream z_{};
  std::vector<char> buf_ = std::vector<char>(16 * 1024);
  bool gzip_;
  bool raw_ = false;
  bool started_ = false;  // some of the body decoded
  bool wrapped_ = false;  // no fall-back any more
  bool finished_ = false;
  std::string head_;      // the input so far, while a fall-back may still come
  static constexpr std::size_t MAX_UNDECIDED = 64 * 1024;
};

std::unique_ptr<Inflater> inflater_for(const Headers& headers) {
  auto enc = find_header(headers, "Content-Encoding");
  if (!enc) return nullptr;
  std::string e = lower_ascii(text::trim_ascii(*enc));
  if (e == "gzip" || e == "x-gzip") return std::make_unique<Inflater>(true);
  if (e == "deflate") return std::make_unique<Inflater>(false);
  return nullptr;  // identity, or one we cannot undo: handed over as it came
}

struct Outcome {
  Response response;
  bool keep_alive = false;
};

// One exchange on an open connection. `nothing_yet` is set when it failed
// before any byte of an answer came (a kept connection the server had
// closed: worth one retry on a new one).
Outcome exchange(Connection& conn, const bhttp::request<bhttp::string_body>& msg,
                 const Request& request, bool head, Runner& runner, bool& nothing_yet) {
  nothing_yet = false;
  error_code ec = runner.run(&conn, nullptr, [&](auto done) {
    with_stream(conn, [&](auto& s) {
      bhttp::async_write(s, msg, [done](error_code ec, std::size_t) { done(ec); });
    });
  });
  if (runner.stop() != Stop::none) throw_stop(runner, request, "the request");
  if (ec) {
    nothing_yet = true;
    throw TransportError(TransportError::Kind::other, "sending the request failed: " + ec.message());
  }

  Outcome out;
  Response& res = out.response;
  auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  for (;;) {
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    const std::size_t before = conn.buffer.size();
    ec = runner.run(&conn, nullptr, [&](auto done) {
      with_stream(conn, [&](auto& s) {
        bhttp::async_read_header(s, conn.buffer, *parser,
                                 [done](error_code ec, std::size_t) { done(ec); });
      });
    });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the request");
    if (ec) {
      nothing_yet = before == 0 && conn.buffer.size() == 0 &&
                    (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == ssl::error::stream_truncated);
      throw TransportError(TransportError::Kind::other, "reading the answer failed: " + ec.message());
    }
    unsigned status = parser->get().result_int();
    // An interim answer (100 Continue and kin) precedes the real one.
    if (status >= 100 && status < 200 && status != 101) {
      parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
      continue;
    }
    break;
  }
  const auto& header = parser->get();
  res.status = static_cast<long>(header.result_int());
  for (const auto& field : header)
    res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  const bool stream = request.on_data && res.ok();
  std::size_t received = 0;  // of the body itself, after decoding
  // On the heap, not the stack: a worker's stack pages stay resident once
  // touched, and every worker makes requests.
  std::vector<char> chunk(16 * 1024);
  std::unique_ptr<Inflater> inflater =
      head || !request.compressed ? nullptr : inflater_for(res.headers);
  std::string decoded;
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    ec = runner.run(&conn, nullptr, [&](auto done) {
      with_stream(conn, [&](auto& s) {
        // Some, not all: a streamed answer's pieces go on as they come.
        bhttp::async_read_some(s, conn.buffer, *parser,
                               [done](error_code ec, std::size_t) { done(ec); });
      });
    });
    if (runner.stop() != Stop::none) throw_stop(runner, request, "the request");
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw TransportError(TransportError::Kind::other, "reading the answer failed: " + ec.message());
    const std::size_t n = chunk.size() - parser->get().body().size;
    if (n == 0) continue;
    std::string_view piece(chunk.data(), n);
    if (inflater) {
      decoded.clear();
      inflater->feed(piece, decoded);
      piece = decoded;
      if (piece.empty()) continue;
    }
    received += piece.size();
    if (received > request.max_response_bytes)
      throw TransportError(TransportError::Kind::too_large, "response larger than the allowed size");
    if (stream) {
      if (!request.on_data(piece)) throw TransportError(TransportError::Kind::aborted, "transfer aborted");
    } else {
      res.body.append(piece);
    }
  }
  out.keep_alive = parser->keep_alive();
  return out;
}

std::string connection_key(const Endpoint& e, const std::optional<Proxy>& proxy) {
  std::string key = (e.tls ? "https://" : "http://") + e.authority(true);
  if (proxy)
    key += " via " + std::to_string(static_cast<int>(proxy->kind)) + " " +
           proxy->at.authority(true) + " " + proxy->authorization;
  return key;
}

// One hop: a kept connection when there is one for this origin, else a new
// one; a kept one the server had closed is replaced once.
Response one_hop(const Endpoint& e, const Request& request, const std::string& method,
                 const Headers& headers, const std::string& body, bool with_body,
                 Clock::time_point deadline) {
  const auto state = call_state();
  CallState& ts = *state;
  const std::optional<Proxy> proxy = proxy_for(e);
  const std::string key = connection_key(e, proxy);
  // Only an HTTP proxy is asked with the whole address; a SOCKS one carries
  // the exchange as it is.
  const bool absolute = proxy && proxy->kind == Proxy::Kind::http && !e.tls;

  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(method);
  msg.target(absolute ? e.url : e.target);
  msg.set(bhttp::field::host, e.authority(false));
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, "Host")) msg.set(bhttp::field::host, v);  // the caller's wins
    else if (!request.compressed || !iequals_ascii(k, "Accept-Encoding")) msg.insert(k, v);
  }
  // What the client undoes itself, whatever the caller asked for: the body
  // is handed over decoded.
  if (request.compressed) msg.set(bhttp::field::accept_encoding, "gzip, deflate");
  if (absolute && !proxy->authorization.empty())
    msg.set(bhttp::field::proxy_authorization, proxy->authorization);
  if (with_body) {
    msg.body() = body;
    msg.prepare_payload();
  }
  const bool head = method == "HEAD";

  Runner runner(ts.io, deadline, request.cancelled);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (ts.idle && ts.idle->key == key && Clock::now() - ts.idle->idle_since < IDLE_KEEP &&
        ts.idle->quiet()) {
      conn = std::move(ts.idle);
      conn->reused = true;
    } else {
      if (ts.idle) ts.idle->close();
      ts.idle.reset();
      conn = open_connection(e, proxy, request, runner,
                             deadline_after(request.connect_timeout_s), ts.io);
      conn->key = key;
    }
    bool nothing_yet = false;
    try {
      Outcome out = exchange(*conn, msg, request, head, runner, nothing_yet);
      if (out.keep_alive && conn->buffer.size() == 0) {
        conn->idle_since = Clock::now();
        ts.idle = std::move(conn);
      } else {
        conn->close();
      }
      out.response.effective_url = e.url;
      return std::move(out.response);
    } catch (const TransportError&) {
      conn->close();
      if (conn->reused && nothing_yet && attempt == 0) continue;
      throw;
    }
  }
}

bool same_origin(const Endpoint& a, const Endpoint& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

}  // namespace

bool uses_proxy(const std::string& url) { return proxy_for(parse_endpoint(url)).has_value(); }

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::optional<boost::json::value> Response::json() const {
  return parse_json(body);
}

Response send(const Request& request) {
  if (request.url.empty()) throw std::invalid_argument("empty URL");
  Endpoint e = parse_endpoint(request.url);
  check_headers(request.headers);
  std::string method = upper_method(request.method);
  bool with_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  const Clock::time_point deadline = deadline_after(request.timeout_s);

  Headers headers = request.headers;
  std::string body = request.body;
  for (int hops = 0;; ++hops) {
    Response res = one_hop(e, request, method, headers, body, with_body, deadline);
    const long s = res.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    auto location = res.header("Location");
    if (!request.follow_redirects || !redirect || !location) return res;
    if (hops >= MAX_REDIRECTS)
      throw TransportError(TransportError::Kind::other, "more than 10 redirects");
    boost::urls::url next;
    auto base = boost::urls::parse_uri(e.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next))
      throw TransportError(TransportError::Kind::other, "unreadable redirect address");
    Endpoint to;
    try {
      to = parse_endpoint(std::string(next.buffer()));
    } catch (const std::invalid_argument&) {
      throw TransportError(TransportError::Kind::other, "redirect to an unsupported address");
    }
    // What curl does: 303, and 301/302 after a POST, continue as GET.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
      with_body = false;
      std::erase_if(headers, [](const auto& h) {
        return iequals_ascii(h.first, "Content-Type") || iequals_ascii(h.first, "Content-Length");
      });
    }
    // Credentials stay with the host they were meant for, and so does a
    // Host the caller set (another origin gets its own name).
    if (!same_origin(e, to))
      std::erase_if(headers, [](const auto& h) {
        return iequals_ascii(h.first, "Authorization") || iequals_ascii(h.first, "Cookie") ||
               iequals_ascii(h.first, "Host");
      });
    e = std::move(to);
  }
}

Response get(const std::string& url, const Headers& headers, double timeout_s) {
  Request r;
  r.url = url;
  r.headers = headers;
  r.timeout_s = timeout_s;
  return send(r);
}

Response post(const std::string& url, std::string body, const Headers& headers, double timeout_s) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = std::move(body);
  r.timeout_s = timeout_s;
  return send(r);
}

namespace {
Headers with_json_type(const Headers& headers) {
  Headers h = headers;
  if (!find_header(h, "Content-Type")) h.emplace_back("Content-Type", "application/json");
  return h;
}
}  // namespace

Response post_json(const std::string& url, const boost::json::value& body, const Headers& headers,
                   double timeout_s) {
  return post(url, boost::json::serialize(body), with_json_type(headers), timeout_s);
}

Response Client::send(Request request, bool keep_request_settings) const {
  for (const auto& [k, v] : options_.default_headers)
    if (!find_header(request.headers, k)) request.headers.emplace_back(k, v);
  if (!keep_request_settings) {
    request.timeout_s = options_.timeout_s;
    request.connect_timeout_s = options_.connect_timeout_s;
    request.follow_redirects = options_.follow_redirects;
  }
  if (options_.on_request) options_.on_request(request);
  Response response = http::send(request);
  if (options_.on_response) options_.on_response(request, response);
  return response;
}

Response Client::get(const std::string& url, const Headers& headers) const {
  Request r;
  r.url = url;
  r.headers = headers;
  return send(std::move(r));
}

Response Client::post(const std::string& url, std::string body, const Headers& headers) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = std::move(body);
  return send(std::move(r));
}

Response Client::post_json(const std::string& url, const boost::json::value& body,
                           const Headers& headers) const {
  return post(url, boost::json::serialize(body), with_json_type(headers));
}

std::string url_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace vexmoor::http
