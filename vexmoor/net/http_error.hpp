// The refusals a handler or a guard throws; the server turns them into
// answers with a JSON body {"detail": ...}.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace vexmoor::server {

namespace json = boost::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A refusal: the status and {"detail": detail}, plus extra headers.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json::value detail, Headers headers = {});
  HttpError(int status, std::string_view detail, Headers headers = {})
      : HttpError(status, json::value(json::string(detail)), std::move(headers)) {}
  HttpError(int status, const char* detail, Headers headers = {})
      : HttpError(status, std::string_view(detail), std::move(headers)) {}
  int status() const { return status_; }
  const json::value& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  json::value detail_;
  Headers headers_;
};

// 422: `detail` is the list of field errors ({loc, msg, type}).
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(json::array detail)
      : std::runtime_error("request validation failed"), detail_(std::move(detail)) {}
  const json::array& detail() const { return detail_; }

 private:
  json::array detail_;
};

namespace detail {
json::array json_invalid_detail();
json::array missing_body_detail();
}  // namespace detail

}  // namespace vexmoor::server
