#include "vexmoor/app/listen.hpp"

#include <chrono>
#include <cmath>
#include <system_error>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/config.hpp"
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/ids.hpp"
#include "vexmoor/http/http_client.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor::listen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const observability::Logger& lg() {
  static const observability::Logger l("vexmoor.listen");
  return l;
}

const fs::path& dir_or_default(const fs::path& data_dir) {
  return data_dir.empty() ? config::current().DATA_DIR : data_dir;
}

constexpr double START_TIME_SLACK_S = 1.0;

double own_start_time() {
  try {
    return platform::read_process(platform::own_pid(), /*rich=*/false).create_time;
  } catch (const std::exception&) {
    return 0.0;
  }
}

bool is_loopback_name(std::string_view host) {
  return host == "::1" || host == "localhost" || host == "127.0.0.1";
}

// The address a host name stands for when binding ("localhost" is IPv4).
asio::ip::address bind_address(std::string_view host) {
  if (host == "localhost") return asio::ip::address_v4::loopback();
  return asio::ip::make_address(std::string(host));
}

}  // namespace

fs::path listen_file_path(const fs::path& data_dir) {
  return dir_or_default(data_dir) / std::string(LISTEN_NAME);
}

fs::path write_listen_file(std::string_view host, int port,
                           const std::optional<std::string>& focus_token,
                           const fs::path& data_dir,
                           const std::optional<std::string>& access_key) {
  const fs::path& dir = dir_or_default(data_dir);
  platform::make_private_dirs(dir);
  json::object o;
  o["host"] = std::string(host);
  o["port"] = port;
  if (focus_token) o["focus_token"] = *focus_token;
  if (access_key) o["access_key"] = *access_key;
  const std::int64_t pid = platform::own_pid();
  o["pid"] = pid;
  o["start_time"] = own_start_time();
  fs::path target = dir / std::string(LISTEN_NAME);
  fs::path tmp = dir / (std::string(LISTEN_NAME) + ".tmp");
  // Created afresh and private: the focus token must not be readable by
  // other accounts, and a link planted at the temporary name is not followed.
  platform::write_private_file(tmp, dump_json(o), /*exclusive=*/true);
  fs::rename(tmp, target);
  return target;
}

std::optional<ListenInfo> read_listen_file(const fs::path& data_dir) {
  fs::path p = listen_file_path(data_dir);
  auto text = read_file(p);
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  auto h = o.find("host");
  auto pt = o.find("port");
  if (h == o.end() || !h->value().is_string()) return std::nullopt;
  std::string host(h->value().get_string());
  if (!is_loopback_name(host)) return std::nullopt;
  if (pt == o.end()) return std::nullopt;
  std::int64_t port = 0;
  if (pt->value().is_int64()) port = pt->value().get_int64();
  else if (pt->value().is_uint64() && pt->value().get_uint64() <= 65535) port = static_cast<std::int64_t>(pt->value().get_uint64());
  else return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  ListenInfo info{host, static_cast<int>(port), std::nullopt};
  auto text_member = [&o](std::string_view name) -> std::optional<std::string> {
    auto t = o.find(name);
    if (t == o.end() || !t->value().is_string()) return std::nullopt;
    std::string value = config::trim(std::string_view(t->value().get_string()));
    if (value.empty()) return std::nullopt;
    return value;
  };
  info.focus_token = text_member("focus_token");
  info.access_key = text_member("access_key");
  if (auto p = o.find("pid"); p != o.end() && p->value().is_int64() && p->value().get_int64() > 0)
    info.pid = p->value().get_int64();
  if (auto t = o.find("start_time"); t != o.end() && t->value().is_number())
    info.start_time = t->value().to_number<double>();
  return info;
}

void delete_listen_file(const fs::path& data_dir) {
  fs::path p;
  try {
    p = listen_file_path(data_dir);
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) throw fs::filesystem_error("remove", p, ec);
  } catch (const std::exception&) {
    lg().warning("could not delete " + platform::path_to_utf8(p));
  }
}

std::string new_focus_token() { return random_token(24); }

std::string resolve_access_key() {
  std::string given = config::trim(config::env(std::string(ACCESS_KEY_ENV).c_str()));
  if (given.empty()) return random_token(32);
  bool url_safe = given.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                  std::string::npos;
  if (!url_safe || given.size() < 16)
    throw StopError(std::string(ACCESS_KEY_ENV) +
                    " must be 16 or more of the characters A-Z, a-z, 0-9, - and _.");
  return given;
}

fs::path write_key_file(std::string_view key, const fs::path& data_dir) {
  const fs::path& dir = dir_or_default(data_dir);
  platform::make_private_dirs(dir);
  fs::path target = dir / std::string(KEY_NAME);
  fs::path tmp = dir / (std::string(KEY_NAME) + ".tmp");
  std::error_code ec;
  fs::remove(tmp, ec);  // left by a start that died between the two steps
  platform::write_private_file(tmp, std::string(key) + "\n", /*exclusive=*/true);
  fs::rename(tmp, target);
  return target;
}

std::optional<std::string> attach_access_key(const fs::path& data_dir) {
  std::string given = config::trim(config::env(std::string(ACCESS_KEY_ENV).c_str()));
  if (!given.empty()) return given;
  if (auto text = read_file(dir_or_default(data_dir) / std::string(KEY_NAME))) {
    std::string key = config::trim(*text);
    if (!key.empty()) return key;
  }
  if (auto info = read_listen_file(data_dir)) return info->access_key;
  return std::nullopt;
}

std::string keyed_url(std::string_view base, std::string_view key) {
  return std::string(base) + "?key=" + std::string(key);
}

bool listen_owner_alive(const ListenInfo& info) {
  if (info.pid <= 0) return false;
  try {
    platform::ProcessFacts them = platform::read_process(info.pid, /*rich=*/true);
    platform::ProcessFacts me = platform::read_process(platform::own_pid(), /*rich=*/true);
    // The clock's reading of a start can move by a second when the system
    // time is adjusted; a reused pid starts later than that.
    if (std::abs(them.create_time - info.start_time) > START_TIME_SLACK_S) return false;
    if (them.username.empty() || them.username != me.username) return false;
    if (them.exe.empty()) return false;
    std::error_code ec1;
    return fs::equivalent(platform::path_from_utf8(them.exe), platform::own_executable(), ec1) && !ec1;
  } catch (const std::exception&) {
    return false;  // gone, or not ours to read
  }
}

bool port_in_use(std::string_view host, int port) {
  std::vector<tcp::endpoint> endpoints;
  {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), std::to_string(port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return false;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const auto& ep : endpoints) {
    asio::io_context io;  // one per attempt: an unfinished attempt dies with it
    tcp::socket sock(io);
    auto connected = std::make_shared<bool>(false);
    sock.async_connect(ep, [connected](const boost::system::error_code& e) { *connected = !e; });
    io.run_for(std::chrono::milliseconds(200));
    if (*connected) return true;
  }
  return false;
}

bool _can_bind(std::string_view host, int port) {
  try {
    asio::io_context io;
    tcp::acceptor acc(io);
    tcp::endpoint ep(bind_address(host), static_cast<unsigned short>(port));
    acc.open(ep.protocol());
    // The server binds with address reuse; a port held only by closed
    // connections of an earlier run counts as free, as it would for it.
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int choose_port(std::string_view host, int preferred, int attempts) {
  int start = (preferred >= 1 && preferred <= 65535) ? preferred : config::PORT;
  int last = std::min(65535, start + std::max(1, attempts) - 1);
  for (int p = start; p <= last; ++p) {
    if (port_in_use(host, p)) continue;
    if (_can_bind(host, p)) return p;
  }
  throw StopError("No free loopback port from " + std::to_string(start) + " to " +
                  std::to_string(last) + ".");
}

int ephemeral_port(std::string_view host) {
  asio::io_context io;
  tcp::acceptor acc(io);
  tcp::endpoint ep(bind_address(host), 0);
  acc.open(ep.protocol());
  acc.bind(ep);
  return acc.local_endpoint().port();
}

int resolve_serve_port(std::string_view host, std::optional<int> port, bool frozen) {
  if (!port) return frozen ? ephemeral_port(host) : choose_port(host, config::PORT);
  if (*port <= 0) return ephemeral_port(host);
  return choose_port(host, *port);
}

AttachTarget resolve_attach_target(std::string_view host, std::optional<int> port, bool frozen,
                                   const fs::path& data_dir) {
  if (port) return {std::string(host), *port};
  if (!frozen) return {std::string(host), config::PORT};
  if (auto info = read_listen_file(data_dir)) return {info->host, info->port};
  throw StopError(
      "The board API is not running (board.listen missing).\n"
      "Start Vexmoor first, then open this window again.");
}

std::string base_url(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port) + "/";
}

bool http_ready(const std::string& url, double timeout_s) {
  try {
    http::Request r;
    r.url = url;
    r.timeout_s = timeout_s;
    r.connect_timeout_s = timeout_s;
    r.follow_redirects = true;
    return http::send(r).status < 500;
  } catch (const std::exception&) {
    return false;
  }
}

bool request_focus_existing(std::string_view host, int port, std::string_view token,
                            double timeout_s, std::string_view access_key) {
  try {
    http::Request r;
    r.method = "POST";
    r.url = base_url(host, port) + "api/desktop/focus";
    r.body = "{}";
    r.headers = {{"Content-Type", "application/json"},
                 {std::string(FOCUS_HEADER), std::string(token)}};
    if (!access_key.empty())
      r.headers.emplace_back(std::string(ACCESS_HEADER), std::string(access_key));
    r.timeout_s = timeout_s;
    r.connect_timeout_s = timeout_s;
    r.follow_redirects = false;
    auto res = http::send(r);
    return res.status >= 200 && res.status < 300;
  } catch (const std::exception&) {
    return false;
  }
}

bool try_focus_existing(const fs::path& data_dir) {
  auto info = read_listen_file(data_dir);
  if (!info || !info->focus_token) return false;
  // Whatever answers on a stale file's port is no board of ours: it gets
  // neither the token nor the key.
  if (!listen_owner_alive(*info)) return false;
  const std::string key = info->access_key.value_or("");
  std::string public_host =
      (info->host == "localhost" || info->host == "127.0.0.1") ? std::string(config::PUBLIC_HOST)
                                                               : info->host;
  if (!http_ready(base_url(public_host, info->port), 0.5) &&
      !http_ready(base_url(info->host, info->port), 0.5))
    return false;
  if (request_focus_existing(info->host, info->port, *info->focus_token, 2.0, key)) return true;
  if (public_host != info->host)
    return request_focus_existing(public_host, info->port, *info->focus_token, 2.0, key);
  return false;
}

std::string wait_for_board_api(std::string_view bind_host, int port, double timeout_s) {
  std::string public_url = base_url(config::PUBLIC_HOST, port);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_ready(base_url(bind_host, port)) || http_ready(public_url)) return public_url;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string message =
      "The board API is not running.\nStart Vexmoor first, then open this window again.\n\n"
      "Expected " + public_url;
  _alert(message);
  throw StopError(message, /*alerted=*/true);
}

}  // namespace vexmoor::listen
