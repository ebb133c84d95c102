#include "vexmoor/net/server.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include <boost/url.hpp>

#include "vexmoor/base/observability.hpp"

namespace vexmoor::server {

namespace {

const observability::Logger& slog() {
  static const observability::Logger l("vexmoor.server");
  return l;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every well-formed %xx; a malformed one stays as written while the
// rest around it is still decoded ("a%zz%41" -> "a%zzA"), as browsers and
// the usual URL libraries do.
std::string decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Query or form text into decoded pairs ('+' is a blank there).
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return decode_lenient(plus);
  };
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(start, amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode(piece), "");
      else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// ------------------------------------------------------------------ errors

HttpError::HttpError(int status, json::value detail, Headers headers)
    : std::runtime_error(detail.is_string() ? std::string(detail.get_string())
                                            : json::serialize(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

namespace detail {

json::array json_invalid_detail() {
  json::object e;
  e["loc"] = json::array{"body", 0};
  e["msg"] = "JSON decode error";
  e["type"] = "json_invalid";
  return json::array{e};
}

json::array missing_body_detail() {
  json::object e;
  e["loc"] = json::array{"body"};
  e["msg"] = "Field required";
  e["type"] = "missing";
  return json::array{e};
}

}  // namespace detail

// ------------------------------------------------------------------ response

Response Response::json(const json::value& value, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump_json(value);
  return r;
}

Response Response::error(int status, json::value detail) {
  json::object o;
  o["detail"] = std::move(detail);
  return json(o, status);
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::file_response(fs::path path, std::string content_type) {
  Response r;
  r.headers.emplace_back("Content-Type",
                         content_type.empty() ? content_type_for(path) : std::move(content_type));
  r.file = std::move(path);
  return r;
}

Response Response::streamed_marker() {
  Response r;
  r.streamed = true;
  return r;
}

Response& Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string content_type_for(const fs::path& path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".wav", "audio/wav"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// ------------------------------------------------------------------ request

std::string_view Request::header(std::string_view name) const {
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return it->value();
}

bool Request::has_header(std::string_view name) const { return msg.find(name) != msg.end(); }

std::optional<std::string> Request::query(std::string_view name) const {
  for (auto& [k, v] : parse_urlencoded(raw_query))
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_params() const {
  return parse_urlencoded(raw_query);
}

std::vector<std::pair<std::string, std::string>> Request::form() const {
  return parse_urlencoded(msg.body());
}

std::optional<std::string> Request::form_field(std::string_view name) const {
  for (auto& [k, v] : form())
    if (k == name) return v;
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

ResponseStream& Request::stream() {
  if (!stream_) throw std::logic_error("this handler has no response stream");
  return *stream_;
}

// ------------------------------------------------------------------ streaming

ResponseStream::ResponseStream(beast::tcp_stream& stream, unsigned version, bool keep_alive,
                               Headers extra, std::chrono::steady_clock::duration write_timeout,
                               bool head_only)
    : stream_(stream),
      version_(version),
      keep_alive_(keep_alive),
      extra_(std::move(extra)),
      write_timeout_(write_timeout),
      head_only_(head_only) {}

asio::awaitable<bool> ResponseStream::begin(int status, Headers headers) {
  if (started_) co_return !failed_;
  started_ = true;
  http::response<http::empty_body> res{static_cast<http::status>(status), version_};
  for (auto& [k, v] : headers) res.set(k, v);
  for (auto& [k, v] : extra_) res.set(k, v);
  if (version_ < 11) keep_alive_ = false;  // HTTP/1.0: the end of the body is the close
  res.keep_alive(keep_alive_);
  if (version_ >= 11) res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  beast::error_code ec;
  stream_.expires_after(write_timeout_);
  co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) failed_ = true;
  co_return !failed_;
}

asio::awaitable<bool> ResponseStream::write(std::string_view data) {
  if (!started_) co_await begin(200, {});
  if (failed_ || ended_) co_return false;
  if (data.empty() || head_only_) co_return true;
  beast::error_code ec;
  stream_.expires_after(write_timeout_);
  if (version_ >= 11)
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data)),
                               asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await asio::async_write(stream_, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) failed_ = true;
  co_return !failed_;
}

asio::awaitable<void> ResponseStream::end() {
  if (!started_) co_await begin(200, {});
  if (ended_ || failed_) co_return;
  ended_ = true;
  if (version_ < 11 || head_only_) co_return;
  beast::error_code ec;
  stream_.expires_after(write_timeout_);
  co_await asio::async_write(stream_, http::make_chunk_last(),
                             asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) failed_ = true;
}

// ------------------------------------------------------------------ websocket

struct WebSocket::Item {
  std::string text;
  bool close = false;
  websocket::close_reason reason;
  std::unique_ptr<asio::steady_timer> done;  // cancelled when written or failed
  bool ok = false;
};

WebSocket::WebSocket(Stream stream, Request request)
    : ws_(std::move(stream)), request_(std::move(request)), exec_(ws_.get_executor()) {}

WebSocket::~WebSocket() = default;

asio::awaitable<void> WebSocket::accept() {
  if (accepted_) co_return;
  if (broken_) throw std::runtime_error("websocket connection is closed");
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.text(true);
  beast::error_code ec;
  co_await ws_.async_accept(request_.msg, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    broken_ = true;
    throw beast::system_error(ec);
  }
  accepted_ = true;
}

void WebSocket::enqueue(std::shared_ptr<Item> item) {
  queue_.push_back(std::move(item));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(exec_, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
  }
}

asio::awaitable<void> WebSocket::drain() {
  while (!queue_.empty()) {
    auto item = queue_.front();
    queue_.pop_front();
    if (!broken_ && accepted_) {
      beast::error_code ec;
      if (item->close) {
        co_await ws_.async_close(item->reason, asio::redirect_error(asio::use_awaitable, ec));
        broken_ = true;  // nothing may be written after the close frame
        item->ok = !ec;
      } else {
        co_await ws_.async_write(asio::buffer(item->text),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) broken_ = true;
        item->ok = !ec;
      }
    }
    if (item->done) item->done->cancel();
  }
  writing_ = false;
}

asio::awaitable<bool> WebSocket::send(std::string text) {
  if (!accepted_ || broken_ || closing_) co_return false;
  auto item = std::make_shared<Item>();
  item->text = std::move(text);
  item->done = std::make_unique<asio::steady_timer>(exec_, asio::steady_timer::time_point::max());
  enqueue(item);
  beast::error_code ec;
  co_await item->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return item->ok;
}

void WebSocket::post(std::string text) {
  asio::post(exec_, [self = shared_from_this(), t = std::move(text)]() mutable {
    if (!self->accepted_ || self->broken_ || self->closing_) return;
    auto item = std::make_shared<Item>();
    item->text = std::move(t);
    self->enqueue(std::move(item));
  });
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  if (closing_ || broken_) co_return;
  if (!accepted_) {
    try {
      co_await accept();
    } catch (...) {
      co_return;
    }
  }
  closing_ = true;
  auto item = std::make_shared<Item>();
  item->close = true;
  item->reason.code = code;
  item->reason.reason = reason;
  item->done = std::make_unique<asio::steady_timer>(exec_, asio::steady_timer::time_point::max());
  enqueue(item);
  beast::error_code ec;
  co_await item->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::string>> WebSocket::receive() {
  if (!accepted_ || broken_) co_return std::nullopt;
  beast::flat_buffer buf;
  beast::error_code ec;
  co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    broken_ = true;
    co_return std::nullopt;
  }
  if (!ws_.got_text()) {
    abort();
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buf.data());
}

void WebSocket::abort() {
  broken_ = true;
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// ------------------------------------------------------------------ routes

PathPattern::PathPattern(std::string pattern) : text_(std::move(pattern)) {
  std::string_view p = text_;
  if (p.empty() || p.front() != '/') throw std::invalid_argument("route path must start with /: " + text_);
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (name.substr(colon + 1) != "path") throw std::invalid_argument("unknown converter: " + text_);
        s.rest = true;
        name = name.substr(0, colon);
      }
      s.param = std::string(name);
    } else {
      s.literal = std::string(seg);
    }
    segments_.push_back(std::move(s));
    if (segments_.back().rest && slash != p.size())
      throw std::invalid_argument("{...:path} must be last: " + text_);
    i = slash + 1;
  }
}

bool PathPattern::match(std::string_view path, PathParams& params) const {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;  // start of the current path segment
  PathParams found;
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    const Segment& s = segments_[k];
    if (s.rest) {
      found[s.param] = std::string(path.substr(i));
      params = std::move(found);
      return true;
    }
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!s.param.empty()) {
      if (seg.empty()) return false;
      found[s.param] = std::string(seg);
    } else if (seg != s.literal) {
      return false;
    }
    bool last = k + 1 == segments_.size();
    if (last) {
      if (slash != std::string_view::npos) return false;
    } else {
      if (slash == std::string_view::npos) return false;
      i = slash + 1;
    }
  }
  params = std::move(found);
  return true;
}

void Router::set_guard(Guard guard) {
  std::lock_guard lk(guard_mu_);
  guard_ = std::move(guard);
}

Guard Router::guard() const {
  std::lock_guard lk(guard_mu_);
  return guard_;
}

Route& Router::push(Route r) {
  routes_.push_back(std::move(r));
  return routes_.back();
}

Route& Router::websocket(std::string path, WebSocketHandler h) {
  Route r{http::verb::get, PathPattern(std::move(path))};
  r.ws = std::move(h);
  return push(std::move(r));
}

Router& App::add_router(bool guarded) {
  routers_.emplace_back(guarded);
  return routers_.back();
}

bool CorsPolicy::allowed(std::string_view origin) const {
  for (const auto& o : allow_origins)
    if (o == origin) return true;
  return allow_origin_if && allow_origin_if(origin);
}

// ------------------------------------------------------------------ failures

Response response_for_exception(const App& app, std::exception_ptr e, const Request* req) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& he) {
    Response r = Response::error(he.status(), he.detail());
    for (const auto& [k, v] : he.headers()) r.set_header(k, v);
    return r;
  } catch (const RequestValidationError& ve) {
    return Response::error(422, ve.detail());
  } catch (...) {
  }
  for (const auto& h : app.exception_handlers()) {
    try {
      if (auto r = h(e)) return *r;
    } catch (...) {
      slog().exception("exception handler failed");
    }
  }
  std::string where = req ? std::string(req->method_string()) + " " + req->path : std::string();
  slog().exception("request failed" + (where.empty() ? "" : ": " + where), e);
  return Response::error(500, "Internal Server Error");
}

// ------------------------------------------------------------------ static files

namespace {
constexpr auto CACHE_FRESH = std::chrono::seconds(1);
constexpr std::size_t CACHE_MAX_ENTRIES = 4096;
}  // namespace

struct StaticDir::Cache {
  struct Entry {
    std::optional<fs::path> file;
    std::chrono::steady_clock::time_point checked;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};

StaticDir::StaticDir(fs::path root) : cache_(std::make_shared<Cache>()) {
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    root_ = fs::canonical(root, ec);
    if (ec) root_.clear();
  }
}

std::optional<fs::path> StaticDir::resolve(std::string_view relative) const {
  auto now = std::chrono::steady_clock::now();
  std::string key(relative);
  {
    std::lock_guard lk(cache_->mu);
    auto it = cache_->entries.find(key);
    if (it != cache_->entries.end() && now - it->second.checked < CACHE_FRESH) return it->second.file;
  }
  auto file = resolve_uncached(relative);
  std::lock_guard lk(cache_->mu);
  if (cache_->entries.size() >= CACHE_MAX_ENTRIES) cache_->entries.clear();
  cache_->entries[key] = {file, now};
  return file;
}

std::optional<fs::path> StaticDir::resolve_uncached(std::string_view relative) const {
  if (root_.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path candidate = root_ / fs::path(std::string(relative));
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto [r, c] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (r != root_.end()) return std::nullopt;  // not under the folder
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

namespace {

// Bytes of small files served recently, checked against the disk at most
// once a second.
class FileCache {
 public:
  static constexpr std::uintmax_t MAX_FILE = 1u << 20;
  static constexpr std::uintmax_t MAX_TOTAL = 64u << 20;

  // The file's bytes, or null when it is large or unreadable.
  std::shared_ptr<const std::string> get(const fs::path& path) {
    auto now = std::chrono::steady_clock::now();
    std::string key = path.string();
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && now - it->second.checked < CACHE_FRESH) return it->second.data;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > MAX_FILE) {
      if (it != entries_.end()) drop(it);
      return nullptr;
    }
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return nullptr;
    if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) {
      it->second.checked = now;
      return it->second.data;
    }
    std::ifstream in(path, std::ios::binary);
    auto data = std::make_shared<std::string>(size, '\0');
    if (size > 0 && !in.read(data->data(), static_cast<std::streamsize>(size))) return nullptr;
    if (it != entries_.end()) drop(it);
    if (total_ + size > MAX_TOTAL || entries_.size() >= CACHE_MAX_ENTRIES) {
      entries_.clear();
      total_ = 0;
    }
    entries_[key] = {data, size, mtime, now};
    total_ += size;
    return data;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    std::uintmax_t size;
    fs::file_time_type mtime;
    std::chrono::steady_clock::time_point checked;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    total_ -= it->second.size;
    entries_.erase(it);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::uintmax_t total_ = 0;
};

FileCache& file_cache() {
  static FileCache* c = new FileCache();
  return *c;
}

}  // namespace

// ------------------------------------------------------------------ server

struct Server::Conn {
  tcp::socket* socket = nullptr;  // raw socket of the connection (loop only)
  std::shared_ptr<WebSocket> ws;
  bool busy = false;
  bool closing = false;
  void close_now() {
    beast::error_code ec;
    if (ws) ws->abort();
    if (socket && socket->is_open()) {
      socket->shutdown(tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
  }
};

Server::Server(App& app, ServerOptions options)
    : app_(app),
      options_(options),
      pool_(std::max<std::size_t>(1, options.worker_threads)),
      acceptor_(loop_),
      stop_timer_(loop_, asio::steady_timer::time_point::max()) {}

Server::~Server() {
  pool_.stop();
  pool_.join();
}

unsigned short Server::listen(const std::string& host, unsigned short port) {
  asio::ip::address addr = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                               : asio::ip::make_address(host);
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  return port_;
}

void Server::stop() {
  asio::post(loop_, [this] {
    if (stopping_.exchange(true)) return;
    stop_timer_.cancel();
  });
}

void Server::stop_on_signals() {
  signals_ = std::make_unique<asio::signal_set>(loop_, SIGINT, SIGTERM);
  signals_->async_wait([this](const beast::error_code& ec, int sig) {
    if (ec) return;
    slog().info("shutting down (signal " + std::to_string(sig) + ")");
    stop();
  });
}

void Server::run() {
  asio::co_spawn(loop_, main_task(), [this](std::exception_ptr e) {
    if (e && !start_failure_) start_failure_ = e;
  });
  loop_.run();
  pool_.join();
  if (start_failure_) std::rethrow_exception(start_failure_);
}

asio::awaitable<void> Server::main_task() {
  std::exception_ptr failure;
  try {
    for (const auto& h : app_.start_hooks()) co_await h(*this);
  } catch (...) {
    failure = std::current_exception();
    slog().exception("application startup failed");
  }
  if (!failure && !stopping_) {
    serving_ = true;
    asio::co_spawn(loop_, accept_loop(), asio::detached);
    beast::error_code ec;
    co_await stop_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  serving_ = false;
  co_await shutdown();
  for (const auto& h : app_.stop_hooks()) {
    try {
      co_await h(*this);
    } catch (...) {
      slog().exception("shutdown step failed");
    }
  }
  if (signals_) {
    beast::error_code ec;
    signals_->cancel(ec);
  }
  start_failure_ = failure;
  pool_.stop();
  loop_.stop();
}

asio::awaitable<void> Server::shutdown() {
  beast::error_code ec;
  acceptor_.close(ec);
  // Idle keep-alive connections and live sockets end now; requests in flight
  // may finish within the grace period.
  for (auto& c : *conns_) {
    if (c->ws) {
      asio::co_spawn(loop_, [ws = c->ws]() -> asio::awaitable<void> { co_await ws->close(1001); },
                     asio::detached);
    } else if (!c->busy) {
      c->close_now();
    } else {
      c->closing = true;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  asio::steady_timer t(loop_);
  while (!conns_->empty() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (auto& c : *conns_) c->close_now();
  // Let the aborted coroutines observe their failures.
  while (!conns_->empty() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(1)) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor_.is_open() || stopping_) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: back off instead of spinning.
        asio::steady_timer t(loop_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    if (connections_ >= options_.max_connections || stopping_) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(loop_, session(std::move(sock)), [](std::exception_ptr e) {
      if (e) slog().exception("connection failed", e);
    });
  }
}

namespace {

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

struct Target {
  std::string path;
  std::string query;
};

std::optional<Target> parse_target(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view path = target, query;
  if (target.front() != '/') {
    // Absolute form (proxies): keep the path and query only.
    auto r = boost::urls::parse_absolute_uri(target);
    if (!r) return std::nullopt;
    path = r->encoded_path();
    query = r->encoded_query();
    if (path.empty()) path = "/";
  } else if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  // A malformed escape stays as written, as browsers and proxies leave it.
  // The well-formed escapes around it are still decoded.
  return Target{decode_lenient(path), std::string(query)};
}

struct Match {
  const Route* route = nullptr;
  const Router* router = nullptr;
  PathParams params;
  bool method_mismatch = false;
  std::string allow;
};

bool method_fits(const Route& r, http::verb v) {
  if (!r.method) return true;
  if (*r.method == v) return true;
  return *r.method == http::verb::get && v == http::verb::head;
}

Match match_route(const App& app, std::string_view path, http::verb v, bool upgrade) {
  Match m;
  std::set<std::string> allowed;
  for (const auto& router : app.routers()) {
    for (const auto& route : router.routes()) {
      if (static_cast<bool>(route.ws) != upgrade) continue;
      PathParams params;
      if (!route.pattern.match(path, params)) continue;
      if (method_fits(route, v)) {
        m.route = &route;
        m.router = &router;
        m.params = std::move(params);
        return m;
      }
      m.method_mismatch = true;
      if (route.method) {
        allowed.insert(std::string(http::to_string(*route.method)));
        if (*route.method == http::verb::get) allowed.insert("HEAD");
      }
    }
  }
  for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

Headers cors_headers(const CorsPolicy& cors, std::string_view origin) {
  Headers h;
  if (!cors.enabled || origin.empty() || !cors.allowed(origin)) return h;
  h.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (cors.allow_credentials) h.emplace_back("Access-Control-Allow-Credentials", "true");
  h.emplace_back("Vary", "Origin");
  return h;
}

// Answer to a cross-origin preflight, or nothing when the request is none.
std::optional<Response> preflight(const CorsPolicy& cors, const http::request_header<>& req) {
  if (!cors.enabled || req.method() != http::verb::options) return std::nullopt;
  auto origin = req.find(http::field::origin);
  auto method = req.find(http::field::access_control_request_method);
  if (origin == req.end() || method == req.end()) return std::nullopt;
  std::string_view o = origin->value();
  bool ok = cors.allowed(o);
  Response r = ok ? Response::text("OK", 200) : Response::text("Disallowed CORS origin", 400);
  if (ok) r.headers.emplace_back("Access-Control-Allow-Origin", std::string(o));
  r.headers.emplace_back("Access-Control-Allow-Methods", cors.allow_methods);
  r.headers.emplace_back("Access-Control-Max-Age", std::to_string(cors.max_age));
  if (cors.allow_credentials) r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  if (auto h = req.find(http::field::access_control_request_headers); h != req.end())
    r.headers.emplace_back("Access-Control-Allow-Headers", std::string(h->value()));
  r.headers.emplace_back("Vary", "Origin");
  return r;
}

// Writes a whole response; false when the connection failed.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version,
                                     bool keep_alive, bool head, const Headers& extra,
                                     std::chrono::steady_clock::duration timeout) {
  beast::error_code ec;
  auto status = static_cast<http::status>(res.status);
  if (res.file) {
    // Small files go out in one write from memory; large ones are streamed
    // from disk.
    if (auto data = file_cache().get(*res.file)) {
      http::response<http::span_body<const char>> sr{status, version};
      for (auto& [k, v] : res.headers) sr.set(k, v);
      for (auto& [k, v] : extra) sr.set(k, v);
      sr.keep_alive(keep_alive);
      sr.body() = boost::span<const char>(data->data(), data->size());
      sr.prepare_payload();
      stream.expires_after(timeout);
      if (head) {
        http::response_serializer<http::span_body<const char>> ser{sr};
        co_await http::async_write_header(stream, ser, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      }
      stream.expires_never();
      co_return !ec;
    }
  }
  if (res.file) {
    http::response<http::file_body> fr{status, version};
    fr.body().open(res.file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      for (auto& [k, v] : res.headers) fr.set(k, v);
      for (auto& [k, v] : extra) fr.set(k, v);
      fr.keep_alive(keep_alive);
      fr.prepare_payload();
      stream.expires_after(timeout);
      if (head) {
        http::response_serializer<http::file_body> sr{fr};
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, fr, asio::redirect_error(asio::use_awaitable, ec));
      }
      stream.expires_never();
      co_return !ec;
    }
    res = Response::error(404, "Not Found");
  }
  http::response<http::string_body> sr{status, version};
  for (auto& [k, v] : res.headers) sr.set(k, v);
  for (auto& [k, v] : extra) sr.set(k, v);
  sr.keep_alive(keep_alive);
  sr.body() = std::move(res.body);
  sr.prepare_payload();
  stream.expires_after(timeout);
  if (head) {
    http::response_serializer<http::string_body> ser{sr};
    co_await http::async_write_header(stream, ser, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.expires_never();
  co_return !ec;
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

  tcp::endpoint remote;
  {
    beast::error_code ec;
    remote = socket.remote_endpoint(ec);
  }
  beast::tcp_stream stream(std::move(socket));
  conn->socket = &stream.socket();
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    if (stopping_ || conn->closing) break;
    conn->busy = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser.body_limit(boost::none);  // checked against the route's limit below
    beast::error_code ec;
    stream.expires_after(first ? options_.header_timeout : options_.keep_alive_timeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_response(stream, Response::text("Request Header Fields Too Large", 431), 11,
                                false, false, {}, options_.write_timeout);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != asio::error::eof && ec != asio::error::bad_descriptor) {
        co_await write_response(stream, Response::text("Bad Request", 400), 11, false, false, {},
                                options_.write_timeout);
      }
      break;
    }
    first = false;
    conn->busy = true;
    auto& hdr = parser.get();
    unsigned version = hdr.version();
    bool head = hdr.method() == http::verb::head;
    std::string origin(hdr[http::field::origin]);
    Headers extra = cors_headers(app_.cors, origin);

    auto reply = [&](Response r, bool keep) -> asio::awaitable<bool> {
      return write_response(stream, std::move(r), version, keep, head, extra, options_.write_timeout);
    };

    auto target = parse_target(hdr.target());
    if (!target) {
      co_await reply(Response::text("Bad Request", 400), false);
      break;
    }

    if (auto pre = preflight(app_.cors, hdr)) {
      // Read (and drop) any body so the connection stays usable.
      parser.body_limit(DEFAULT_MAX_BODY);
      stream.expires_after(options_.body_timeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();
      bool keep = !ec && parser.get().keep_alive() && !stopping_;
      Headers none;
      co_await write_response(stream, std::move(*pre), version, keep, false, none, options_.write_timeout);
      if (!keep) break;
      continue;
    }

    bool upgrade = websocket::is_upgrade(hdr);
    Match m = match_route(app_, target->path, hdr.method(), upgrade);
    if (upgrade && !m.route) {
      // Not a WebSocket route: answer as plain HTTP.
      m = match_route(app_, target->path, hdr.method(), false);
      upgrade = false;
    }

    std::size_t limit = m.route ? m.route->max_body : DEFAULT_MAX_BODY;
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      if (co_await reply(Response::error(413, "Request body too large"), false))
        co_await lingering_close(stream);
      break;
    }
    if (iequals(hdr[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      stream.expires_after(options_.write_timeout);
      co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    parser.body_limit(limit);
    stream.expires_after(options_.body_timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) {
      if (ec == http::error::body_limit) {
        if (co_await reply(Response::error(413, "Request body too large"), false))
          co_await lingering_close(stream);
      }
      else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::connection_reset)
        co_await reply(Response::text("Bad Request", 400), false);
      break;
    }

    if (upgrade && m.route) {
      co_await serve_websocket(std::move(stream), parser.release(), *m.route, std::move(m.params), conn);
      co_return;
    }

    Request req;
    req.msg = parser.release();
    req.path = std::move(target->path);
    req.raw_query = std::move(target->query);
    req.remote = remote;
    bool keep_alive = req.msg.keep_alive();

    if (!m.route) {
      Response r = m.method_mismatch ? Response::error(405, "Method Not Allowed")
                                     : Response::error(404, "Not Found");
      if (m.method_mismatch && !m.allow.empty()) r.set_header("Allow", m.allow);
      bool keep = keep_alive && !stopping_ && !conn->closing;
      if (!co_await reply(std::move(r), keep) || !keep) break;
      continue;
    }

    req.params = std::move(m.params);
    const Route& route = *m.route;
    const Router& router = *m.router;
    ResponseStream rs(stream, version, keep_alive, extra, options_.write_timeout, head);
    std::optional<Response> res;
    std::exception_ptr failure;
    try {
      if (route.reads_json && !req.body().empty()) {
        auto parsed = parse_json(req.body());
        if (!parsed) throw RequestValidationError(detail::json_invalid_detail());
        req.body_json = std::move(*parsed);
      }
      Guard guard = router.guarded() ? router.guard() : Guard();
      if (route.blocking) {
        res = co_await run_blocking(pool_, [&]() -> Response {
          if (guard) guard(req);
          if (route.validate) route.validate(req);
          return route.blocking(req);
        });
      } else {
        if (guard) co_await run_blocking(pool_, [&] { guard(req); });
        if (route.validate) route.validate(req);
        req._set_stream(&rs);
        res = co_await route.async(req);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (rs.started()) {
      if (failure) slog().exception("streamed response failed: " + req.path, failure);
      co_await rs.end();
      if (!rs.keep_alive() || stopping_ || conn->closing) break;
      continue;
    }
    if (failure) res = response_for_exception(app_, failure, &req);
    if (res->streamed) res = Response::error(500, "Internal Server Error");
    bool keep = keep_alive && !stopping_ && !conn->closing;
    if (!co_await reply(std::move(*res), keep) || !keep) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

asio::awaitable<void> Server::serve_websocket(beast::tcp_stream stream,
                                              http::request<http::string_body> msg,
                                              const Route& route, PathParams params,
                                              std::shared_ptr<Conn> conn) {
  stream.expires_never();
  Request req;
  auto target = parse_target(msg.target());
  req.path = target ? target->path : std::string(msg.target());
  req.raw_query = target ? target->query : std::string();
  req.params = std::move(params);
  beast::error_code ec;
  req.remote = stream.socket().remote_endpoint(ec);
  req.msg = std::move(msg);
  auto ws = std::make_shared<WebSocket>(WebSocket::Stream(std::move(stream)), std::move(req));
  conn->ws = ws;
  conn->socket = nullptr;
  try {
    co_await route.ws(ws);
  } catch (...) {
    slog().exception("websocket handler failed: " + ws->request().path);
  }
  if (ws->accepted()) co_await ws->close(1000);
  ws->abort();
}

}  // namespace vexmoor::server
