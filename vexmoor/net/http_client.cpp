/*
 * Sends HTTP requests through libcurl, blocking the calling thread until the transfer ends. send
 * checks the URL and headers, sets up the thread's own easy handle and runs it; meanwhile libcurl
 * passes header lines to on_header and body blocks to on_body, which share one Transfer. A failed
 * transfer is thrown as HttpError and a bad argument as std::invalid_argument, while a status such
 * as 404 is an ordinary Response. The get, post and Client helpers build a Request and end in the
 * same send.
 */
#include "vexmoor/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/text.hpp"

namespace vexmoor::http {

namespace {

using text::iequals_ascii;
using text::trim_ascii;

void global_init() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next call tries the initialization again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpError(HttpError::Kind::other, "curl_global_init failed");
  });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One handle per thread, reset before each use so no option leaks between
// calls; the connection cache stays.
CURL* thread_handle() {
  // on_data runs inside curl_easy_perform, so it must not start another send on its thread: that
  // would reset the handle in use.
  thread_local std::unique_ptr<CURL, EasyDeleter> handle;
  if (!handle) {
    handle.reset(curl_easy_init());
    if (!handle) throw HttpError(HttpError::Kind::other, "curl_easy_init failed");
  } else {
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lives on send's stack for one transfer and owns neither object. The two flags record why on_body
// stopped, which libcurl's error code does not tell.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  std::size_t received = 0;
  bool too_large = false;
  bool aborted = false;
};

// Returning less than len makes libcurl end the transfer with a write error. The count comes
// before the delivery, so the block that crosses the limit is dropped whole: with a limit of 10
// and two blocks of 6, received reaches 12 and only the first 6 bytes were passed on. The bytes
// counted are those after libcurl's decompression.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->received += len;
  if (t->received > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_data) {
    if (!t->request->on_data(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->response->body.append(data, len);
  }
  return len;
}

// Gets one complete header line per call, line end included, which the trim removes. The split is
// at the first colon, so a value may contain more of them; the blank line that closes the headers
// has none and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  line = trim_ascii(line);
  if (line.starts_with("HTTP/")) {
    // A new answer (redirect hop or 100 Continue): keep only the last one's.
    t->response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                      std::string(trim_ascii(line.substr(colon + 1))));
  }
  return len;
}

// Whole milliseconds, with at least 1 for a positive time: 1.5 gives 1500, but 0.0004 would
// truncate to 0, which libcurl reads as "not set". Zero or less does pass 0: no limit on the whole
// transfer, and libcurl's default for connecting.
long to_ms(double seconds) {
  if (seconds <= 0) return 0;
  return std::max(1L, static_cast<long>(seconds * 1000.0));
}

}  // namespace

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
  {
    std::string_view u = request.url;
    auto colon = u.find("://");
    // Without "://" the scheme is empty and the URL is refused, so "example.com/x" fails here
    // instead of leaving libcurl to guess a scheme.
    std::string scheme(u.substr(0, colon == std::string_view::npos ? 0 : colon));
    if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https"))
      throw std::invalid_argument("only http and https URLs are supported");
  }
  global_init();
  CURL* curl = thread_handle();

  Response response;
  Transfer transfer{&request, &response};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError(HttpError::Kind::other, "out of memory");
    // Once the list has entries, append returns the same head pointer. Without the release, reset
    // would free the very list it was just given. When append fails, the old list is still owned
    // and gets freed.
    header_list.release();
    header_list.reset(next);
  };
  for (const auto& [k, v] : request.headers) {
    // Refuse header injection through names or values.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("invalid header");
    // libcurl takes "Name:" as an order to leave that header out; "Name;" sends it with an empty
    // value.
    add_header(v.empty() ? k + ";" : k + ": " + v);
  }
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies.
  if (!find_header(request.headers, "Expect")) add_header("Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first URL; this holds redirect targets to the same two
  // schemes.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, to_ms(request.timeout_s));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout_s));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
  // The usual variables naming the trusted certificates (libcurl's own
  // tool reads them, the library does not); verification stays on.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* bundle = std::getenv(name);
    if (bundle && *bundle) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
      break;
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method.empty() || method.find_first_of(" \r\n\t") != std::string::npos)
    throw std::invalid_argument("invalid method");
  // POST, PUT and PATCH go the body way even when the body is empty, so that they announce a
  // length of 0.
  bool with_body = !request.body.empty() || method == "POST" || method == "PUT" ||
                   method == "PATCH";
  if (method == "HEAD") {
    // Setting only the method name to HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes; without it libcurl would measure with
    // strlen. The data is not copied, so request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // Changes only the method word; the upload itself still runs as a POST.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  // Do not keep pointers to this call's data in the thread's handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

  if (rc != CURLE_OK) {
    // The flags come first because both stops reach rc as the same write error.
    if (transfer.too_large)
      throw HttpError(HttpError::Kind::too_large, "response larger than the allowed size");
    if (transfer.aborted) throw HttpError(HttpError::Kind::aborted, "transfer aborted");
    HttpError::Kind kind = HttpError::Kind::other;
    if (rc == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::timeout;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
             rc == CURLE_COULDNT_RESOLVE_PROXY)
      kind = HttpError::Kind::connect;
    throw HttpError(kind, curl_easy_strerror(rc));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;
  return response;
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
// Without a Content-Type of its own, libcurl would label a posted body as
// application/x-www-form-urlencoded. A type the caller gave, in whatever letter case, stays.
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

// Headers of the request win over default ones of the same name. Unless keep_request_settings is
// true, the client's timeouts and redirect setting replace those in the request. on_request runs
// after this merge; on_response is skipped when the transfer throws.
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

// Escapes each byte outside the unreserved set, so a blank becomes "%20", not "+", and a slash
// becomes "%2F". The unsigned loop variable keeps c >> 4 within 0 to 15 for bytes above 127.
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace vexmoor::http
