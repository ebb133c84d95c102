/*
 * Builds the answers that handlers return, without sending them. The static makers fill a Response
 * with status and headers plus a body, a file path or the streamed flag; error goes through json,
 * and html through text. The detail builders return lists of field errors in the {loc, msg, type}
 * form, ready to be wrapped by error.
 */
#include "vexmoor/net/response.hpp"

#include <map>

#include <boost/json/serialize.hpp>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor::server {

// what() is the plain text for a string detail and the serialized JSON for other kinds. The base
// class is initialized first, so it reads detail before the member takes it by move.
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

Response Response::json(const json::value& value, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = dump_json(value);
  return r;
}

// Wraps the detail whatever its JSON kind: "Not found" gives {"detail": "Not found"}, a list of
// field errors stays a list.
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
  // The type must be worked out before path is moved from below. The file is not opened here, so a
  // missing one goes unnoticed at this point.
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

// Overwrites the first header of that name, keeping its spelling and place, or appends a new one.
// Headers that must appear more than once, such as Set-Cookie, have to be added to headers
// directly.
Response& Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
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
  // The keys are lower case with their dot, so "A.JPG" is looked up as ".jpg". Only the last
  // extension counts: "a.tar.gz" is looked up as ".gz" and, like a name without an extension, gets
  // the general binary type.
  auto it = types.find(text::lower_ascii(platform::path_to_utf8(path.extension())));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace vexmoor::server
