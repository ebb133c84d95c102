// An HTTP answer as handlers build it: status, headers and a body held in
// memory or named as a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmoor/net/http_error.hpp"

namespace vexmoor::server {

namespace fs = std::filesystem;

struct Response {
  int status = 200;
  Headers headers;  // Content-Type among them
  std::string body;
  std::optional<fs::path> file;  // when set, the file's bytes are the body
  bool streamed = false;          // the handler answered through Request::stream()

  static Response json(const json::value& value, int status = 200);
  // {"detail": detail}
  static Response error(int status, json::value detail);
  static Response error(int status, std::string_view detail) {
    return error(status, json::value(json::string(detail)));
  }
  static Response error(int status, const char* detail) { return error(status, std::string_view(detail)); }
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 307);
  // The file with the content type of its extension (or the one given).
  static Response file_response(fs::path path, std::string content_type = {});
  // Returned by a handler that answered through its stream.
  static Response streamed_marker();

  Response& set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Content type of a file name's extension ("text/html; charset=utf-8", ...);
// "application/octet-stream" when unknown.
std::string content_type_for(const fs::path& path);

}  // namespace vexmoor::server
